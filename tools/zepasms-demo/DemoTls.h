/* TLS of the demo host: the certificate files its TLS listeners serve, either given or made as a
 * throw-away CA and server certificate with the openssl command. */
#ifndef ZEPASMS_DEMO_TLS_H
#define ZEPASMS_DEMO_TLS_H

#include <string>

struct DemoTlsFiles {
    std::string strCert;
    std::string strKey;
    std::string strCA;
};

/* Makes a CA and a server certificate for 127.0.0.1 and localhost (P-256) in strDir, which is made
 * when missing; false with strError when openssl fails. The key files are readable by the owner only. */
bool MakeThrowAwayCA(const std::string& strDir, DemoTlsFiles& files, std::string& strError);

/* Hands the files to the library's init configuration; false with strError naming the refused one. */
bool ConfigureTls(const DemoTlsFiles& files, std::string& strError);

#endif

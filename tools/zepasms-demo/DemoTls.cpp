/* The demo host's TLS files: a throw-away CA made with openssl, and their init configuration. */
#include "DemoTls.h"

#include "QXZEPASMS.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

// Makes a short-lived CA and server certificate by running openssl, and hands certificate paths to
// the library. MakeThrowAwayCA fills a DemoTlsFiles that ConfigureTls then reads, though the paths
// may also come from elsewhere. Both work as chains that stop at the first failing step, whose
// helper, RunOpenssl or SetPath, has already written strError. The declaration below lets the
// openssl child inherit this process's environment.
extern char** environ;

namespace {

/* Runs openssl with the arguments, no shell in between; its output goes to /dev/null. */
bool RunOpenssl(std::vector<std::string> args, std::string& strError)
{
    args.insert(args.begin(), "openssl");
    std::vector<char*> argv;
    for (std::string& a : args) {
        // argv points into the strings of args, so args must not change from here until the child
        // is spawned.
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int iRet = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (iRet != 0) {
        strError = std::string("cannot run openssl: ") + strerror(iRet);
        return false;
    }
    int iStatus = 0;
    // A signal can interrupt the wait; trying again avoids reading a status that was never filled
    // in.
    while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
        // args[0] is the program name, so args[1] is the subcommand, as in "openssl req failed".
        strError = "openssl " + args[1] + " failed";
        return false;
    }
    return true;
}

bool SetPath(DWORD dwType, const std::string& strPath, const char* szWhat, std::string& strError)
{
    /* the library reads a 260-byte field */
    char szField[260] = {0};
    // 259 characters is the limit because the zero-filled field must keep one byte as terminator.
    if (strPath.empty() || strPath.size() >= sizeof(szField)) {
        strError = std::string(szWhat) + " path is empty or longer than 259 characters";
        return false;
    }
    memcpy(szField, strPath.data(), strPath.size());
    if (!ZEPA_SMS_SetSDKInitCfg(dwType, szField)) {
        strError = std::string(szWhat) + " refused, error " + std::to_string(ZEPA_SMS_GetLastError());
        return false;
    }
    return true;
}

} // namespace

bool MakeThrowAwayCA(const std::string& strDir, DemoTlsFiles& files, std::string& strError)
{
    // An existing directory is accepted as it is, with its mode unchanged.
    if (mkdir(strDir.c_str(), 0700) != 0 && errno != EEXIST) {
        strError = "cannot make " + strDir + ": " + strerror(errno);
        return false;
    }
    const std::string strCAKey = strDir + "/ca.key";
    files.strCA = strDir + "/ca.pem";
    files.strKey = strDir + "/server.key";
    files.strCert = strDir + "/server.pem";
    const std::string strCsr = strDir + "/server.csr";
    const std::string strExt = strDir + "/server.ext";
    FILE* pExt = fopen(strExt.c_str(), "w");
    if (pExt == nullptr) {
        strError = "cannot write " + strExt + ": " + strerror(errno);
        return false;
    }
    // openssl x509 does not take extensions from the request by default, so the names a client
    // checks come from this file.
    fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
          "extendedKeyUsage=serverAuth\n",
          pExt);
    fclose(pExt);
    // Files created from here on get no group or other access. The mask belongs to the whole
    // process, so other threads creating files meanwhile are affected too.
    mode_t oldMask = umask(077);
    // The order matters: the self-signed CA first, then the server's key and request, then the
    // signing, which reads the output of both.
    bool bOk = RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                           strCAKey, "-out", files.strCA, "-days", "2", "-subj", "/CN=zepasms-demo throw-away CA"},
                          strError) &&
               RunOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                           files.strKey, "-out", strCsr, "-subj", "/CN=localhost"},
                          strError) &&
               RunOpenssl({"x509", "-req", "-in", strCsr, "-CA", files.strCA, "-CAkey", strCAKey, "-CAcreateserial",
                           "-out", files.strCert, "-days", "2", "-extfile", strExt},
                          strError);
    // Reached after a failed openssl run as well, so the caller's mask always comes back.
    umask(oldMask);
    return bOk;
}

// The certificate and key are required, while an empty CA path is skipped and counts as success.
// Paths accepted before a failure are not taken back.
bool ConfigureTls(const DemoTlsFiles& files, std::string& strError)
{
    return SetPath(CORE_SMS_INIT_CFG_CERTIFICATE_PATH, files.strCert, "certificate", strError) &&
           SetPath(CORE_SMS_INIT_CFG_PRIVATE_KEY_PATH, files.strKey, "private key", strError) &&
           (files.strCA.empty() || SetPath(CORE_SMS_INIT_CFG_CA_CERTIFICATE_PATH, files.strCA, "CA", strError));
}

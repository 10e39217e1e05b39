/* The certificate settings a link hands its TLS object, the record the application's certificate
 * callback sees, and the flat functions that apply the settings. The layouts are a format: asserted. */
#ifndef SSL_PARAM_H
#define SSL_PARAM_H

#include "SSLTransInterface.h"
#include "VDL_Types.h"

#include <cstddef>

/* byVerifyMode of a client: 1 two-way, 2 the application's callback decides; of a server: 0 no client
 * certificate, 1 one is required and verified. */
#define INTER_SSL_VERIFY_NONE 0
#define INTER_SSL_VERIFY_TWO_WAY 1
#define INTER_SSL_VERIFY_CALLBACK 2
/* File types: 0 PEM, 1 ASN.1 (DER). */
#define INTER_SSL_FILE_PEM 0
#define INTER_SSL_FILE_ASN1 1

typedef struct INTER_SSL_PARAM {
    BYTE byVerifyMode;
    BYTE byCertificateFileType;
    BYTE byPrivateKeyFileType;
    BYTE byRes1[5];
    char* pUserCertificateFile;
    char* pUserPrivateKeyFile;
    char* pCACertificateFile;
    BYTE byRes2[128];
} INTER_SSL_PARAM;
static_assert(sizeof(INTER_SSL_PARAM) == 160, "INTER_SSL_PARAM is 160 bytes");
static_assert(offsetof(INTER_SSL_PARAM, pUserCertificateFile) == 8, "certificate file at 8");
static_assert(offsetof(INTER_SSL_PARAM, pCACertificateFile) == 24, "CA file at 24");

/* Calendar fields of a certificate time (UTC). */
typedef struct INTER_CERT_TIME {
    int32_t iYear;
    int32_t iMonth;
    int32_t iDay;
    int32_t iHour;
    int32_t iMinute;
    int32_t iSecond;
} INTER_CERT_TIME;

#define INTER_CERT_NAME_LEN 64
typedef struct INTER_CERT_VERIFY_INFO {
    DWORD dwReserved;
    char szSubject[INTER_CERT_NAME_LEN]; /* not terminated when the name is 64 bytes or longer */
    char szIssuer[INTER_CERT_NAME_LEN];
    INTER_CERT_TIME struNotBefore;
    INTER_CERT_TIME struNotAfter;
    BYTE byRes[1024];
} INTER_CERT_VERIFY_INFO;
static_assert(sizeof(INTER_CERT_VERIFY_INFO) == 1204, "INTER_CERT_VERIFY_INFO is 1204 bytes");
static_assert(offsetof(INTER_CERT_VERIFY_INFO, struNotBefore) == 132, "not-before at 132");
static_assert(offsetof(INTER_CERT_VERIFY_INFO, struNotAfter) == 156, "not-after at 156");

/* The application's verdict on one certificate of the server's chain: non-zero accepts it. */
typedef int (*INTER_CERT_VERIFY_CB)(int iPreverifyOk, INTER_CERT_VERIFY_INFO* pInfo, void* pUser);

/* Apply the settings to a client object's session / to a server object's shared context. dwDataLen
 * must be sizeof(INTER_SSL_PARAM). */
BOOL Interim_SetSSLClientParam(Marlo::CSSLTransInterface* pSSLTrans, INTER_SSL_PARAM* pSSLParam, DWORD dwDataLen);
BOOL Interim_SetSSLServerParam(Marlo::CSSLTransInterface* pSSLTrans, INTER_SSL_PARAM* pSSLParam, DWORD dwDataLen);
BOOL CoreBase_SetSSLClientParam(Marlo::CSSLTransInterface* pSSLTrans, INTER_SSL_PARAM* pSSLParam, DWORD dwDataLen);
BOOL CoreBase_SetSSLServerParam(Marlo::CSSLTransInterface* pSSLTrans, INTER_SSL_PARAM* pSSLParam, DWORD dwDataLen);

#endif

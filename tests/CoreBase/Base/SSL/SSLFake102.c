/* A stand-in for a 1.0.2 TLS library: initialisation, the SSLv23 and TLSv1.2 methods, contexts that
 * remember their method and cipher list, with controls the test reads them through. */
#include <string.h>

/* Default visibility keeps these functions findable through dlsym even when the rest of the
   library is built with hidden symbols. */
#define FAKE_EXPORT __attribute__((visibility("default")))

typedef struct FAKE_METHOD {
    const char* szName;
} FAKE_METHOD;

/* A context is a slot of s_astCtx, not heap memory: its address is handed out by SSL_CTX_new and
   can be handed out again after SSL_CTX_free. */
typedef struct FAKE_CTX {
    const FAKE_METHOD* pMethod;
    char szCipherList[1024];
    int bInUse;
} FAKE_CTX;

/* With 16 contexts in use, the next SSL_CTX_new finds no slot and returns null. */
#define FAKE_CTX_MAX 16

static const FAKE_METHOD s_stSSLv23Client = {"SSLv23_client_method"};
static const FAKE_METHOD s_stSSLv23Server = {"SSLv23_server_method"};
static const FAKE_METHOD s_stTLSv12Server = {"TLSv1_2_server_method"};
static FAKE_CTX s_astCtx[FAKE_CTX_MAX];
static int s_iLibraryInit = 0;
static int s_iCtxMade = 0;
static int s_iCtxFreed = 0;

FAKE_EXPORT int SSL_library_init(void)
{
    /* The running count doubles as the result, so the first call returns 1 and a second would
       return 2. */
    return ++s_iLibraryInit;
}

FAKE_EXPORT const FAKE_METHOD* SSLv23_client_method(void)
{
    return &s_stSSLv23Client;
}

FAKE_EXPORT const FAKE_METHOD* SSLv23_server_method(void)
{
    return &s_stSSLv23Server;
}

FAKE_EXPORT const FAKE_METHOD* TLSv1_2_server_method(void)
{
    return &s_stTLSv12Server;
}

FAKE_EXPORT FAKE_CTX* SSL_CTX_new(const FAKE_METHOD* pMethod)
{
    for (int i = 0; i < FAKE_CTX_MAX; ++i) {
        if (!s_astCtx[i].bInUse) {
            /* A reused slot still holds its former method and cipher list, so both are wiped
               before it is handed out. */
            memset(&s_astCtx[i], 0, sizeof(s_astCtx[i]));
            s_astCtx[i].bInUse = 1;
            s_astCtx[i].pMethod = pMethod;
            ++s_iCtxMade;
            return &s_astCtx[i];
        }
    }
    return 0;
}

FAKE_EXPORT void SSL_CTX_free(FAKE_CTX* pCtx)
{
    if (pCtx != 0) {
        pCtx->bInUse = 0;
        ++s_iCtxFreed;
    }
}

FAKE_EXPORT const FAKE_METHOD* SSL_CTX_get_ssl_method(const FAKE_CTX* pCtx)
{
    return pCtx->pMethod;
}

FAKE_EXPORT int SSL_CTX_set_cipher_list(FAKE_CTX* pCtx, const char* szList)
{
    /* Copies at most 1023 characters; the last byte stays the zero SSL_CTX_new put there, so a
       longer list is cut but still terminated. */
    strncpy(pCtx->szCipherList, szList, sizeof(pCtx->szCipherList) - 1);
    return 1;
}

FAKE_EXPORT int SSLFake102_LibraryInitCalls(void)
{
    return s_iLibraryInit;
}

FAKE_EXPORT const char* SSLFake102_MethodName(const FAKE_CTX* pCtx)
{
    return pCtx != 0 && pCtx->pMethod != 0 ? pCtx->pMethod->szName : "";
}

FAKE_EXPORT const char* SSLFake102_CipherList(const FAKE_CTX* pCtx)
{
    return pCtx != 0 ? pCtx->szCipherList : "";
}

FAKE_EXPORT int SSLFake102_ContextsAlive(void)
{
    /* Two contexts made and one freed give 1, which is how a test sees that a temporary context
       was released. */
    return s_iCtxMade - s_iCtxFreed;
}

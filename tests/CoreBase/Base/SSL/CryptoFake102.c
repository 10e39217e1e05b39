/* A stand-in for a 1.0.2 crypto library: its version text and the legacy threading entry points,
 * with controls the test uses to choose the lock count and to reach the callbacks it was given. */
#define FAKE_EXPORT __attribute__((visibility("default")))

typedef void (*FAKE_LOCKING_CB)(int iMode, int iLock, const char* szFile, int iLine);
typedef unsigned long (*FAKE_ID_CB)(void);

static int s_iNumLocks = -1;
static FAKE_LOCKING_CB s_fnLocking = 0;
static FAKE_ID_CB s_fnId = 0;

FAKE_EXPORT const char* SSLeay_version(int iType)
{
    (void)iType;
    return "OpenSSL 1.0.2u  20 Dec 2019";
}

FAKE_EXPORT int CRYPTO_num_locks(void)
{
    return s_iNumLocks;
}

FAKE_EXPORT void CRYPTO_set_locking_callback(FAKE_LOCKING_CB fn)
{
    s_fnLocking = fn;
}

FAKE_EXPORT void CRYPTO_set_id_callback(FAKE_ID_CB fn)
{
    s_fnId = fn;
}

FAKE_EXPORT void CryptoFake102_SetNumLocks(int iCount)
{
    s_iNumLocks = iCount;
}

FAKE_EXPORT FAKE_LOCKING_CB CryptoFake102_LockingCallback(void)
{
    return s_fnLocking;
}

FAKE_EXPORT FAKE_ID_CB CryptoFake102_IdCallback(void)
{
    return s_fnId;
}

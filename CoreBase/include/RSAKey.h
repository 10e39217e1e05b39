/* The process-wide RSA key store: one pair of each size 1024, 2048 and 3072 bits, renewed on a thread
 * of its own (every 60 s by default) so that callers never pay for a generation. */
#ifndef RSA_KEY_H
#define RSA_KEY_H

#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>

namespace Marlo {

/* Buffer sizes of the stored DER keys per modulus size. */
#define RSA_KEY_1024_PUB_SIZE 256
#define RSA_KEY_1024_PRI_SIZE 1024
#define RSA_KEY_2048_PUB_SIZE 512
#define RSA_KEY_2048_PRI_SIZE 2048
#define RSA_KEY_3072_PUB_SIZE 768
#define RSA_KEY_3072_PRI_SIZE 3072
#define RSA_KEY_UPDATE_INTERVAL_MS 60000
#define RSA_KEY_THREAD_STACK 0x20000

class CRSAKey {
public:
    CRSAKey();
    /* Stops the store and wipes its private keys. */
    virtual ~CRSAKey();

    /* First generation on the calling thread, then the refresh thread; 1 at once when started. */
    BOOL Start();
    /* Joins the refresh thread (it polls the stop flag every 10 ms). */
    void Stop();

    /* Copies the current pair: the caller's buffers hold the store's sizes for that modulus. */
    BOOL GetRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen);
    BOOL GetRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen);
    BOOL GetRSAKey3072(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen);

    /* PKCS#1 v1.5 decryption with the caller's DER private key; pOutputBuf holds dwInputBufLen bytes.
     * The plaintext length is not stored through pOutputBufLen. */
    BOOL DecryptData(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                     BYTE* pOutputBuf, DWORD* pOutputBufLen);
    BOOL DecryptData2048(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                         BYTE* pOutputBuf, DWORD* pOutputBufLen);
    BOOL DecryptData3072(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                         BYTE* pOutputBuf, DWORD* pOutputBufLen);

    /* Regenerates the three pairs, each outside the lock and swapped in when made; the first failure
     * leaves the later sizes with their previous keys. */
    BOOL CreateRSAKey();

    /* The refresh interval in milliseconds (tests shorten it); 0 restores 60 s. */
    void SetUpdateInterval(DWORD dwMs);
    /* Refresh rounds the thread has finished since the start. */
    DWORD GetUpdateCount() const { return m_dwUpdateCount.load(); }

    CRSAKey(const CRSAKey&) = delete;
    CRSAKey& operator=(const CRSAKey&) = delete;

private:
    /* One size's buffers in the store. */
    struct RSA_SLOT {
        BYTE* pPub;
        DWORD dwPubSize;
        DWORD* pdwPubLen;
        BYTE* pPri;
        DWORD dwPriSize;
        DWORD* pdwPriLen;
        int iBits;
    };
    static void* UpdateKeyProc(void* pParam);
    void UpdateKey();
    BOOL GetPair(const char* szFunc, int iIndex, BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen);
    BOOL Decrypt(const char* szFunc, BOOL b1024, const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf,
                 DWORD dwInputBufLen, BYTE* pOutputBuf, DWORD* pOutputBufLen);
    RSA_SLOT Slot(int iIndex);

    BYTE m_abyPub1024[RSA_KEY_1024_PUB_SIZE];
    BYTE m_abyPri1024[RSA_KEY_1024_PRI_SIZE];
    DWORD m_dwPubLen1024 = 0;
    DWORD m_dwPriLen1024 = 0;
    VDL_Mutex m_mutex; /* guards every key buffer and length */
    VDL_THREAD_T m_hThread = VDL_INVALID_THREAD;
    std::atomic<int32_t> m_iStop{0};
    std::atomic<int32_t> m_bInitSucc{0};
    BYTE m_abyPub2048[RSA_KEY_2048_PUB_SIZE];
    BYTE m_abyPri2048[RSA_KEY_2048_PRI_SIZE];
    DWORD m_dwPubLen2048 = 0;
    DWORD m_dwPriLen2048 = 0;
    BYTE m_abyPub3072[RSA_KEY_3072_PUB_SIZE];
    BYTE m_abyPri3072[RSA_KEY_3072_PRI_SIZE];
    DWORD m_dwPubLen3072 = 0;
    DWORD m_dwPriLen3072 = 0;
    std::atomic<DWORD> m_dwIntervalMs{RSA_KEY_UPDATE_INTERVAL_MS};
    std::atomic<DWORD> m_dwUpdateCount{0};
};

} // namespace Marlo

#endif

/* The RSA key store: three DER key pairs made through a private transport object, renewed on the
 * store's own thread.
 *
 * A generation runs outside the store mutex into staging buffers, and only the copy into the store is
 * done under it, so a reader waits at most for one copy, never for a key generation. */
#include "RSAKey.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "OpenSSLAPI.h"
#include "SSLTransInterface.h"

#include <cstring>
#include <memory>

namespace Marlo {

namespace {

// Keeps RSA pairs of 1024, 2048 and 3072 bits ready for callers and decrypts with a key the caller
// passes in. Start makes the first pairs synchronously, then launches a thread whose UpdateKey
// loop calls CreateRSAKey again after each interval. The getters funnel into GetPair, which copies
// a pair out under m_mutex, the lock CreateRSAKey holds while it replaces one. m_bInitSucc gates
// the getters and tells Stop whether there is a thread to join, while m_iStop asks that thread to
// finish. The decrypt calls touch none of this state, so they work without Start.
const DWORD RSA_KEY_POLL_MS = 10;

// Goes through the crypto library's cleanse, because a plain memset on memory about to be released
// may be dropped by the optimiser.
void Wipe(void* p, size_t uLen)
{
    COpenSSLAPI::GetInstance()->SSLTrans_cleanse(p, uLen);
}

/* Generates one pair of iBits through the transport's slot into buffers of the slot's own size. */
BOOL GeneratePair(CSSLTransInterface* pTrans, int iBits, BYTE* pPub, int* piPubLen, BYTE* pPri, int* piPriLen)
{
    // The default branch covers 3072, the one other size Slot hands out. A new size needs a case
    // here, one in Slot and a higher loop bound in CreateRSAKey.
    switch (iBits) {
    case 1024:
        return pTrans->SSLTrans_GeneralRSAKey(pPub, piPubLen, pPri, piPriLen);
    case 2048:
        return pTrans->SSLTrans_GeneralRSAKey2048(pPub, piPubLen, pPri, piPriLen);
    default:
        return pTrans->SSLTrans_GeneralRSAKey3072(pPub, piPubLen, pPri, piPriLen);
    }
}

// Indexed by the loop counter of CreateRSAKey, so the order must follow Slot: 0 is 1024, 1 is
// 2048, 2 is 3072.
const char* const g_szGenerateFailed[3] = {
    "CRSAKey::CreateRSAKey, GenerateRSAKey Failed",
    "CRSAKey::CreateRSAKey, GenerateRSAKey2048 Failed",
    "CRSAKey::CreateRSAKey, GenerateRSAKey3072 Failed",
};

} // namespace

CRSAKey::CRSAKey()
{
    memset(m_abyPub1024, 0, sizeof(m_abyPub1024));
    memset(m_abyPri1024, 0, sizeof(m_abyPri1024));
    memset(m_abyPub2048, 0, sizeof(m_abyPub2048));
    memset(m_abyPri2048, 0, sizeof(m_abyPri2048));
    memset(m_abyPub3072, 0, sizeof(m_abyPub3072));
    memset(m_abyPri3072, 0, sizeof(m_abyPri3072));
}

CRSAKey::~CRSAKey()
{
    // The thread has to be joined before the wipe, since it writes into these same arrays; wiping
    // first could leave a freshly generated private key behind.
    Stop();
    Wipe(m_abyPri1024, sizeof(m_abyPri1024));
    Wipe(m_abyPri2048, sizeof(m_abyPri2048));
    Wipe(m_abyPri3072, sizeof(m_abyPri3072));
}

// Maps an index to the buffers, capacities, length fields and bit size of one pair, so that
// generation and reading share one code path. The struct holds pointers into this object, not
// copies: once the thread runs, the bytes and lengths behind them may be touched only under
// m_mutex.
CRSAKey::RSA_SLOT CRSAKey::Slot(int iIndex)
{
    switch (iIndex) {
    case 0:
        return {m_abyPub1024, sizeof(m_abyPub1024), &m_dwPubLen1024,
                m_abyPri1024, sizeof(m_abyPri1024), &m_dwPriLen1024,
                1024};
    case 1:
        return {m_abyPub2048, sizeof(m_abyPub2048), &m_dwPubLen2048,
                m_abyPri2048, sizeof(m_abyPri2048), &m_dwPriLen2048,
                2048};
    default:
        return {m_abyPub3072, sizeof(m_abyPub3072), &m_dwPubLen3072,
                m_abyPri3072, sizeof(m_abyPri3072), &m_dwPriLen3072,
                3072};
    }
}

BOOL CRSAKey::Start()
{
    // A second Start while running returns at once and creates neither new keys nor a second
    // thread.
    if (m_bInitSucc.load() != 0) {
        return TRUE;
    }
    // Cleared before CreateRSAKey, which reads it between sizes: left at 1 by an earlier Stop, it
    // would end the generation after the 1024-bit pair and still report success.
    m_iStop.store(0);
    if (!CreateRSAKey()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CRSAKey::Start, CreateRSAKey Failed");
        return FALSE;
    }
    m_hThread = VDL_Thread_Create(UpdateKeyProc, this, RSA_KEY_THREAD_STACK);
    if (m_hThread == VDL_INVALID_THREAD) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CRSAKey::Start, VDL_Thread_Create Failed!, syserror[%d]", errno);
        return FALSE;
    }
    // Raised last, so a getter that sees it finds all three pairs in place. If the thread could
    // not be created the flag stays 0 and the getters refuse, although the pairs were generated.
    m_bInitSucc.store(1);
    return TRUE;
}

void CRSAKey::Stop()
{
    // The exchange lets one caller through: a repeated Stop, or the destructor's after an explicit
    // one, finds 0 and returns without a second join. The getters refuse from here on, even before
    // the thread has ended.
    if (m_bInitSucc.exchange(0) == 0) {
        return;
    }
    m_iStop.store(1);
    if (m_hThread != VDL_INVALID_THREAD) {
        VDL_Thread_Wait(m_hThread);
        m_hThread = VDL_INVALID_THREAD;
    }
}

void CRSAKey::SetUpdateInterval(DWORD dwMs)
{
    // Zero selects the default, as an interval of 0 would make UpdateKey generate without a pause.
    // A running thread picks up a new value at its next poll.
    m_dwIntervalMs.store(dwMs != 0 ? dwMs : RSA_KEY_UPDATE_INTERVAL_MS);
}

BOOL CRSAKey::CreateRSAKey()
{
    CSSLTransInterface* pTrans = Interim_CreateSSLTransEx(0);
    if (pTrans == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CRSAKey::CreateRSAKey, Interim_CreateTAMEncrypt Failed");
        return FALSE;
    }
    // The generation slots assume buffers of the modulus size in bits, as bytes.
    const size_t uStage = 3072;
    // The nothrow form turns lack of memory into a null pointer, which skips the loop and still
    // reaches the release of pTrans below.
    std::unique_ptr<BYTE[]> pPub(new (std::nothrow) BYTE[uStage]);
    std::unique_ptr<BYTE[]> pPri(new (std::nothrow) BYTE[uStage]);
    BOOL bOk = pPub != nullptr && pPri != nullptr;
    // Pairs are replaced one at a time. If 2048 fails, the new 1024 pair stays, 2048 and 3072 keep
    // their previous contents and the call returns FALSE.
    for (int i = 0; bOk && i < 3; ++i) {
        // A stop does not wait for the larger sizes: the store is going away.
        if (i > 0 && m_iStop.load() != 0) {
            break;
        }
        RSA_SLOT stSlot = Slot(i);
        int iPubLen = 0;
        int iPriLen = 0;
        // Lengths must be positive before the cast to DWORD, where a negative one would turn huge,
        // and must fit the slot, whose capacity is independent of the staging size.
        if (!GeneratePair(pTrans, stSlot.iBits, pPub.get(), &iPubLen, pPri.get(), &iPriLen) || iPubLen <= 0 ||
            iPriLen <= 0 || (DWORD)iPubLen > stSlot.dwPubSize || (DWORD)iPriLen > stSlot.dwPriSize) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", g_szGenerateFailed[i]);
            bOk = FALSE;
        } else {
            VDL_Guard guard(&m_mutex);
            memcpy(stSlot.pPub, pPub.get(), (size_t)iPubLen);
            *stSlot.pdwPubLen = (DWORD)iPubLen;
            // The old private key is cleared over the full capacity first. If it took 1193 bytes
            // and the new one takes 1191, its last two would otherwise stay in the array past the
            // new length.
            Wipe(stSlot.pPri, stSlot.dwPriSize);
            memcpy(stSlot.pPri, pPri.get(), (size_t)iPriLen);
            *stSlot.pdwPriLen = (DWORD)iPriLen;
        }
        if (pPri != nullptr) {
            // Runs after failure as well as success, so no private key is left in staging when the
            // next size begins or the buffer is freed.
            Wipe(pPri.get(), uStage);
        }
    }
    Interim_DestroySSLTrans(pTrans);
    return bOk;
}

void* CRSAKey::UpdateKeyProc(void* pParam)
{
    CRSAKey* pSelf = static_cast<CRSAKey*>(pParam);
    if (pSelf == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CRSAKey::UpdateKey, pSelf == NULL");
        return nullptr;
    }
    pSelf->UpdateKey();
    return nullptr;
}

void CRSAKey::UpdateKey()
{
    while (m_iStop.load() == 0) {
        // Polled every 10 ms so that a stop is joined promptly; the interval is read each round.
        for (DWORD dwWaited = 0; dwWaited < m_dwIntervalMs.load(); dwWaited += RSA_KEY_POLL_MS) {
            if (m_iStop.load() != 0) {
                return;
            }
            // The wait is counted in sleeps, not measured: an interval of 25 passes the test at 0,
            // 10 and 20, so it takes three sleeps, about 30 ms.
            VDL_Sleep(RSA_KEY_POLL_MS);
        }
        if (m_iStop.load() != 0) {
            return;
        }
        // A failed generation is reported only while no stop is pending, so shutting down in the
        // middle of one stays quiet.
        if (!CreateRSAKey() && m_iStop.load() == 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CRSAKey::UpdateKey, CreateRSAKey Failed");
            CoreBase_Assert();
        }
        m_dwUpdateCount.fetch_add(1);
    }
}

BOOL CRSAKey::GetPair(const char* szFunc, int iIndex, BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey,
                      DWORD* pPriKeyLen)
{
    if (m_bInitSucc.load() == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CRSAKey::%s, m_bInitSucc is False", szFunc);
        return FALSE;
    }
    if (pPubKey == nullptr || pPubKeyLen == nullptr || pPriKey == nullptr || pPriKeyLen == nullptr) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "CRSAKey::%s, Invalid Param, pPubKey[0x%X], pPubKeyLen[0x%X], pPriKey[0x%X], pPriKeyLen[0x%X]", szFunc,
            (unsigned)(uintptr_t)pPubKey, (unsigned)(uintptr_t)pPubKeyLen, (unsigned)(uintptr_t)pPriKey,
            (unsigned)(uintptr_t)pPriKeyLen);
        return FALSE;
    }
    RSA_SLOT stSlot = Slot(iIndex);
    // Both keys and their lengths are read in one locked section, so a caller can't get the public
    // key of one generation with the private key of the next. No capacities are passed in: the
    // caller's buffers must be able to hold the stored lengths.
    VDL_Guard guard(&m_mutex);
    memcpy(pPubKey, stSlot.pPub, *stSlot.pdwPubLen);
    *pPubKeyLen = *stSlot.pdwPubLen;
    memcpy(pPriKey, stSlot.pPri, *stSlot.pdwPriLen);
    *pPriKeyLen = *stSlot.pdwPriLen;
    return TRUE;
}

BOOL CRSAKey::GetRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    return GetPair("GetRSAKey", 0, pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL CRSAKey::GetRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    return GetPair("GetRSAKey2048", 1, pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL CRSAKey::GetRSAKey3072(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    return GetPair("GetRSAKey3072", 2, pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL CRSAKey::Decrypt(const char* szFunc, BOOL b1024, const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf,
                      DWORD dwInputBufLen, BYTE* pOutputBuf, DWORD* pOutputBufLen)
{
    if (pPriKey == nullptr || pInputBuf == nullptr || pOutputBuf == nullptr || pOutputBufLen == nullptr) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "CRSAKey::%s, Invalid Param, pPriKey[0x%X], pInputBuf[0x%X], pOutputBuf[0x%X], pOutputBufLen[0x%X]", szFunc,
            (unsigned)(uintptr_t)pPriKey, (unsigned)(uintptr_t)pInputBuf, (unsigned)(uintptr_t)pOutputBuf,
            (unsigned)(uintptr_t)pOutputBufLen);
        return FALSE;
    }
    CSSLTransInterface* pTrans = Interim_CreateSSLTransEx(0);
    if (pTrans == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CRSAKey::%s, Interim_CreateTAMEncrypt Failed", szFunc);
        return FALSE;
    }
    // The store's mutex is not needed: only the caller's key is used.
    const BOOL bOk =
        b1024
            ? pTrans->SSLTrans_DecryptByPrivateKey(dwInputBufLen, pInputBuf, pOutputBuf, pPriKey, (int)dwPriKeyLen)
            : pTrans->SSLTrans_DecryptByPrivateKey2048(dwInputBufLen, pInputBuf, pOutputBuf, pPriKey, (int)dwPriKeyLen);
    // The transport object serves this one call and is released before the result is looked at, so
    // both outcomes free it.
    Interim_DestroySSLTrans(pTrans);
    if (!bOk) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CRSAKey::%s, DecryptByPrivateKey Failed, dwInputBufLen[%d]", szFunc,
                          (int)dwInputBufLen);
        return FALSE;
    }
    return TRUE;
}

BOOL CRSAKey::DecryptData(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                          BYTE* pOutputBuf, DWORD* pOutputBufLen)
{
    return Decrypt("DecryptData", TRUE, pPriKey, dwPriKeyLen, pInputBuf, dwInputBufLen, pOutputBuf, pOutputBufLen);
}

BOOL CRSAKey::DecryptData2048(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                              BYTE* pOutputBuf, DWORD* pOutputBufLen)
{
    return Decrypt("DecryptData", FALSE, pPriKey, dwPriKeyLen, pInputBuf, dwInputBufLen, pOutputBuf, pOutputBufLen);
}

BOOL CRSAKey::DecryptData3072(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                              BYTE* pOutputBuf, DWORD* pOutputBufLen)
{
    return Decrypt("DecryptData", FALSE, pPriKey, dwPriKeyLen, pInputBuf, dwInputBufLen, pOutputBuf, pOutputBufLen);
}

} // namespace Marlo

/* The cipher contexts a transport object keeps for its cipher slots. */
#include "CipherCtxCache.h"

namespace Marlo {

namespace {

void FreeCtx(EVP_CIPHER_CTX* pCtx)
{
    // The context functions are reached through the COpenSSLAPI singleton, so it must still be
    // usable whenever a cache or a lease is destroyed.
    COpenSSLAPI::GetInstance()->CallVoid<ENUM_OPENSSL_EVP_CIPHER_CTX_free>(pCtx);
}

} // namespace

CCipherCtxCache::~CCipherCtxCache()
{
    // No lock is taken here, so every Take and Give must have ended. Contexts still out on loan
    // are not in the table and stay their holder's to free.
    for (ENTRY& st : m_astEntry) {
        if (st.pCtx != nullptr) {
            FreeCtx(st.pCtx);
        }
    }
}

EVP_CIPHER_CTX* CCipherCtxCache::Take(const EVP_CIPHER* pCipher)
{
    {
        VDL_Guard guard(&m_mutex);
        for (ENTRY& st : m_astEntry) {
            if (st.pCtx != nullptr && st.pCipher == pCipher) {
                EVP_CIPHER_CTX* pCtx = st.pCtx;
                // Emptying the slot under the lock makes the caller the sole owner, so two threads
                // can't get the same context.
                st.pCtx = nullptr;
                return pCtx;
            }
        }
    }
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    EVP_CIPHER_CTX* pCtx = pAPI->Call<ENUM_OPENSSL_EVP_CIPHER_CTX_new>((EVP_CIPHER_CTX*)nullptr);
    if (pCtx == nullptr) {
        return nullptr;
    }
    // The cipher is bound once (its look-up is the costly part); each call then sets only key and IV.
    if (pAPI->Call<ENUM_OPENSSL_EVP_EncryptInit_ex>(-1, pCtx, pCipher, (ENGINE*)nullptr, (const BYTE*)nullptr,
                                                    (const BYTE*)nullptr) != 1) {
        FreeCtx(pCtx);
        return nullptr;
    }
    return pCtx;
}

// Take matches on pCipher alone, so pCtx must be bound to that cipher. With no empty slot, the
// context is freed after the lock is released.
void CCipherCtxCache::Give(const EVP_CIPHER* pCipher, EVP_CIPHER_CTX* pCtx)
{
    {
        VDL_Guard guard(&m_mutex);
        for (ENTRY& st : m_astEntry) {
            if (st.pCtx == nullptr) {
                st.pCipher = pCipher;
                st.pCtx = pCtx;
                return;
            }
        }
    }
    FreeCtx(pCtx);
}

CCipherLease::~CCipherLease()
{
    if (m_pCtx == nullptr) {
        return;
    }
    if (m_bKeep) {
        m_pCache->Give(m_pCipher, m_pCtx);
    } else {
        FreeCtx(m_pCtx);
    }
}

} // namespace Marlo

/* The cipher contexts a transport object keeps for its cipher slots: a call re-keys a context set up
 * for its cipher earlier instead of making one (with the library's cipher look-up) and freeing it. */
#ifndef CIPHER_CTX_CACHE_H
#define CIPHER_CTX_CACHE_H

#include "OpenSSLAPI.h"
#include "VDL_Classes.h"

namespace Marlo {

/* Contexts kept at most: more callers at once than this get contexts of their own for the call. */
#define CIPHER_CTX_CACHE_SIZE 16

class CCipherCtxCache {
public:
    CCipherCtxCache() = default;
    /* Frees every kept context; freeing wipes the key it last held. */
    ~CCipherCtxCache();
    CCipherCtxCache(const CCipherCtxCache&) = delete;
    CCipherCtxCache& operator=(const CCipherCtxCache&) = delete;

    /* A context set up for pCipher, a kept one when there is one; null when none can be made. The caller
     * keys it with an init that names no cipher and owns it until Give. The lock is held only to take. */
    EVP_CIPHER_CTX* Take(const EVP_CIPHER* pCipher);
    /* Keeps the context of pCipher for a later call; frees it when every place is taken. */
    void Give(const EVP_CIPHER* pCipher, EVP_CIPHER_CTX* pCtx);

private:
    struct ENTRY {
        const EVP_CIPHER* pCipher;
        EVP_CIPHER_CTX* pCtx;
    };
    VDL_Mutex m_mutex;
    ENTRY m_astEntry[CIPHER_CTX_CACHE_SIZE] = {};
};

/* One call's context: taken from the cache, given back when the call succeeded, freed otherwise (a
 * failed call may leave it in a state no later call should inherit). */
class CCipherLease {
public:
    CCipherLease(CCipherCtxCache* pCache, const EVP_CIPHER* pCipher)
        : m_pCache(pCache), m_pCipher(pCipher), m_pCtx(pCipher != nullptr ? pCache->Take(pCipher) : nullptr)
    {}
    ~CCipherLease();
    CCipherLease(const CCipherLease&) = delete;
    CCipherLease& operator=(const CCipherLease&) = delete;

    EVP_CIPHER_CTX* Get() const { return m_pCtx; }
    /* The call went through: the context may serve the next one. */
    void Succeeded() { m_bKeep = true; }

private:
    CCipherCtxCache* m_pCache;
    const EVP_CIPHER* m_pCipher;
    EVP_CIPHER_CTX* m_pCtx;
    bool m_bKeep = false;
};

} // namespace Marlo

#endif

/* The process-wide ECDH key store: one EC key pair on each of P-256, P-384 and SM2, renewed by the
 * core's housekeeping thread. Callers only copy keys out. */
#ifndef ECDH_KEY_H
#define ECDH_KEY_H

#include "SSLCryptoParam.h"
#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>

namespace Marlo {

#define ECDH_KEY_BUF_SIZE 512

class CECDHKey {
public:
    CECDHKey();
    /* Stops the store and wipes its private keys. */
    virtual ~CECDHKey();

    BOOL Start();
    void Stop();
    /* Regenerates the three pairs, each outside the lock and swapped in when made. */
    BOOL CreateECDHKey();
    /* Copies the current pair of enumType (ENUM_ECDH_KEY_TYPE) into the caller's record. */
    BOOL GetECDHKey(int enumType, INTER_ECDH_KEY* pECDHKey);

    CECDHKey(const CECDHKey&) = delete;
    CECDHKey& operator=(const CECDHKey&) = delete;

private:
    /* One curve's key set as it is generated and swapped in. */
    struct ECDH_SET {
        BYTE abyPub[ECDH_KEY_BUF_SIZE];
        BYTE abyPubDer[ECDH_KEY_BUF_SIZE];
        BYTE abyPri[ECDH_KEY_BUF_SIZE];
        DWORD dwPubLen;
        DWORD dwPubDerLen;
        DWORD dwPriLen;
    };
    ECDH_SET* SetOf(int iType);
    static void Wipe(ECDH_SET* pSet);

    ECDH_SET m_stP256; /* raw point, DER public key, DER private key */
    ECDH_SET m_stP384; /* raw point, DER private key */
    ECDH_SET m_stSM2;  /* raw point, the second public form (never filled), DER private key */
    VDL_Mutex m_mutex; /* guards the three sets */
    std::atomic<int32_t> m_iStop{0};
    std::atomic<int32_t> m_bInitSucc{0};
};

} // namespace Marlo

#endif

/* The crypto facade: keeps generated or given keys and forwards each operation to a transport object. */
#ifndef TAM_ENCRYPT_H
#define TAM_ENCRYPT_H

#include "TamCryptInterface.h"

namespace Marlo {

/* Sizes of the kept keys. The buffer of the 1024-bit private key also takes the keys SetPrivateKey is
 * given, which may be of any size the RSA store makes (a 3072-bit DER key is close to 1800 bytes). */
#define TAM_RSA1024_PRIKEY_BUF 2048
#define TAM_RSA1024_PUBKEY_BUF 1024
#define TAM_RSA2048_KEY_BUF 2048
#define TAM_RSA3072_KEY_BUF 3072
#define TAM_AES_KEY_BUF 32
#define TAM_AES_IV_BUF 16

class CTAMEncrypt : public CTamCryptInterface {
public:
    CTAMEncrypt();
    /* Wipes every kept private key. */
    ~CTAMEncrypt() override;
    CTAMEncrypt(const CTAMEncrypt&) = delete;
    CTAMEncrypt& operator=(const CTAMEncrypt&) = delete;

    BOOL GeneratePublicKey(BYTE* pKey, int* pKeyLen) override;
    BOOL GeneratePublicKey2048(BYTE* pKey, int* pKeyLen) override;
    BOOL DecryptByPrivateKey(int iInputBufLen, const BYTE* pInputBuf, BYTE* pOutputBuf) override;
    BOOL DecryptByPrivateKey2048(int iInputBufLen, const BYTE* pInputBuf, BYTE* pOutputBuf) override;
    void SetPrivateKey(const BYTE* pKey, DWORD dwLen) override;
    BOOL GenerateRSAKey(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen) override;
    BOOL GenerateRSAKey2048(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen) override;
    BOOL GenerateRSAKey3072(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen) override;
    BOOL GenerateSM2Key(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen) override;
    void SetAesCbcKey(const BYTE* pKey, int iKeyLen) override;
    void SetAesCbcIv(const BYTE* pIv, int iIvLen) override;
    BOOL AesCbcEncrypt(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen) override;
    BOOL AesCbcDecrypt(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen) override;
    BOOL AesEcbEncrypt(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen) override;
    BOOL AesEcbDecrypt(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen) override;
    BOOL SM2(INTER_SM2_PARAM* pParam, BOOL bEncrypt) override;
    BOOL GenerateSM2PublicKey(BYTE* pKey, int* pKeyLen) override;
    int DecryptBySM2PrivateKey(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen) override;
    BOOL SM4(INTER_SM4_PARAM* pParam, BOOL bEncrypt) override;

private:
    enum ENUM_AES_OP { AES_CBC_ENC, AES_CBC_DEC, AES_ECB_ENC, AES_ECB_DEC };
    BOOL RunAes(ENUM_AES_OP enumOp, const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen);
    /* One RSA generation of iBits into the given key buffers; FALSE after a log line. */
    static BOOL GenerateRSAPair(const char* szName, int iBits, BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey,
                                int* piPriKeyLen);
    /* The kept buffers of one RSA size (1024 for any other). */
    struct RSA_KEPT_PAIR {
        BYTE* pPub;
        DWORD* pdwPubLen;
        BYTE* pPri;
        DWORD* pdwPriLen;
    };
    RSA_KEPT_PAIR KeptPair(int iBits);
    /* A new pair of iBits in the kept buffers; FALSE after szFailedLine. */
    BOOL RenewKeptPair(const char* szName, const char* szFailedLine, int iBits);
    BOOL GeneratePublicKeyOf(const char* szName, const char* szFailedLine, int iBits, BYTE* pKey, int* pKeyLen);
    BOOL GenerateRSAKeyOf(const char* szName, const char* szFailedLine, int iBits, BYTE* pPubKey, int* pPubKeyLen,
                          BYTE* pPriKey, int* pPriKeyLen);
    static BOOL DecryptRSA(const char* szName, int iInputBufLen, const BYTE* pInputBuf, BYTE* pOutputBuf,
                           const BYTE* pKey, DWORD dwKeyLen);

    BYTE m_abyPriKey[TAM_RSA1024_PRIKEY_BUF] = {};
    BYTE m_abyPubKey[TAM_RSA1024_PUBKEY_BUF] = {};
    DWORD m_dwPriKeyLen = 0;
    DWORD m_dwPubKeyLen = 0;
    BYTE m_abyAesKey[TAM_AES_KEY_BUF] = {};
    int m_iAesKeyLen = 0;
    BYTE m_abyAesIv[TAM_AES_IV_BUF] = {};
    int m_iAesIvLen = 0;
    BYTE m_abyPriKey2048[TAM_RSA2048_KEY_BUF] = {};
    BYTE m_abyPubKey2048[TAM_RSA2048_KEY_BUF] = {};
    DWORD m_dwPriKeyLen2048 = 0;
    DWORD m_dwPubKeyLen2048 = 0;
    BYTE m_abyPriKey3072[TAM_RSA3072_KEY_BUF];
    BYTE m_abyPubKey3072[TAM_RSA3072_KEY_BUF];
    DWORD m_dwPriKeyLen3072;
    DWORD m_dwPubKeyLen3072;
    BYTE m_abySM2PriKey[SM2_SCALAR_LEN] = {};
    BYTE m_abySM2PubKey[SM2_POINT_LEN] = {};
    DWORD m_dwSM2PriKeyLen = 0;
    DWORD m_dwSM2PubKeyLen = 0;
};

} // namespace Marlo

#endif

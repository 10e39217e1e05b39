// The crypto slots against independent peers: python3-cryptography and `openssl enc` for SM4, AES
// partial blocks and ChaCha20 counters; `openssl rsa` and `openssl pkeyutl` for RSA keys and
// ciphertexts and for SM2 in both directions (OpenSSL's DER form converted to C1 || C3 || C2); SM2-curve
// ECDH against plain integer arithmetic.
#include "SSLCryptoTestUtil.h"

#include "ComInterfaceCoreBase_SSL.h"
#include "SSLCryptoParam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

using namespace ssl_test;
using Marlo::CSSLTrans;
using Marlo::CSSLTransInterface;

namespace {

// The trailing blank lets a test append the script's subcommand directly. The answer is whatever
// the script prints, so a script that fails to run gives an empty text, which matches no real
// ciphertext.
const std::string PEER = std::string("/usr/bin/python3 ") + ZEPA_SOURCE_DIR + "/tests/peers/crypto_peer.py ";

// Each test gets its own core log and scratch folder. The crypto instance is asked for only once
// the log reports a started core, and the fixture never deletes it. A fatal failure in SetUp keeps
// the test body from running, so the tests use m_p without checking it again.
class SSLCryptoPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_log.Started());
        m_p = Interim_GetCryptionIns();
        ASSERT_NE(nullptr, m_p);
        ASSERT_TRUE(m_dir.Make("cryptopeer"));
    }
    std::string Path(const std::string& strName) const { return m_dir.Path(strName); }
    void Write(const std::string& strName, const Bytes& vec) const { m_dir.Write(strName, vec); }
    Bytes Read(const std::string& strName) const { return m_dir.Read(strName); }
    /* `openssl enc` of the bytes with the cipher, key and IV given in hex. */
    std::string OpenSSLEnc(const std::string& strCipher, const std::string& strKey, const std::string& strIv,
                           const Bytes& vecIn, const std::string& strExtra = "")
    {
        // The input file is overwritten by each call, so one result must be complete before the
        // next call. The output is turned into hex inside the pipe because RunShell strips
        // trailing line ends, which would cut a raw ciphertext ending in 0x0a. tr joins the lines
        // that xxd breaks. An empty IV leaves out -iv, as ECB needs.
        Write("enc.in", vecIn);
        return RunShell("openssl enc -" + strCipher + " -K " + strKey + (strIv.empty() ? "" : " -iv " + strIv) + " " +
                        strExtra + " -in " + Path("enc.in") + " 2>/dev/null | xxd -p | tr -d '\\n'");
    }

    CoreLog m_log;
    CSSLTransInterface* m_p = nullptr;
    CScratchDir m_dir;
};

// A repeatable, non-constant message: the bytes start 0b, 30, 55. As 37 is odd, no value comes
// back within 256 bytes, so swapped or repeated blocks would show in the ciphertext.
Bytes Message(size_t uLen)
{
    Bytes vec(uLen);
    for (size_t i = 0; i < uLen; ++i) {
        vec[i] = (unsigned char)(i * 37 + 11);
    }
    return vec;
}

} // namespace

TEST_F(SSLCryptoPeerTest, SM4ModesMatchPythonAndOpenSSL)
{
    const std::string strKey = "00112233445566778899aabbccddeeff", strIv = "0f0e0d0c0b0a09080706050403020100";
    // 37 bytes are two full 16-byte blocks and 5 more. The stream modes must therefore cope with a
    // partial block, and the padded modes must add 11 bytes to reach 48.
    const Bytes vecKey = Unhex(strKey), vecIv = Unhex(strIv), vecMsg = Message(37);
    struct {
        const char* szName;
        DWORD dwMode;
        const char* szPython;
        const char* szOpenSSL;
    } const rows[] = {
        {"CFB128", ENUM_SM4_MODE_CFB128, "cfb", "sm4-cfb"},
        {"OFB", ENUM_SM4_MODE_OFB, "ofb", "sm4-ofb"},
        {"CTR", ENUM_SM4_MODE_CTR, "ctr", "sm4-ctr"},
        {"CBC (padded)", ENUM_SM4_MODE_CBC, nullptr, "sm4-cbc"},
        {"ECB (padded)", ENUM_SM4_MODE_ECB, nullptr, "sm4-ecb"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        Bytes vecOut(64);
        INTER_SM4_PARAM st;
        memset(&st, 0, sizeof(st));
        st.pInputBuf = const_cast<BYTE*>(vecMsg.data());
        st.iInputBufLen = (int)vecMsg.size();
        st.pOutputBuf = vecOut.data();
        // This field works both ways: it goes in as the room in the output buffer and comes back
        // as the number of bytes written, which is what the checks below read. Building st anew
        // for each row restores the full 64.
        st.iOutputBufLen = (int)vecOut.size();
        st.pKey = const_cast<BYTE*>(vecKey.data());
        st.iKeyLen = 16;
        st.pIv = const_cast<BYTE*>(vecIv.data());
        st.iIvLen = 16;
        st.mode = row.dwMode;
        ASSERT_TRUE(m_p->SSLTrans_SM4(&st, TRUE));
        const std::string strOurs = Hex(vecOut.data(), (size_t)st.iOutputBufLen);
        // Rows without a Python mode name are the padded ones. They are checked against openssl
        // alone, whose enc command pads by default.
        if (row.szPython != nullptr) {
            EXPECT_EQ(37, st.iOutputBufLen);
            EXPECT_EQ(
                RunShell(PEER + "cipher sm4 " + row.szPython + " enc " + strKey + " " + strIv + " " + Hex(vecMsg)),
                strOurs);
        } else {
            EXPECT_EQ(48, st.iOutputBufLen);
        }
        // ECB has no IV, so the tool is given none, although st still carries one.
        EXPECT_EQ(OpenSSLEnc(row.szOpenSSL, strKey, row.dwMode == ENUM_SM4_MODE_ECB ? "" : strIv, vecMsg), strOurs);
    }
}

TEST_F(SSLCryptoPeerTest, AesPartialBlocksAndChaChaCountersMatchPeers)
{
    const std::string strKey = "2b7e151628aed2a6abf7158809cf4f3c", strIv = "000102030405060708090a0b0c0d0e0f";
    const Bytes vecKey = Unhex(strKey), vecMsg = Message(20);
    // 20 bytes are one full block and 4 bytes of a second, which 12 zeros complete to 32. The
    // peers get this padded copy while the slot gets the bare 20 bytes.
    Bytes vecPadded = vecMsg;
    vecPadded.resize(32, 0);
    Bytes vecOut(32);
    // The slot is told 20 bytes but writes whole blocks, so the output buffer must hold 32. The
    // tool needs -nopad, or it would add a third block to input that is already aligned.
    ASSERT_TRUE(m_p->SSLTrans_AesEcbEncrypt(vecKey.data(), vecMsg.data(), vecOut.data(), 20, 16));
    EXPECT_EQ(OpenSSLEnc("aes-128-ecb", strKey, "", vecPadded, "-nopad"), Hex(vecOut))
        << "the tail as a zero-filled block";
    EXPECT_EQ(RunShell(PEER + "cipher aes ecb enc " + strKey + " - " + Hex(vecPadded)), Hex(vecOut));
    Bytes vecIv = Unhex(strIv);
    ASSERT_TRUE(m_p->SSLTrans_AesCbcEncrypt(vecKey.data(), vecMsg.data(), vecOut.data(), 20, 16, vecIv.data()));
    EXPECT_EQ(OpenSSLEnc("aes-128-cbc", strKey, strIv, vecPadded, "-nopad"), Hex(vecOut));
    EXPECT_EQ(RunShell(PEER + "cipher aes cbc enc " + strKey + " " + strIv + " " + Hex(vecPadded)), Hex(vecOut));

    // The devices' counter block: each of the four counter bytes is the counter modulo 255.
    const std::string strChaKey(64, 'a'), strNonce = "000000090000004a00000000";
    const Bytes vecChaKey = Unhex(strChaKey), vecNonce = Unhex(strNonce), vecData = Message(100);
    // 300 modulo 255 is 45, hence 2d in all four bytes. A modulo of 256 would give 44, or 2c, so
    // this row tells the two rules apart.
    struct {
        DWORD dwCounter;
        const char* szBlock;
    } const rows[] = {{0, "00000000"}, {1, "01010101"}, {300, "2d2d2d2d"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dwCounter);
        // 100 bytes run past the first 64-byte keystream block, so the way the counter moves on to
        // the second block is compared as well.
        Bytes vecCha(100);
        int iLen = 0;
        ASSERT_TRUE(m_p->SSLTrans_ChaCha20(vecCha.data(), &iLen, vecData.data(), 100, vecChaKey.data(), row.dwCounter,
                                           vecNonce.data()));
        // Both peers take 16 bytes here: the 4 counter bytes first, then the 12-byte nonce.
        const std::string strIv16 = std::string(row.szBlock) + strNonce;
        EXPECT_EQ(RunShell(PEER + "chacha " + strChaKey + " " + strIv16 + " " + Hex(vecData)), Hex(vecCha));
        EXPECT_EQ(OpenSSLEnc("chacha20", strChaKey, strIv16, vecData), Hex(vecCha));
    }
}

TEST_F(SSLCryptoPeerTest, RsaKeysAndCiphertextsInteroperateWithOpenSSL)
{
    // Our key pair read by `openssl rsa`; a ciphertext of `openssl pkeyutl` decrypted by the slot.
    BYTE abyPub[2048], abyPri[2048];
    int iPub = 0, iPri = 0;
    ASSERT_TRUE(m_p->SSLTrans_GeneralRSAKey2048(abyPub, &iPub, abyPri, &iPri));
    Write("pub.der", Bytes(abyPub, abyPub + iPub));
    Write("pri.der", Bytes(abyPri, abyPri + iPri));
    // With -noout the verdict is all that is expected, and RunShell has removed its line end, so
    // the whole text can be compared.
    EXPECT_EQ("RSA key ok", RunShell("openssl rsa -inform DER -in " + Path("pri.der") + " -check -noout 2>&1"));
    // The slot's public key is a bare PKCS#1 structure. It is rewritten as a SubjectPublicKeyInfo
    // in PEM, the form pkeyutl reads with -pubin.
    RunShell("openssl rsa -RSAPublicKey_in -inform DER -in " + Path("pub.der") + " -pubout -out " + Path("pub.pem") +
             " 2>&1");
    // The text is exactly 32 bytes long; the capacities 32 and 31 further down depend on that.
    const Bytes vecMsg = Text("a session key of 32 bytes.......");
    Write("msg", vecMsg);
    RunShell("openssl pkeyutl -encrypt -pubin -inkey " + Path("pub.pem") + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
             Path("msg") + " -out " + Path("ct") + " 2>&1");
    Bytes vecCt = Read("ct");
    ASSERT_EQ(256u, vecCt.size());
    // This decrypt call takes no output size and reports no length. The buffer is therefore as
    // large as the modulus, more than any PKCS#1 v1.5 plaintext needs, and only the message's
    // length is compared.
    Bytes vecOut(256, 0);
    ASSERT_TRUE(m_p->SSLTrans_DecryptByPrivateKey2048((DWORD)vecCt.size(), vecCt.data(), vecOut.data(), abyPri, iPri));
    EXPECT_EQ(Hex(vecMsg), Hex(vecOut.data(), vecMsg.size()));
    // The bounded decrypt is called through the concrete class, so the interface pointer is cast
    // first; a null result would mean that the instance is of another type.
    CSSLTrans* pTrans = dynamic_cast<CSSLTrans*>(m_p);
    ASSERT_NE(nullptr, pTrans);
    DWORD dwPlain = 0;
    ASSERT_TRUE(pTrans->RSADecryptEx("peer", TRUE, (DWORD)vecCt.size(), vecCt.data(), vecOut.data(), 32, &dwPlain,
                                     abyPri, iPri));
    EXPECT_EQ(32u, dwPlain) << "the bounded form reports the plaintext length";
    EXPECT_FALSE(pTrans->RSADecryptEx("peer", TRUE, (DWORD)vecCt.size(), vecCt.data(), vecOut.data(), 31, &dwPlain,
                                      abyPri, iPri))
        << "and refuses an output that does not hold it";

    // A key of `openssl genrsa`: its PKCS#1 private key decrypts, its public key opens a raw signature.
    RunShell("openssl genrsa -out " + Path("k.pem") + " 1024 2>/dev/null; openssl rsa -in " + Path("k.pem") +
             " -traditional -outform DER -out " + Path("k.der") + " 2>/dev/null; openssl rsa -in " + Path("k.pem") +
             " -RSAPublicKey_out -outform DER -out " + Path("kpub.der") + " 2>/dev/null");
    // The private key must be in the traditional PKCS#1 form, which is why the command above
    // passes -traditional.
    const Bytes vecKey = Read("k.der"), vecKeyPub = Read("kpub.der");
    ASSERT_FALSE(vecKey.empty());
    RunShell("openssl pkeyutl -encrypt -inkey " + Path("k.pem") + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
             Path("msg") + " -out " + Path("ct1") + " 2>&1; openssl pkeyutl -sign -inkey " + Path("k.pem") +
             " -pkeyopt rsa_padding_mode:pkcs1 -in " + Path("msg") + " -out " + Path("sig") + " 2>&1");
    // pkeyutl was given no digest, so it pads and signs the 32 message bytes as they are. Opening
    // the signature with the public key thus yields the message itself, not a hash structure.
    Bytes vecCt1 = Read("ct1"), vecSig = Read("sig");
    ASSERT_EQ(128u, vecCt1.size());
    ASSERT_EQ(128u, vecSig.size());
    // The buffer still holds this same message from the earlier decryption. Without clearing it, a
    // call that wrote nothing would pass the comparison; the second fill below is there for the
    // same reason.
    std::fill(vecOut.begin(), vecOut.end(), 0);
    ASSERT_TRUE(
        m_p->SSLTrans_DecryptByPrivateKey(128, vecCt1.data(), vecOut.data(), vecKey.data(), (int)vecKey.size()));
    EXPECT_EQ(Hex(vecMsg), Hex(vecOut.data(), vecMsg.size()));
    std::fill(vecOut.begin(), vecOut.end(), 0);
    ASSERT_TRUE(
        m_p->SSLTrans_DecryptByPublicKey(128, vecSig.data(), vecOut.data(), vecKeyPub.data(), (int)vecKeyPub.size()));
    EXPECT_EQ(Hex(vecMsg), Hex(vecOut.data(), vecMsg.size()));
}

TEST_F(SSLCryptoPeerTest, SM2InteroperatesWithOpenSSLBothWays)
{
    BYTE abyPub[65], abyPri[32];
    int iPub = 0, iPri = 0;
    ASSERT_TRUE(m_p->SSLTrans_GenerateSM2Key(abyPub, &iPub, abyPri, &iPri));
    EXPECT_EQ(Hex(abyPub, 65), RunShell(PEER + "sm2pub " + Hex(abyPri, 32))) << "the public point is [d]G";
    // Our key in the forms the tool reads: a SubjectPublicKeyInfo and a SEC1 private key on the SM2 curve.
    const Bytes vecPub(abyPub, abyPub + 65);
    // The DER heads here and below are fixed texts whose inner lengths fit only a 65-byte point
    // and a 32-byte scalar. A key of another size needs other heads.
    Bytes vecSpki = Unhex("3059301306072a8648ce3d020106082a811ccf5501822d034200");
    vecSpki.insert(vecSpki.end(), vecPub.begin(), vecPub.end());
    Bytes vecSec1 = Unhex("30770201010420");
    vecSec1.insert(vecSec1.end(), abyPri, abyPri + 32);
    const Bytes vecTail = Unhex("a00a06082a811ccf5501822da144034200");
    vecSec1.insert(vecSec1.end(), vecTail.begin(), vecTail.end());
    vecSec1.insert(vecSec1.end(), vecPub.begin(), vecPub.end());
    Write("pub.der", vecSpki);
    Write("pri.der", vecSec1);

    // The tool encrypts, the slot decrypts.
    const Bytes vecMsg = Message(45);
    Write("msg", vecMsg);
    RunShell("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + Path("pub.der") + " -in " + Path("msg") +
             " -out " + Path("ct.der") + " 2>&1");
    const Bytes vecDer = Read("ct.der");
    ASSERT_FALSE(vecDer.empty()) << "openssl pkeyutl could not encrypt with SM2";
    Bytes vecC1C3C2 = Unhex(RunShell(PEER + "der2c1c3c2 " + Hex(vecDer)));
    // The overhead of 97 bytes is the 65-byte point C1 and the 32-byte hash C3; C2 is as long as
    // the message, which makes 142 in all.
    ASSERT_EQ(45u + 97u, vecC1C3C2.size());
    Bytes vecPlain(45, 0);
    INTER_SM2_PARAM stD = {nullptr, vecC1C3C2.data(), (int)vecC1C3C2.size(), vecPlain.data(), 45, abyPri, 32};
    ASSERT_TRUE(m_p->SSLTrans_SM2Decrypt(&stD)) << m_log.Dump("SM2");
    EXPECT_EQ(vecMsg, vecPlain);

    // The slot encrypts, the tool decrypts.
    Bytes vecCipher(45 + 97);
    // The same structure serves both directions: input, output and key, each with its length.
    // Encryption puts the 65-byte public point where decryption had the 32-byte private scalar.
    INTER_SM2_PARAM stE = {
        nullptr, const_cast<BYTE*>(vecMsg.data()), 45, vecCipher.data(), (int)vecCipher.size(), abyPub, 65};
    ASSERT_TRUE(m_p->SSLTrans_SM2Encrypt(&stE));
    // SM2 encryption draws a fresh random number each time, so the ciphertext cannot be compared
    // with one of the tool's. It is converted to DER and decrypted by the tool instead.
    Write("ours.der", Unhex(RunShell(PEER + "c1c3c22der " + Hex(vecCipher))));
    RunShell("openssl pkeyutl -decrypt -keyform DER -inkey " + Path("pri.der") + " -in " + Path("ours.der") + " -out " +
             Path("back") + " 2>&1");
    EXPECT_EQ(Hex(vecMsg), Hex(Read("back")));
}

TEST_F(SSLCryptoPeerTest, EcdhOnTheSM2CurveMatchesPlainArithmetic)
{
    BYTE abyPub[512], abyPri[512];
    int iPub = 0;
    DWORD dwPri = 0;
    ASSERT_TRUE(m_p->SSLTrans_GenerateECDHPubPriKey(TYPE_SECP_SM2, abyPub, &iPub, abyPri, &dwPri, nullptr, nullptr));
    ASSERT_EQ(65, iPub);
    // The peer's scalar and the point it sends; its view of the secret is x of [d']P.
    BYTE abyPeer[32];
    ASSERT_EQ(1, m_p->SSLTrans_RAND_Bytes(abyPeer, 32));
    // With the top bit cleared the scalar stays below 2^255, and so below the order of the SM2
    // curve, without any reduction.
    abyPeer[0] &= 0x7F;
    const std::string strAnswer = RunShell(PEER + "sm2dh " + Hex(abyPeer, 32) + " " + Hex(abyPub, 65));
    // The answer is 64 hex digits of the secret, one separator and 130 hex digits of the peer's
    // 65-byte point, so the point starts at offset 65.
    ASSERT_EQ(64u + 1u + 130u, strAnswer.size());
    const Bytes vecPeerPoint = Unhex(strAnswer.substr(65));
    BYTE abySecret[64];
    DWORD dwSecret = 0;
    // The slot multiplies the peer's point by its own scalar while the peer multiplied the slot's
    // point by d'. Both reach the same point, and the secret is its bare 32-byte x coordinate with
    // no hash applied.
    ASSERT_TRUE(m_p->SSLTrans_ECDHComputeShareKey(TYPE_SECP_SM2, abySecret, &dwSecret, abyPri, (int)dwPri,
                                                  vecPeerPoint.data(), (int)vecPeerPoint.size()));
    EXPECT_EQ(32u, dwSecret);
    EXPECT_EQ(strAnswer.substr(0, 64), Hex(abySecret, dwSecret));
}

/* Helpers of the TLS layer's tests: a started core whose log lines are captured, a look into the
 * system OpenSSL the module loaded, and the default cipher list as OpenSSL 3 keeps it. */
#ifndef TESTS_SSL_TEST_UTIL_H
#define TESTS_SSL_TEST_UTIL_H

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LogModule.h"
#include "SSLTrans.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace ssl_test {

/* Starts the core for its scope (tag 10 on) and keeps every line of the core log. */
class CoreLog {
public:
    CoreLog()
    {
        m_bStarted = CoreBase_Init();
        CoreBase_AddLogTag(SSL_TRANS_LOG_TAG);
        LogModule_RegisterLogCallBack(Marlo::CCoreGlobalCtrlBase::GetLogService(), ENUM_LOG_LEVEL_INF, OnLine, this);
    }
    ~CoreLog()
    {
        LogModule_RegisterLogCallBack(Marlo::CCoreGlobalCtrlBase::GetLogService(), 0, nullptr, nullptr);
        if (m_bStarted) {
            CoreBase_Fini();
        }
    }
    CoreLog(const CoreLog&) = delete;
    CoreLog& operator=(const CoreLog&) = delete;

    BOOL Started() const { return m_bStarted; }
    std::vector<std::string> Lines()
    {
        Flush();
        std::lock_guard<std::mutex> guard(m_mtx);
        return m_vecLines;
    }
    /* Lines that contain strPart. */
    int Count(const std::string& strPart)
    {
        std::vector<std::string> vec = Lines();
        return (int)std::count_if(vec.begin(), vec.end(),
                                  [&](const std::string& s) { return s.find(strPart) != std::string::npos; });
    }
    /* Lines that contain strPart, joined for failure messages. */
    std::string Dump(const std::string& strPart)
    {
        std::string strOut;
        for (const auto& s : Lines()) {
            if (s.find(strPart) != std::string::npos) {
                strOut += s + "\n";
            }
        }
        return strOut;
    }
    void Clear()
    {
        Flush();
        std::lock_guard<std::mutex> guard(m_mtx);
        m_vecLines.clear();
    }

private:
    /* The log's writer hands out what it has queued when it stops (the next line starts it again). */
    static void Flush()
    {
        Marlo::CLogService* pLog = Marlo::CCoreGlobalCtrlBase::GetLogService();
        if (pLog != nullptr) {
            pLog->StopWriteThread();
        }
    }
    static void OnLine(INTER_LOG_CB_INFO* pInfo, void* pUser)
    {
        auto* pSelf = static_cast<CoreLog*>(pUser);
        std::lock_guard<std::mutex> guard(pSelf->m_mtx);
        pSelf->m_vecLines.emplace_back(pInfo->pLogText, pInfo->dwLogLen);
    }

    BOOL m_bStarted = FALSE;
    std::mutex m_mtx;
    std::vector<std::string> m_vecLines;
};

/* Functions of the loaded system OpenSSL the tests use to look at what the library built (the module
 * itself reaches OpenSSL only through its table). Usable once the library is loaded. */
struct SystemSSL {
    static constexpr int LIB_SSL = 0;
    static constexpr int LIB_CRYPTO = 1;

    /* The library's symbol, null while it is not loaded. */
    template <class FN>
    static FN Sym(int iLib, const char* szName)
    {
        void* h = dlopen(iLib == LIB_SSL ? "libssl.so.3" : "libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
        if (h == nullptr) {
            return nullptr;
        }
        void* p = dlsym(h, szName);
        dlclose(h); // still loaded by the module
        return reinterpret_cast<FN>(p);
    }
    /* The method function of that name called, as OpenSSL answers it. */
    const SSL_METHOD* Method(const char* szName) const
    {
        auto fn = Sym<const SSL_METHOD* (*)(void)>(LIB_SSL, szName);
        return fn != nullptr ? fn() : nullptr;
    }
    const SSL_METHOD* MethodOf(const SSL_CTX* pCtx) const
    {
        auto fn = Sym<const SSL_METHOD* (*)(const SSL_CTX*)>(LIB_SSL, "SSL_CTX_get_ssl_method");
        return fn != nullptr && pCtx != nullptr ? fn(pCtx) : nullptr;
    }
    /* The cipher names of a context in its order; TLS 1.3 suites (fixed by the library) apart. */
    std::vector<std::string> Ciphers(const SSL_CTX* pCtx, bool bTls13) const
    {
        std::vector<std::string> vec;
        auto fnGet = Sym<STACK_OF(SSL_CIPHER) * (*)(const SSL_CTX*)>(LIB_SSL, "SSL_CTX_get_ciphers");
        auto fnNum = Sym<int (*)(const OPENSSL_STACK*)>(LIB_CRYPTO, "OPENSSL_sk_num");
        auto fnValue = Sym<void* (*)(const OPENSSL_STACK*, int)>(LIB_CRYPTO, "OPENSSL_sk_value");
        auto fnName = Sym<const char* (*)(const SSL_CIPHER*)>(LIB_SSL, "SSL_CIPHER_get_name");
        auto fnVersion = Sym<const char* (*)(const SSL_CIPHER*)>(LIB_SSL, "SSL_CIPHER_get_version");
        if (fnGet == nullptr || fnNum == nullptr || fnValue == nullptr || fnName == nullptr || fnVersion == nullptr ||
            pCtx == nullptr) {
            ADD_FAILURE() << "the system OpenSSL is not loaded";
            return vec;
        }
        const OPENSSL_STACK* pStack = reinterpret_cast<const OPENSSL_STACK*>(fnGet(pCtx));
        for (int i = 0; pStack != nullptr && i < fnNum(pStack); ++i) {
            const SSL_CIPHER* pCipher = static_cast<const SSL_CIPHER*>(fnValue(pStack, i));
            if ((std::string(fnVersion(pCipher)) == "TLSv1.3") == bTls13) {
                vec.push_back(fnName(pCipher));
            }
        }
        return vec;
    }
    uint64_t CtxOptions(const SSL_CTX* pCtx) const
    {
        auto fn = Sym<uint64_t (*)(const SSL_CTX*)>(LIB_SSL, "SSL_CTX_get_options");
        return fn != nullptr ? fn(pCtx) : 0;
    }
    uint64_t Options(const SSL* pSSL) const
    {
        auto fn = Sym<uint64_t (*)(const SSL*)>(LIB_SSL, "SSL_get_options");
        return fn != nullptr ? fn(pSSL) : 0;
    }
};

/* The core's default list split at its colons. */
inline std::vector<std::string> SplitList(const std::string& strList)
{
    std::vector<std::string> vec;
    size_t uStart = 0;
    while (uStart <= strList.size()) {
        size_t uEnd = strList.find(':', uStart);
        if (uEnd == std::string::npos) uEnd = strList.size();
        vec.push_back(strList.substr(uStart, uEnd - uStart));
        uStart = uEnd + 1;
    }
    return vec;
}

/* The suites of the core's default list that OpenSSL 3 no longer has (static DH and ECDH). */
inline const std::vector<std::string>& CiphersLackedByOpenSSL3()
{
    static const std::vector<std::string> s_vec = {
        "DH-DSS-AES128-GCM-SHA256",   "DH-DSS-AES256-GCM-SHA384",     "DH-RSA-AES128-GCM-SHA256",
        "DH-RSA-AES256-GCM-SHA384",   "ECDH-ECDSA-AES128-GCM-SHA256", "ECDH-ECDSA-AES256-GCM-SHA384",
        "ECDH-RSA-AES128-GCM-SHA256", "ECDH-RSA-AES256-GCM-SHA384",
    };
    return s_vec;
}

/* The default list less what OpenSSL 3 lacks, in the list's order. */
inline std::vector<std::string> ExpectedServerCiphers()
{
    std::vector<std::string> vec;
    for (const auto& str : SplitList(Marlo::CCoreGlobalCtrlBase::GetCipherList())) {
        const auto& lacked = CiphersLackedByOpenSSL3();
        if (std::find(lacked.begin(), lacked.end(), str) == lacked.end()) {
            vec.push_back(str);
        }
    }
    return vec;
}

} // namespace ssl_test

#endif

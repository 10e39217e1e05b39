/* What TLS tests share: throw-away certificates made with the openssl tool at test time (a CA, a
 * server certificate for localhost and 127.0.0.1, a client certificate, and a second CA with its own
 * server certificate), and openssl or python peers run as child processes on 127.0.0.1. */
#ifndef TESTS_SUPPORT_TLS_TEST_UTIL_H
#define TESTS_SUPPORT_TLS_TEST_UTIL_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tls_test {

inline std::string Shell(const std::string& strCmd)
{
    std::string strOut;
    FILE* pPipe = popen(strCmd.c_str(), "r");
    if (pPipe == nullptr) {
        return strOut;
    }
    char szBuf[4096];
    size_t uRead = 0;
    while ((uRead = fread(szBuf, 1, sizeof(szBuf), pPipe)) > 0) {
        strOut.append(szBuf, uRead);
    }
    pclose(pPipe);
    return strOut;
}

/* A folder of P-256 certificates, removed with the object. Names: ca.pem, server.pem/server.key
 * (CN localhost, SAN localhost and 127.0.0.1, signed by ca), client.pem/client.key (signed by ca),
 * ca2.pem and server2.pem/server2.key (a second, unrelated chain). */
class CertDir {
public:
    CertDir()
    {
        char szTemplate[] = "/tmp/zepa_tlsXXXXXX";
        if (mkdtemp(szTemplate) == nullptr) {
            return;
        }
        m_strDir = szTemplate;
        const std::string d = m_strDir;
        std::string strCmd = "exec 2>/dev/null; cd '" + d +
                             "' && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && " + Key("ca") +
                             " && " + SelfSigned("ca", "Zepa Test CA") + " && " + Key("ca2") + " && " +
                             SelfSigned("ca2", "Zepa Other CA") + " && " + Key("server") + " && " +
                             Signed("server", "localhost", "ca", true) + " && " + Key("client") + " && " +
                             Signed("client", "device-1", "ca", false) + " && " + Key("server2") + " && " +
                             Signed("server2", "localhost", "ca2", true) + " && echo MADE";
        m_bOk = Shell(strCmd + " 2>/dev/null").find("MADE") != std::string::npos;
    }
    ~CertDir()
    {
        if (!m_strDir.empty()) {
            Shell("rm -rf '" + m_strDir + "'");
        }
    }
    CertDir(const CertDir&) = delete;
    CertDir& operator=(const CertDir&) = delete;

    bool Ok() const { return m_bOk; }
    const std::string& Dir() const { return m_strDir; }
    std::string Path(const std::string& strName) const { return m_strDir + "/" + strName; }

private:
    static std::string Key(const std::string& strName)
    {
        return "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + strName + ".key";
    }
    static std::string SelfSigned(const std::string& strName, const std::string& strCN)
    {
        return "openssl req -x509 -new -key " + strName + ".key -subj '/CN=" + strCN + "' -days 2 -out " + strName +
               ".pem";
    }
    static std::string Signed(const std::string& strName, const std::string& strCN, const std::string& strCA, bool bSan)
    {
        return "openssl req -new -key " + strName + ".key -subj '/CN=" + strCN + "' -out " + strName +
               ".csr && openssl x509 -req -in " + strName + ".csr -CA " + strCA + ".pem -CAkey " + strCA +
               ".key -CAcreateserial -days 2 -out " + strName + ".pem" + (bSan ? " -extfile san.ext" : "");
    }

    std::string m_strDir;
    bool m_bOk = false;
};

/* A child process whose output goes to a file; stopped (SIGTERM, then SIGKILL) with the object. */
class Child {
public:
    Child() = default;
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /* Runs strCmd with /bin/sh, output (stdout and stderr) into strLog. */
    bool Start(const std::string& strCmd, const std::string& strLog)
    {
        m_strLog = strLog;
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            FILE* pOut = freopen(strLog.c_str(), "w", stdout);
            (void)pOut;
            dup2(1, 2);
            execl("/bin/sh", "sh", "-c", strCmd.c_str(), (char*)nullptr);
            _exit(127);
        }
        return m_pid > 0;
    }
    /* Whether the log holds strText, waiting for it up to iMs. */
    bool WaitLog(const std::string& strText, int iMs = 10000) const
    {
        for (int i = 0; i < iMs / 10; ++i) {
            if (Log().find(strText) != std::string::npos) {
                return true;
            }
            usleep(10000);
        }
        return Log().find(strText) != std::string::npos;
    }
    std::string Log() const { return Shell("cat '" + m_strLog + "' 2>/dev/null"); }
    /* Waits for the child to end by itself: its exit status, -1 when it had to be killed. */
    int Join(int iMs = 20000)
    {
        for (int i = 0; m_pid > 0 && i < iMs / 10; ++i) {
            int iStatus = 0;
            if (waitpid(m_pid, &iStatus, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
            }
            usleep(10000);
        }
        Stop();
        return -1;
    }
    void Stop()
    {
        if (m_pid <= 0) {
            return;
        }
        kill(-m_pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            usleep(10000);
        }
        kill(-m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    std::string m_strLog;
};

#ifdef ZEPA_SOURCE_DIR
/* The python TLS peer's command line (Debian's interpreter, bounded in time). */
inline std::string PyTls(const std::string& strArgs)
{
    return "timeout 30 /usr/bin/python3 " ZEPA_SOURCE_DIR "/tests/peers/tls_peer.py " + strArgs;
}
#endif

} // namespace tls_test

#endif

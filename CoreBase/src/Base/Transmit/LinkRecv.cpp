/* The timed receive loop shared by the client links and the TCP server link. */
#include "LinkBase.h"

#include "ComInterfaceCoreBase.h"
#include "LinkLog.h"

#include <limits.h>

namespace Marlo {

namespace {

// Narrows an unsigned count to the int that the wait and receive calls take. Values above INT_MAX
// are capped, so 0xFFFFFFFF becomes 2147483647 instead of a negative number.
int ToWaitMs(DWORD dwMs)
{
    return dwMs > (DWORD)INT_MAX ? INT_MAX : (int)dwMs;
}

} // namespace

// Waits once for the socket to become readable and reports twice: the return value is the raw
// select result, *pdwCode the error code the receive loop acts on. A null pdwTimeValue polls
// without waiting.
int DoSelectWin(VDL_SOCKET* pSocket, VDL_FD_SET* pReadSet, DWORD* pdwTimeValue, DWORD* pdwCode)
{
    VDL_FD_SET struLocalSet;
    VDL_FD_SET* pSet = pReadSet != nullptr ? pReadSet : &struLocalSet;
    VDL_SOCKET sock = pSocket != nullptr ? *pSocket : VDL_INVALID_SOCKET;
    int iWaitMs = pdwTimeValue != nullptr ? ToWaitMs(*pdwTimeValue) : 0;
    VDL_FdZero(pSet);
    int iRet = -1;
    // If the socket cannot be put in the set, iRet stays -1 and the error branch below runs
    // without any select.
    if (VDL_FdSet(sock, pSet) == VDL_OK) {
        iRet = VDL_Select(pSet, nullptr, iWaitMs);
    }
    DWORD dwCode;
    if (iRet > 0 && VDL_FdIsSet(sock, pSet)) {
        dwCode = NET_LUM_NOERROR;
    } else if (iRet == 0) {
        dwCode = NET_LUM_NETWORK_RECV_TIMEOUT;
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "DoSelectWin, VDL_Select Failed, iRet[%d], socket[%d], syserror[%d]",
                          iRet, sock, CoreBase_GetSysLastError());
        dwCode = NET_LUM_NETWORK_RECV_ERROR;
    }
    if (pdwCode != nullptr) {
        *pdwCode = dwCode;
    }
    return iRet;
}

// Reads until dwWantLen bytes are in, or until the first data when bReturnOnData is set, or until
// dwTimeOut has passed. *piRecvLen is updated after each read, so a timeout or a close still
// reports the bytes already stored in pBuf.
DWORD DoRecvForRealRecv(VDL_SOCKET* pSocket, char* pBuf, DWORD dwWantLen, int* piRecvLen, DWORD dwTimeOut,
                        VDL_FD_SET* pReadSet, DWORD* pdwTimeValue, const BOOL* pbCloseSocket, CLinkBase* pLink,
                        BOOL bReturnOnData, int iReadMode, BOOL bSelect)
{
    DWORD dwReceived = 0;
    if (piRecvLen != nullptr) {
        *piRecvLen = 0;
    }
    UINT64 qwStart = VDL_GetTimeTick();
    DWORD dwTimeValue = dwTimeOut;
    DWORD* pdwWait = pdwTimeValue != nullptr ? pdwTimeValue : &dwTimeValue;
    *pdwWait = dwTimeOut;
    BOOL bTlsMode = iReadMode == INTER_RECV_MODE_TLS;
    if (pSocket != nullptr && *pSocket != VDL_INVALID_SOCKET) {
        // Non-blocking mode keeps a read that finds nothing from holding the thread past the
        // timeout, which matters most when the select is skipped.
        VDL_SetNonBlock(*pSocket, 1);
    }
    for (;;) {
        if (pSocket == nullptr || *pSocket == VDL_INVALID_SOCKET || pBuf == nullptr) {
            return NET_LUM_NETWORK_RECV_ERROR;
        }
        // A TLS session can hold plaintext already taken off the socket. Selecting then would wait
        // for bytes that have arrived, so the link can turn the wait off for the next pass.
        if (bSelect) {
            DWORD dwCode = NET_LUM_NOERROR;
            DoSelectWin(pSocket, pReadSet, pdwWait, &dwCode);
            if (dwCode != NET_LUM_NOERROR) {
                return dwCode;
            }
        }
        DWORD dwLeft = dwWantLen - dwReceived;
        int iRead;
        if (bTlsMode) {
            BOOL bLinkSelect = bSelect;
            iRead = pLink != nullptr ? pLink->ReadThroughSSL(pBuf + dwReceived, dwLeft, &bLinkSelect) : -1;
            bSelect = bLinkSelect;
            if (iRead == -1) {
                CoreBase_SetLastError(NET_LUM_NETWORK_RECV_ERROR);
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "DoRecvForRealRecv, SSLTrans_read Failed, nBytesWanted[%d]",
                                  (int)dwLeft);
            }
        } else if (pLink != nullptr) {
            iRead = pLink->RecvRaw(pSocket, pBuf + dwReceived, dwLeft);
        } else {
            iRead = VDL_Recv(*pSocket, pBuf + dwReceived, ToWaitMs(dwLeft));
        }
        int iSysError = VDL_GetSystemLastError();
        if (iRead < 0) {
            if (iSysError != VDL_EWOULDBLOCK) {
                return NET_LUM_NETWORK_RECV_ERROR;
            }
            iRead = 0;
        } else if (iRead == 0) {
            // On a plain socket a zero read means the peer has closed. In TLS mode it may also
            // mean that no full record is there yet, which the would-block error tells apart.
            if (!bTlsMode || iSysError != VDL_EWOULDBLOCK) {
                return NET_LUM_SOCKETCLOSE_ERROR;
            }
        }
        dwReceived += (DWORD)iRead;
        if (piRecvLen != nullptr) {
            *piRecvLen = (int)dwReceived;
        }
        if (dwReceived >= dwWantLen) {
            CoreBase_SetLastError(NET_LUM_NOERROR);
            return NET_LUM_NOERROR;
        }
        // In plain mode a read that would block also ends here, with success and possibly a count
        // of 0. In TLS mode a pass that produced no plaintext, such as a handshake message, goes
        // round again.
        if (bReturnOnData && !(bTlsMode && dwReceived == 0)) {
            CoreBase_SetLastError(NET_LUM_NOERROR);
            return NET_LUM_NOERROR;
        }
        DWORD dwUsed = (DWORD)(VDL_GetTimeTick() - qwStart);
        if (dwUsed >= dwTimeOut) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "DoRecvForRealRecv, Recv Timeout, pThis[0x%X], Socket[%d], dwUsedTime[%d], dwTimeOut[%d], "
                "bCloseSocket[%d]",
                LINK_PTR(pLink), *pSocket, (int)dwUsed, (int)dwTimeOut, pbCloseSocket != nullptr ? *pbCloseSocket : 0);
            return NET_LUM_NETWORK_RECV_TIMEOUT;
        }
    }
}

} // namespace Marlo

/* The listen-server table written to the log file: each listener's address and when it started. */
#include "PubServerPrint.h"

#include "BaseServer.h"
#include "ComInterfaceCoreBase.h"

// Writes a count line and then one log line per listening server, taking the members one index at
// a time. Each index is read-locked, copied into local buffers, printed and unlocked before the
// next.
void PUB_PrintServerManager(NETTirel::CBaseServerManager* pManager, BOOL bPrint)
{
    if (!bPrint || pManager == nullptr) {
        return;
    }
    CoreBase_WriteRawLog("ServerManager: ServerCount[%d]", (int)pManager->GetCurrNum());
    const int iTotal = (int)pManager->GetTotalNum();
    for (int i = 0; i < iTotal; ++i) {
        // An index that can't be locked is skipped, and the continue also skips the unlock, which
        // must pair with a successful lock.
        if (!pManager->ReadLockMember(i)) {
            continue;
        }
        /* only this member's read lock is held while it is printed */
        NETTirel::CBaseServer* pServer = dynamic_cast<NETTirel::CBaseServer*>(pManager->GetMember(i));
        if (pServer != nullptr) {
            INTER_SMS_SERVER_ADDR struAddr;
            pServer->GetServerAddr(&struAddr);
            // Guarantees a terminator before szIP is printed with %s.
            struAddr.szIP[sizeof(struAddr.szIP) - 1] = '\0';
            char szStartTime[INTER_SMS_START_TIME_LEN] = {0};
            pServer->GetStartTime(szStartTime);
            if (struAddr.dwLinkType == 0) {
                CoreBase_WriteRawLog("ServerManager: iListenHandle[%d], TCP, Addr[%s:%d], StartTime[%s]", i,
                                     struAddr.szIP, struAddr.wPort, szStartTime);
            } else if (struAddr.dwLinkType == 1) {
                CoreBase_WriteRawLog("ServerManager: iListenHandle[%d], UDP, Addr[%s:%d], StartTime[%s]", i,
                                     struAddr.szIP, struAddr.wPort, szStartTime);
            } else {
                CoreBase_WriteRawLog("ServerManager: iListenHandle[%d], Type[%d], Addr[%s:%d], StartTime[%s]", i,
                                     (int)struAddr.dwLinkType, struAddr.szIP, struAddr.wPort, szStartTime);
            }
        }
        // Stands outside the cast check so that a member of another type is unlocked too.
        pManager->ReadUnlockMember(i);
    }
}

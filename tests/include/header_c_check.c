/* Built as C99 and C11 with -Wpedantic -Werror: the header is usable from C, the shared type block
 * lets the runtime's header follow it, and a host's callbacks and export pointers have the types the
 * library calls and exports (a mismatch is an incompatible-pointer error). Compiled, never linked. */
#include "QXZEPASMS.h"
#include "VDL_Types.h"

#include <string.h>

/* The runtime's own names come from the shared block even when this header came first. */
ZEPA_SMS_STATIC_ASSERT(VDL_AF_INET6 == 23, "address family of the records");
/* A plain long is 8 bytes on 64-bit Linux, so a LONG mapped straight onto it would stop the build
   here. */
ZEPA_SMS_STATIC_ASSERT(sizeof(LONG) == 4 && sizeof(QWORD) == 8, "widths of the shared block");

static BOOL OnNewLink(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser)
{
    ZEPA_SMS_NEW_LINK_IN* pAnswer = (ZEPA_SMS_NEW_LINK_IN*)pIn;
    (void)iHandle;
    (void)pOut;
    /* Hands the listener's user pointer on to the session, so later data callbacks receive the
       same pointer. */
    pAnswer->pUser = pUser;
    return TRUE;
}

static int OnStreamData(LONG iHandle, void* pStreamData, void* pUser)
{
    const ZEPA_SMS_STREAM_DATA* pData = (const ZEPA_SMS_STREAM_DATA*)pStreamData;
    (void)iHandle;
    (void)pUser;
    /* Yields 0 for the end record and 1 for any other type. */
    return pData->byDataType != ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END;
}

static void OnException(ZEPA_SMS_EXCEPTION_INFO* pInfo, void* pUser)
{
    (void)pInfo;
    (void)pUser;
}

static void OnLog(ZEPA_SMS_LOG_INFO* pLogInfo, void* pUser)
{
    (void)pLogInfo;
    (void)pUser;
}

static BOOL OnLegacyNewLink(LONG iHandle, void* pNewLinkInfo, void* pUser)
{
    (void)iHandle;
    (void)pNewLinkInfo;
    (void)pUser;
    return TRUE;
}

static int OnLegacyData(LONG iHandle, void* pStreamData, void* pUserData)
{
    (void)iHandle;
    (void)pStreamData;
    (void)pUserData;
    return 0;
}

static void OnLegacyMessage(DWORD dwType, LONG iUserID, LONG lHandle, void* pUser)
{
    (void)dwType;
    (void)iUserID;
    (void)lHandle;
    (void)pUser;
}

/* The separate prototype satisfies -Wmissing-prototypes where it is enabled. External linkage
   keeps the function, and the static callbacks it refers to, from being reported as unused. */
void PublicHeaderCheckHostUse(void);
void PublicHeaderCheckHostUse(void)
{
    ZEPA_SMS_LISTEN_PARAM struListen;
    ZEPA_SMS_VOICE_LISTEN_PARAM struVoiceListen;
    ZEPA_SMS_MULTI_NEW_LINK_IN struMultiIn;
    ZEPA_SMS_EXCEPTION_PARAM struException;
    ZEPA_SMS_LOG_CALLBACK_PARAM struLog;
    NET_TIRCAST_LISTEN_PARAM struLegacyListen;
    NET_TIRCAST_DATA_CB_PARAM struLegacyData;
    NET_TIRCAST_VOICE_TALK_NEW_LINK struVoiceTalk;

    /* Zeroing whole records leaves the fields not assigned below at zero instead of stack
       contents. */
    memset(&struListen, 0, sizeof(struListen));
    memset(&struVoiceListen, 0, sizeof(struVoiceListen));
    memset(&struMultiIn, 0, sizeof(struMultiIn));
    memset(&struException, 0, sizeof(struException));
    memset(&struLog, 0, sizeof(struLog));
    memset(&struLegacyListen, 0, sizeof(struLegacyListen));
    memset(&struLegacyData, 0, sizeof(struLegacyData));
    memset(&struVoiceTalk, 0, sizeof(struVoiceTalk));

    /* Each assignment is itself a check: C accepts a function pointer without a cast only if
       return and parameter types are compatible, so a changed callback type in the header breaks
       the build on the matching line. */
    struListen.fnNewLinkCB = OnNewLink;
    struVoiceListen.fnNewLinkCB = OnNewLink;
    struMultiIn.fnDataCB = OnStreamData;
    struException.byMode = ENUM_ZEPA_SMS_EXCEPTION_CB_MODE_EXCEPTION_CB;
    struException.fnCB = OnException;
    struLog.fnLogCB = OnLog;
    struLegacyListen.fnNewLinkCB = OnLegacyNewLink;
    struLegacyData.fnDataCB = OnLegacyData;
    struVoiceTalk.fnVoiceTalkDataCB = OnLegacyData;

    {
        /* The pointer types are written out by hand rather than taken from the header. Deriving
           them would make them follow a changed export and hide the mismatch. */
        BOOL (*pfnInit)(void) = ZEPA_SMS_Init;
        DWORD (*pfnVersion)(void) = ZEPA_SMS_GetBuildVersion;
        BOOL (*pfnLogToFile)(DWORD, const char*, BOOL) = ZEPA_SMS_SetLogToFile;
        BOOL (*pfnCfg)(DWORD, void*) = ZEPA_SMS_SetSDKLocalCfg;
        LONG (*pfnListen)(ZEPA_SMS_LISTEN_PARAM*) = ZEPA_SMS_StartListen;
        LONG (*pfnVoiceListen)(ZEPA_SMS_VOICE_LISTEN_PARAM*) = ZEPA_SMS_StartListenVoice;
        BOOL (*pfnStop)(LONG) = ZEPA_SMS_StopStreaming;
        LONG (*pfnSend)(LONG, ZEPA_SMS_VOICE_DATA*) = ZEPA_SMS_SendVoiceData;
        BOOL (*pfnException)(DWORD, void*, NET_TIRCAST_EXCEPTION_CB, void*) = NET_TIRCAST_SetExceptionCallBack;
        LONG (*pfnLegacyListen)(NET_TIRCAST_LISTEN_PARAM*) = NET_TIRCAST_StartListenVoiceTalk;
        BOOL (*pfnLegacyCB)(LONG, NET_TIRCAST_DATA_CB_PARAM*) = NET_TIRCAST_SetStandardPreviewDataCB;
        LONG (*pfnLegacySend)(LONG, NET_TIRCAST_VOICE_TALK_DATA*) = NET_TIRCAST_SendVoiceTalkData;

        /* The calls chain with &&, so a failing step skips the rest. The two configuration records
           travel as void*, which means the compiler checks their callback fields above but not
           that a record fits its command. */
        if (pfnInit() && pfnVersion() != 0 && pfnLogToFile(3, "./sdklog/", TRUE) &&
            pfnCfg(ENUM_ZEPA_SMS_EXCEPTION_MODE, &struException) && pfnCfg(ENUM_ZEPA_SMS_LOG_CALLBACK, &struLog)) {
            /* The handles are kept by kind because the later calls take them as plain LONG: the
               type system cannot tell a listener handle from a voice or legacy one. */
            LONG iListen = pfnListen(&struListen);
            LONG iVoice = pfnVoiceListen(&struVoiceListen);
            LONG iLegacy = pfnLegacyListen(&struLegacyListen);
            (void)pfnException(0, NULL, OnLegacyMessage, NULL);
            (void)pfnLegacyCB(iLegacy, &struLegacyData);
            (void)pfnSend(iVoice, NULL);
            (void)pfnLegacySend(iLegacy, NULL);
            (void)pfnStop(iListen);
        }
    }
}

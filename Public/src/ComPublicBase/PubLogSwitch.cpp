/*
 * Reads an optional XML file that overrides the log settings and may also switch the performance
 * monitor. The check parses the file into a PUB_LOG_SWITCH_INFO, and the apply step hands that
 * structure to the core log and the monitor. Log tags are the exception: they go to the core log
 * during the parse. The elements are looked up with one moving cursor, so the order of the lookups
 * is part of the file format. A bad log section refuses the whole file, while a bad monitor
 * section just leaves the monitor untouched.
 */
#include "PubLogSwitch.h"

#include "ComInterfaceCoreBase.h"
#include "LogFileInterface.h"
#include "LogModule.h"
#include "PerformanceBase.h"
#include "XmlBase.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

using Marlo::CXmlBase;

namespace {

/* Characters of an element's text that are read (tags and the directory excepted). */
const size_t SWITCH_TEXT_LEN = 31;

// For the file size {2, 2, 2, 10}, 1 becomes 2, 7 stays 7 and 99 becomes 10. iLowTo differs from
// iLow for the compression trigger {50, 0, 50, 50}, where 0 or a negative number means the full
// 50.
struct SWITCH_BOUNDS {
    int iDefault;
    int iLow; /* values up to iLow become iLowTo */
    int iLowTo;
    int iHigh; /* values above iHigh become iHigh */
};
const SWITCH_BOUNDS FILE_SIZE_BOUNDS = {2, 2, 2, 10};
const SWITCH_BOUNDS RESERVED_BOUNDS = {10, 10, 10, 50};
const SWITCH_BOUNDS COMPRESS_BOUNDS = {50, 0, 50, 50};
/* Of the compression trigger, 1 to 10 become 10. */
const int COMPRESS_LEAST = 10;

/* Tags that stand for a group of tags. */
const int TAG_GROUP_1002 = 1002;
const int TAG_GROUP_1007 = 1007;

/* A decimal integer as the C library reads one: leading blanks and a sign, up to the first other
 * character, 0 without digits; held inside the int range. */
int ToNumber(const char* szText)
{
    if (szText == nullptr) {
        return 0;
    }
    const long lValue = strtol(szText, nullptr, 10);
    if (lValue > INT_MAX) {
        return INT_MAX;
    }
    if (lValue < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(lValue);
}

/* Finds szName from the cursor on and copies the first 31 characters of its text. */
BOOL FindText(CXmlBase& xml, const char* szName, char (&szText)[SWITCH_TEXT_LEN + 1])
{
    if (!xml.FindElement(szName)) {
        return FALSE;
    }
    const char* szValue = xml.GetElementText();
    strncpy(szText, szValue != nullptr ? szValue : "", SWITCH_TEXT_LEN);
    // strncpy writes no terminator when the text has 31 characters or more, so it is set here.
    szText[SWITCH_TEXT_LEN] = '\0';
    return TRUE;
}

// A missing element gives iDefault, while a text without digits counts as 0 and so becomes iLowTo.
// The bounds in use keep the result between 1 and 50, so the cast to WORD loses nothing.
WORD ReadBounded(CXmlBase& xml, const char* szName, const SWITCH_BOUNDS& stBounds)
{
    char szText[SWITCH_TEXT_LEN + 1];
    int iValue = FindText(xml, szName, szText) ? ToNumber(szText) : stBounds.iDefault;
    if (iValue <= stBounds.iLow) {
        iValue = stBounds.iLowTo;
    } else if (iValue > stBounds.iHigh) {
        iValue = stBounds.iHigh;
    }
    return static_cast<WORD>(iValue);
}

/* 1 true, 0 false, -1 neither. */
int ParseBool(const char* szText)
{
    if (strcasecmp(szText, "true") == 0) {
        return 1;
    }
    return strcasecmp(szText, "false") == 0 ? 0 : -1;
}

// A group tag is replaced by its members and is not added itself: 1007 adds 1008, 1009 and 1010.
void EnableTag(int iTag)
{
    if (iTag == TAG_GROUP_1002) {
        CoreBase_AddLogTag(1005);
    } else if (iTag == TAG_GROUP_1007) {
        CoreBase_AddLogTag(1008);
        CoreBase_AddLogTag(1009);
        CoreBase_AddLogTag(1010);
    } else {
        CoreBase_AddLogTag(iTag);
    }
}

/* The log section's elements, in the order they are looked for; the cursor is on its first child. */
BOOL ReadLogSection(CXmlBase& xml, const char* szPath, PUB_LOG_SWITCH_INFO* pInfo)
{
    char szText[SWITCH_TEXT_LEN + 1];
    if (!FindText(xml, "logLevel", szText)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s No logLevel", szPath);
        return FALSE;
    }
    const int iLevel = ToNumber(szText);
    if (iLevel < ENUM_LOG_LEVEL_ERR || iLevel > ENUM_LOG_LEVEL_INF) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s Invalid logLevel[%d]", szPath, iLevel);
        return FALSE;
    }
    pInfo->iLogLevel = iLevel;

    // The element must be present but may be empty, which selects the default directory. Its text
    // is read directly because FindText would cut a path after 31 characters.
    if (!xml.FindElement("logDirectory")) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s No logDirectory", szPath);
        return FALSE;
    }
    const char* szDir = xml.GetElementText();
    if (szDir == nullptr || szDir[0] == '\0') {
        LogModule_GetDefaultLogDir(pInfo->szLogDir, sizeof(pInfo->szLogDir));
    } else {
        strncpy(pInfo->szLogDir, szDir, sizeof(pInfo->szLogDir) - 1);
        pInfo->szLogDir[sizeof(pInfo->szLogDir) - 1] = '\0';
    }

    // autoDelete decides when it is present, and logOutMode is looked for only without it. Modes 0
    // and 1 turn deletion on and mode 2 turns it off.
    if (FindText(xml, "autoDelete", szText)) {
        const int iAuto = ParseBool(szText);
        if (iAuto < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s Invalid autoDelete[%s]", szPath, szText);
            return FALSE;
        }
        pInfo->bAutoDelete = iAuto;
    } else if (FindText(xml, "logOutMode", szText)) {
        const int iMode = ToNumber(szText);
        if (iMode < 0 || iMode > 2) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s Invalid logOutMode[%s]", szPath, szText);
            return FALSE;
        }
        pInfo->bAutoDelete = iMode != 2 ? TRUE : FALSE;
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s No autoDelete or logOutMode", szPath);
        return FALSE;
    }

    pInfo->wFileSizeMB = ReadBounded(xml, "logFileSize", FILE_SIZE_BOUNDS);
    pInfo->wReservedNum = ReadBounded(xml, "logFileReservedNum", RESERVED_BOUNDS);
    pInfo->wCompressNum = ReadBounded(xml, "logTriggeredCompressionNum", COMPRESS_BOUNDS);
    // Raises what ReadBounded let through below 10: a configured 3 becomes 10, while 0 has already
    // become 50.
    if (pInfo->wCompressNum < COMPRESS_LEAST) {
        pInfo->wCompressNum = COMPRESS_LEAST;
    }

    if (xml.FindElement("logTagList") && xml.IntoElement()) {
        /* From the first logTag on, every element of the list counts, whatever its name. */
        if (xml.FindElement("logTag")) {
            do {
                EnableTag(ToNumber(xml.GetElementText()));
            } while (xml.NextElement());
        }
        // Climbs back to the level of logTagList, so that the caller's single OutOfElement leaves
        // the log section.
        xml.OutOfElement();
    } else {
        // A list that is missing or cannot be entered clears the tags.
        CoreBase_ClearLogTag();
    }
    return TRUE;
}

/* The monitor section, the cursor on the log section; a refused section leaves bMonitorValid 0. */
void ReadMonitorSection(CXmlBase& xml, const char* szSection, const char* szPath, PUB_LOG_SWITCH_INFO* pInfo)
{
    if (!xml.FindElement(szSection)) {
        return;
    }
    char szText[SWITCH_TEXT_LEN + 1];
    if (!xml.IntoElement() || !FindText(xml, "UsePerfmMonitor", szText)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s No UsePerfmMonitor", szPath);
        return;
    }
    const int iUse = ParseBool(szText);
    if (iUse < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s Invalid UsePerfmMonitor[%s]", szPath, szText);
        return;
    }
    if (!FindText(xml, "MonitorInterval", szText)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, %s No MonitorInterval", szPath);
        return;
    }
    // The fields are written only after both elements were found and the switch was valid, so a
    // refused section leaves all three at 0.
    pInfo->bUseMonitor = iUse;
    pInfo->iMonitorInterval = ToNumber(szText);
    pInfo->bMonitorValid = TRUE;
}

} // namespace

BOOL PUB_CheckLogSwitchFile(const char* szLogSection, const char* szMonitorSection, const char* szPath,
                            PUB_LOG_SWITCH_INFO* pInfo)
{
    if (szLogSection == nullptr || szPath == nullptr || pInfo == nullptr) {
        return FALSE;
    }
    // Clears the results of an earlier call. After a later FALSE the structure may be partly
    // filled, so its content counts only when the result is TRUE.
    memset(pInfo, 0, sizeof(*pInfo));
    /* No file is the normal case: nothing is logged for it. */
    VDL_FILE_T hFile = VDL_OpenFile(szPath, VDL_FILE_READ);
    if (hFile == VDL_INVALID_FILE) {
        return FALSE;
    }
    // The extra zero byte keeps the text terminated even when the read fills all
    // PUB_LOG_SWITCH_MAX_SIZE bytes.
    char szText[PUB_LOG_SWITCH_MAX_SIZE + 1] = {0};
    const int iRead = VDL_ReadFile(hFile, szText, PUB_LOG_SWITCH_MAX_SIZE);
    VDL_CloseFile(hFile);
    if (iRead < 0) {
        return FALSE;
    }
    try {
        CXmlBase xml;
        if (xml.ParseText(szText) == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_CheckLogSwitchFile, Parse[%s] Failed", szPath);
            return FALSE;
        }
        if (!xml.FindElement("SdkLocal") || !xml.IntoElement() || !xml.FindElement(szLogSection) ||
            !xml.IntoElement()) {
            return FALSE;
        }
        if (!ReadLogSection(xml, szPath, pInfo)) {
            return FALSE;
        }
        // The cursor has to go back up to the log section, because the monitor section is its
        // sibling. What ReadMonitorSection finds does not change the result; it shows in
        // bMonitorValid.
        if (xml.OutOfElement() && szMonitorSection != nullptr) {
            ReadMonitorSection(xml, szMonitorSection, szPath, pInfo);
        }
    } catch (...) {
        // An exception from the XML reader or the lookups ends here as a plain FALSE and does not
        // reach the caller.
        return FALSE;
    }
    return TRUE;
}

BOOL PUB_ReadLogSwitchFile(PUB_LOG_SWITCH_INFO* pInfo)
{
    return PUB_CheckLogSwitchFile(PUB_LOG_SWITCH_LOG_SECTION, PUB_LOG_SWITCH_MONITOR_SECTION, PUB_LOG_SWITCH_FILE,
                                  pInfo);
}

// Without a file in force the core log gets a FALSE first argument and no settings; otherwise the
// settings go over as one block.
void PUB_ApplyLogSwitchFile(BOOL bInForce, const PUB_LOG_SWITCH_INFO* pInfo)
{
    if (!bInForce || pInfo == nullptr) {
        CoreBase_SetLogParam(FALSE, 0, nullptr, FALSE, TRUE);
        return;
    }
    char szDir[PUB_LOG_SWITCH_DIR_LEN];
    memcpy(szDir, pInfo->szLogDir, sizeof(szDir));
    szDir[sizeof(szDir) - 1] = '\0';
    INTER_LOG_PARAM stParam;
    memset(&stParam, 0, sizeof(stParam));
    stParam.dwLogLevel = static_cast<DWORD>(pInfo->iLogLevel);
    stParam.bAutoDelete = pInfo->bAutoDelete ? 1u : 0u;
    // Points into the local szDir, so the pointer holds only until this function returns.
    stParam.szLogDir = szDir;
    stParam.wReservedNum = pInfo->wReservedNum;
    stParam.wCompressNum = pInfo->wCompressNum;
    stParam.wFileSizeMB = pInfo->wFileSizeMB;
    CoreBase_SetLogParamV2(TRUE, &stParam, TRUE);
    if (pInfo->bMonitorValid) {
        /* An interval the monitor does not take is refused there. */
        Interim_PerformanceMonitor(pInfo->bUseMonitor, static_cast<DWORD>(pInfo->iMonitorInterval));
    }
}

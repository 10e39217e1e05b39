/* Free helpers of the device-access services: protocol version negotiation, the share key, AES-128-CBC
 * decryption with padding removal, the module's path, address, time and text checks, UUIDs, the
 * default IV, device status texts as error codes and a dump of a listen-server manager. */
#ifndef PUB_ZEPA_HELPERS_H
#define PUB_ZEPA_HELPERS_H

#include "VDL_Types.h"

namespace Marlo {
class CMemberMgrBase;
}

/* A protocol-info record: one describes the device, one the local side. */
typedef struct PUB_PROTOCOL_INFO {
    BYTE byParam1;
    BYTE byParam2;
    BYTE* pVersionList;
    BYTE byVersionNum;
} PUB_PROTOCOL_INFO;

#define PUB_IP_TEXT_LEN 128
typedef struct PUB_IP_ADDR {
    char szIP[PUB_IP_TEXT_LEN];
    WORD wPort;
} PUB_IP_ADDR;

#define PUB_NO_VERSION_CLASS 255
#define PUB_SHARE_KEY_LEN 32
#define PUB_SHARE_KEY_SALT_LEN 16
#define PUB_DEFAULT_IV_TEXT_LEN 8
#define PUB_MAX_DEVICE_ID_LEN 480

BOOL PUB_ProtocolVersionNegotiation(const PUB_PROTOCOL_INFO* pDev, const PUB_PROTOCOL_INFO* pSDK, BYTE* pbyVersion);
BOOL PUB_CheckProtocolInfo(BYTE byClass, const PUB_PROTOCOL_INFO* pSDK);
BYTE PUB_GetProtocolVersionClass(BYTE byVersion);
BOOL PUB_GetMaxCommonVersion(BYTE byClass, const PUB_PROTOCOL_INFO* pDev, const PUB_PROTOCOL_INFO* pSDK,
                             BYTE* pbyVersion);
BOOL PUB_GetSDKProtocolVersionList(PUB_PROTOCOL_INFO* pSDK);

/* The 16 ASCII characters mixed into the share key: every party deriving the same keys uses the same
 * salt. A setting: null or a text that is not 16 printable characters is refused and changes nothing. */
BOOL PUB_SetShareKeySalt(const char* szSalt);
/* Copies the salt in use (16 characters and a terminator) into szOut. */
void PUB_GetShareKeySalt(char szOut[PUB_SHARE_KEY_SALT_LEN + 1]);
BOOL PUB_Generate_Sharekey(const char* szInput, const char* szDeviceID, BYTE* pbyKey);
BOOL PUB_General_AesCbc128DecPadding(const BYTE* pKey, const BYTE* pInput, DWORD dwInputLength, BYTE* pOutput,
                                     DWORD* pdwOutputLength);

BOOL PUB_GetSDKPath(const void* pApiName, char* szSDKPath, DWORD dwSDKPathSize);
int PUB_CheckIP(const char* szIP);
BOOL PUB_CheckIpAddr(const PUB_IP_ADDR* pAddr);
BOOL PUB_CheckIpAddrEx(const PUB_IP_ADDR* pAddr, BOOL bAllowEmpty);
BOOL PUB_IsDomainName(const char* szText);
BOOL PUB_CheckISO8601Time(const char* szTime);
BOOL PUB_CheckDateTime(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond);
int PUB_CheckPKCS7Padding(const BYTE* pData, DWORD dwLen);
BOOL PUB_TakeContinuationBit(BYTE* pbyValue);
BOOL PUB_GenerateUUID(char* szUUID, DWORD dwSize);
void PUB_GetUUID(BYTE pbyUUID[16]);
BOOL PUB_GenerateDefaultIV(BYTE* pbyIV, DWORD dwSize);
BOOL PUB_IsEmptySessionKey(const BYTE* pbyKey);
BOOL PUB_IsAllZero(const BYTE* pData, DWORD dwLen);
const BYTE* PUB_FindMemory(const BYTE* pData, const char* szPattern, DWORD dwLen);
const char* PUB_FindSubString(const char* szText, const char* szPattern, DWORD dwMaxLen);
const BYTE* PUB_GetMiddleString(const BYTE* pBuffer, const char* szStart, const char* szEnd, DWORD dwBufferLen,
                                DWORD* pdwLen);
int PUB_StatusStringToError(const char* szStatus);
int PUB_ResultStringToError(const char* szResult);
void PUB_PrintServerManager(Marlo::CMemberMgrBase* pManager, BOOL bPrint);

#endif

/* Free helpers of the device-access services: protocol version negotiation, the share key and its
 * salt setting, AES-128-CBC decryption with padding removal, the default IV, the module's path,
 * address, time and text checks, UUIDs, and device status texts as error codes. */
#ifndef PUB_ZEPA_HELPERS_H
#define PUB_ZEPA_HELPERS_H

#include "VDL_Types.h"

/* A protocol-info record: one describes the device, one the local side. */
typedef struct PUB_PROTOCOL_INFO {
    BYTE byParam1;
    BYTE byParam2;
    BYTE* pVersionList;
    BYTE byVersionNum;
} PUB_PROTOCOL_INFO;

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

BOOL PUB_CheckISO8601Time(const char* szTime);
BOOL PUB_GenerateDefaultIV(BYTE* pbyIV, DWORD dwSize);

#define PUB_IP_TEXT_LEN 128
typedef struct PUB_IP_ADDR {
    char szIP[PUB_IP_TEXT_LEN];
    WORD wPort;
} PUB_IP_ADDR;

/* The directory (with its final '/') of the loaded module holding pApiName. */
BOOL PUB_GetSDKPath(const void* pApiName, char* szSDKPath, DWORD dwSDKPathSize);
/* 0 not an address, 1 IPv4, 2 IPv6. */
int PUB_CheckIP(const char* szIP);
BOOL PUB_CheckIpAddr(const PUB_IP_ADDR* pAddr);
BOOL PUB_CheckIpAddrEx(const PUB_IP_ADDR* pAddr, BOOL bAllowEmpty);
BOOL PUB_IsDomainName(const char* szText);
BOOL PUB_CheckDateTime(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond);
/* The length without padding, or -1. */
int PUB_CheckPKCS7Padding(const BYTE* pData, DWORD dwLen);
BOOL PUB_TakeContinuationBit(BYTE* pbyValue);
BOOL PUB_GenerateUUID(char* szUUID, DWORD dwSize);
void PUB_GetUUID(BYTE pbyUUID[16]);
BOOL PUB_IsEmptySessionKey(const BYTE* pbyKey);
BOOL PUB_IsAllZero(const BYTE* pData, DWORD dwLen);
const BYTE* PUB_FindMemory(const BYTE* pData, const char* szPattern, DWORD dwLen);
const char* PUB_FindSubString(const char* szText, const char* szPattern, DWORD dwMaxLen);
const BYTE* PUB_GetMiddleString(const BYTE* pBuffer, const char* szStart, const char* szEnd, DWORD dwBufferLen,
                                DWORD* pdwLen);
int PUB_StatusStringToError(const char* szStatus);
int PUB_ResultStringToError(const char* szResult);

#endif

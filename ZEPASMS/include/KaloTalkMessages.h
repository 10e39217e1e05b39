/* The talk-service command protocol of KALO voice talk: the 8-byte '$' voice header, the requests the
 * library sends (talk start with its "tts://" URL and XML media description, keep-alive, stop) and the
 * checks of the device's replies. Messages live on the stack of the call that builds or reads them. */
#ifndef KALO_TALK_MESSAGES_H
#define KALO_TALK_MESSAGES_H

#include "VDL_Types.h"

#include <string>

/* The voice header: start byte, kind, body length, sequence, message key (16-bit fields big-endian). */
#define INTER_SMS_KALO_VOICE_HEADER_LEN 8
/* Frame kinds of the voice header. */
#define KALO_VOICE_CMD_COMMAND 0
#define KALO_VOICE_CMD_LINK 1
#define KALO_VOICE_CMD_AUDIO 2

/* Message keys (TtsMsgKey). */
#define KALO_TALK_KEY_START_REQ 400
#define KALO_TALK_KEY_START_RSP 401
#define KALO_TALK_KEY_STOP_REQ 404
#define KALO_TALK_KEY_STOP_RSP 405
#define KALO_TALK_KEY_KEEPALIVE_REQ 406
#define KALO_TALK_KEY_KEEPALIVE_RSP 407

/* Send buffers (header and body) of the requests, and of one audio frame. */
#define KALO_TALK_KEEPALIVE_BUF_LEN 128
#define KALO_TALK_STOP_BUF_LEN 1024
#define KALO_TALK_START_BUF_LEN 2048
#define KALO_TALK_MAX_AUDIO_LEN 4096
#define KALO_TALK_AUDIO_BUF_LEN (INTER_SMS_KALO_VOICE_HEADER_LEN + KALO_TALK_MAX_AUDIO_LEN)
/* Text buffers of the talk URL and the media description. */
#define KALO_TALK_URL_LEN 512
#define KALO_TALK_MEDIA_INFO_LEN 2048
/* The longest host text taken into the URL and the description. */
#define KALO_TALK_HOST_LEN 127
/* The answered texts that go into the URL. */
#define KALO_TALK_AUTH_SSN_LEN 64
#define KALO_TALK_DEVICE_ID_LEN 12

/* What the library tells the device about itself. */
#define KALO_TALK_CLIENT_INFO "vavodezozoror sdk v2.0.0.1"
#define KALO_TALK_CLIENT_TYPE 19

namespace NETTirel {

/* The URL forms: with the device id, with the talk channel, or with channel 0 (general listens). */
typedef enum ENUM_KALO_TALK_URL_FORM {
    ENUM_KALO_TALK_URL_DEVICE = 0,
    ENUM_KALO_TALK_URL_CHANNEL = 1,
    ENUM_KALO_TALK_URL_CHANNEL0 = 2
} ENUM_KALO_TALK_URL_FORM;

/* What the talk start request is built from. Texts are terminated; null counts as empty. */
typedef struct KALO_TALK_START_INFO {
    ENUM_KALO_TALK_URL_FORM enumForm;
    const char* szHost;
    WORD wPort;
    const char* szDeviceID; /* form DEVICE only */
    WORD wChannel;          /* form CHANNEL only */
    const char* szAuthSsn;
    int iSessionHandle; /* ssn_des and session_id of the description */
} KALO_TALK_START_INFO;

/* The result of a reply check. */
typedef enum ENUM_KALO_TALK_REPLY {
    ENUM_KALO_TALK_REPLY_OK = 0,
    ENUM_KALO_TALK_REPLY_PARSE_FAILED = 1, /* damaged bytes or a required field missing */
    ENUM_KALO_TALK_REPLY_REFUSED = 2,      /* rspcode other than 0 */
    ENUM_KALO_TALK_REPLY_NO_MEDIA_INFO = 3 /* a start reply without a description */
} ENUM_KALO_TALK_REPLY;

/* The steps of reading the encode type from a reply's description. */
typedef enum ENUM_KALO_TALK_MEDIA {
    ENUM_KALO_TALK_MEDIA_OK = 0,
    ENUM_KALO_TALK_MEDIA_PARSE_FAILED = 1,
    ENUM_KALO_TALK_MEDIA_NO_AUDIO = 2,
    ENUM_KALO_TALK_MEDIA_NO_MEDIA_DES = 3,
    ENUM_KALO_TALK_MEDIA_NO_MEDIA = 4,
    ENUM_KALO_TALK_MEDIA_NO_ENCODE = 5
} ENUM_KALO_TALK_MEDIA;

/* Writes the 8-byte voice header at p. */
void KaloTalk_PutHeader(BYTE* p, BYTE byCmd, WORD wLength, WORD wSeq, WORD wKey);

/* The "tts://" URL of the form, the answered texts percent-escaped (everything but letters, digits and
 * "-._~"), so that they cannot add or change parameters. FALSE when it does not fit dwLen. */
BOOL KaloTalk_BuildTalkUrl(const KALO_TALK_START_INFO& struInfo, char* szUrl, DWORD dwLen);
/* The 19-line media description. FALSE when it does not fit dwLen. */
BOOL KaloTalk_BuildMediaInfo(int iSessionHandle, const char* szHost, WORD wPort, char* szXml, DWORD dwLen);

/* The frames of the requests in the caller's buffer: the frame length (header and body), or 0 when
 * the body is larger than the buffer allows (*pdwBodyLen then says how large, nothing is written). */
DWORD KaloTalk_BuildStartFrame(const KALO_TALK_START_INFO& struInfo, WORD wSeq,
                               BYTE (&byFrame)[KALO_TALK_START_BUF_LEN], DWORD* pdwBodyLen);
DWORD KaloTalk_BuildKeepAliveFrame(int iTalkSessionNo, WORD wSeq, BYTE (&byFrame)[KALO_TALK_KEEPALIVE_BUF_LEN],
                                   DWORD* pdwBodyLen);
DWORD KaloTalk_BuildStopFrame(int iTalkSessionNo, WORD wSeq, BYTE (&byFrame)[KALO_TALK_STOP_BUF_LEN],
                              DWORD* pdwBodyLen);

/* The device's replies, read from the frame body only. *piRspCode gets the reply code (0 when absent);
 * a start reply's description goes to *pMediaInfo. */
ENUM_KALO_TALK_REPLY KaloTalk_CheckStartReply(const BYTE* pBody, DWORD dwBodyLen, int* piRspCode,
                                              std::string* pMediaInfo);
ENUM_KALO_TALK_REPLY KaloTalk_CheckKeepAliveReply(const BYTE* pBody, DWORD dwBodyLen, int* piRspCode);
ENUM_KALO_TALK_REPLY KaloTalk_CheckStopReply(const BYTE* pBody, DWORD dwBodyLen, int* piRspCode);

/* The encode attribute of the first media element under audio / media_des of a description. */
ENUM_KALO_TALK_MEDIA KaloTalk_ReadEncodeType(const char* szMediaInfo, BYTE* pbyEncodeType);

} // namespace NETTirel

#endif

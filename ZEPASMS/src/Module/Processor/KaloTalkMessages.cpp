/* The talk-service requests and reply checks of KALO voice talk over the generated lite messages. */
#include "KaloTalkMessages.h"

#include "XmlBase.h"
#include "jx_ttsprotocol.pb.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

namespace tts = tam::jx::ttsprotocol;

/* Bytes of the frame a request body may fill. */
const DWORD KEEPALIVE_BODY_MAX = KALO_TALK_KEEPALIVE_BUF_LEN - INTER_SMS_KALO_VOICE_HEADER_LEN;
const DWORD STOP_BODY_MAX = KALO_TALK_STOP_BUF_LEN - INTER_SMS_KALO_VOICE_HEADER_LEN;
const DWORD START_BODY_MAX = KALO_TALK_START_BUF_LEN - INTER_SMS_KALO_VOICE_HEADER_LEN;

// Takes the session handle twice, then the address and the port, in the order
// KaloTalk_BuildMediaInfo passes them. The arguments are not checked against this text by type, so
// both have to change together.
const char* const MEDIA_INFO_FORMAT =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
    "<session>\r\n"
    "   <session_info ssn_des=\"%d\" session_id=\"%d\"/>\r\n"
    "   <transport_info transport=\"1\" addr_type=\"1\" addr=\"%s\" port=\"%d\"/>\r\n"
    "</session>\r\n"
    "<audio>\r\n"
    "   <media_num>8</media_num>\r\n"
    "   <media_des default_payload=\"1\">\r\n"
    "       <meida payload=\"1\" encode=\"7\" sample=\"1\" bitrate=\"2\" tracks=\"1\"/>\r\n"
    "       <meida payload=\"2\" encode=\"7\" sample=\"1\" bitrate=\"3\" tracks=\"1\"/>\r\n"
    "       <meida payload=\"3\" encode=\"7\" sample=\"1\" bitrate=\"4\" tracks=\"1\"/>\r\n"
    "       <meida payload=\"4\" encode=\"7\" sample=\"1\" bitrate=\"5\" tracks=\"1\"/>\r\n"
    "       <meida payload=\"5\" encode=\"7\" sample=\"2\" bitrate=\"2\" tracks=\"1\"/>\r\n"
    "       <meida payload=\"6\" encode=\"7\" sample=\"2\" bitrate=\"3\" tracks=\"1\"/>\r\n"
    "       <meida payload=\"7\" encode=\"7\" sample=\"2\" bitrate=\"4\" tracks=\"1\"/>\r\n"
    "       <meida payload=\"8\" encode=\"7\" sample=\"2\" bitrate=\"5\" tracks=\"1\"/>\r\n"
    "   </media_des>\r\n"
    "   <qos_policy>\"kdw\"</qos_policy>\r\n"
    "</audio>";

// Lets EscapeUrlText treat a null text as an empty one.
const char* Text(const char* sz)
{
    return sz != nullptr ? sz : "";
}

/* Percent-escapes szIn into szOut (dwLen bytes with the terminator); FALSE when it does not fit. */
BOOL EscapeUrlText(const char* szIn, char* szOut, DWORD dwLen)
{
    static const char s_szHex[] = "0123456789ABCDEF";
    DWORD dwPos = 0;
    // Read as unsigned, so that a byte above 0x7F gives a valid index into the hex digits: 0xE4
    // becomes %E4.
    for (const unsigned char* p = (const unsigned char*)Text(szIn); *p != '\0'; ++p) {
        BOOL bPlain = ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' ||
                       *p == '.' || *p == '_' || *p == '~');
        DWORD dwNeed = bPlain ? 1 : 3;
        // The >= keeps one byte for the terminator: with dwLen 4, one escaped character fills
        // positions 0 to 2 and the zero goes to 3. On FALSE szOut is left without a terminator.
        if (dwPos + dwNeed >= dwLen) {
            return FALSE;
        }
        if (bPlain) {
            szOut[dwPos++] = (char)*p;
        } else {
            szOut[dwPos++] = '%';
            szOut[dwPos++] = s_szHex[*p >> 4];
            szOut[dwPos++] = s_szHex[*p & 0x0F];
        }
    }
    szOut[dwPos] = '\0';
    return TRUE;
}

/* A bounded copy of an answered text that need not be terminated in its field. */
void TakeField(const char* szIn, DWORD dwField, char* szOut)
{
    // The scan stops at the field's end even when no zero was found, so szOut needs dwField + 1
    // bytes. A null input gives an empty text.
    DWORD dwLen = 0;
    while (szIn != nullptr && dwLen < dwField && szIn[dwLen] != '\0') {
        ++dwLen;
    }
    if (dwLen > 0) {
        memcpy(szOut, szIn, dwLen);
    }
    szOut[dwLen] = '\0';
}

/* Serialises the message behind the header of a zeroed frame: the frame length, or 0 when it is too large. */
DWORD PutMessage(const google::protobuf::MessageLite& msg, WORD wSeq, WORD wKey, BYTE* pFrame, DWORD dwFrameLen,
                 DWORD dwBodyMax, DWORD* pdwBodyLen)
{
    size_t dwSize = msg.ByteSizeLong();
    // The size is reported before the limit is checked, so the caller can still see how large a
    // refused message was.
    if (pdwBodyLen != nullptr) {
        *pdwBodyLen = (DWORD)dwSize;
    }
    if (dwSize > dwBodyMax) {
        return 0;
    }
    // Clears the frame before header and body go in, so the bytes behind a short message are zero.
    memset(pFrame, 0, dwFrameLen);
    NETTirel::KaloTalk_PutHeader(pFrame, KALO_VOICE_CMD_COMMAND, (WORD)dwSize, wSeq, wKey);
    if (!msg.SerializeToArray(pFrame + INTER_SMS_KALO_VOICE_HEADER_LEN, (int)dwSize)) {
        return 0;
    }
    return INTER_SMS_KALO_VOICE_HEADER_LEN + (DWORD)dwSize;
}

std::string Decimal(int iValue)
{
    // The longest value, -2147483648, takes 11 characters and a terminator, so 16 bytes are
    // enough.
    char szText[16];
    snprintf(szText, sizeof(szText), "%d", iValue);
    return szText;
}

/* Parses a reply and checks its code. */
template <class T>
NETTirel::ENUM_KALO_TALK_REPLY CheckReply(T& msg, const BYTE* pBody, DWORD dwBodyLen, int* piRspCode)
{
    *piRspCode = 0;
    // The parser takes an int, so a length above 0x7FFFFFFF would turn negative in the cast and is
    // refused first.
    if (pBody == nullptr || dwBodyLen > 0x7FFFFFFF || !msg.ParseFromArray(pBody, (int)dwBodyLen)) {
        return NETTirel::ENUM_KALO_TALK_REPLY_PARSE_FAILED;
    }
    // A reply without a code is treated as unreadable, so a missing code is not mistaken for the 0
    // that means success.
    if (!msg.has_rspcode()) {
        return NETTirel::ENUM_KALO_TALK_REPLY_PARSE_FAILED;
    }
    *piRspCode = msg.rspcode();
    // With a refusal the caller also gets the service's own code through piRspCode.
    return msg.rspcode() == 0 ? NETTirel::ENUM_KALO_TALK_REPLY_OK : NETTirel::ENUM_KALO_TALK_REPLY_REFUSED;
}

} // namespace

namespace NETTirel {

// Writes the 8-byte header with each 16-bit value high byte first: a length of 300 is stored as
// 0x01 0x2C. PutMessage passes the size of the body alone, without these 8 bytes.
void KaloTalk_PutHeader(BYTE* p, BYTE byCmd, WORD wLength, WORD wSeq, WORD wKey)
{
    p[0] = 0x24;
    p[1] = byCmd;
    p[2] = (BYTE)(wLength >> 8);
    p[3] = (BYTE)wLength;
    p[4] = (BYTE)(wSeq >> 8);
    p[5] = (BYTE)wSeq;
    p[6] = (BYTE)(wKey >> 8);
    p[7] = (BYTE)wKey;
}

BOOL KaloTalk_BuildTalkUrl(const KALO_TALK_START_INFO& struInfo, char* szUrl, DWORD dwLen)
{
    if (szUrl == nullptr || dwLen == 0) {
        return FALSE;
    }
    // Emptied first, so a caller that ignores a FALSE finds an empty URL and not old text.
    szUrl[0] = '\0';
    char szAuth[KALO_TALK_AUTH_SSN_LEN + 1];
    char szDevice[KALO_TALK_DEVICE_ID_LEN + 1];
    TakeField(struInfo.szAuthSsn, KALO_TALK_AUTH_SSN_LEN, szAuth);
    TakeField(struInfo.szDeviceID, KALO_TALK_DEVICE_ID_LEN, szDevice);
    // Escaping turns one byte into at most three, so three times the field plus the terminator
    // holds even a text where each byte is escaped.
    char szAuthEsc[KALO_TALK_AUTH_SSN_LEN * 3 + 1];
    char szDeviceEsc[KALO_TALK_DEVICE_ID_LEN * 3 + 1];
    if (!EscapeUrlText(szAuth, szAuthEsc, sizeof(szAuthEsc)) ||
        !EscapeUrlText(szDevice, szDeviceEsc, sizeof(szDeviceEsc))) {
        return FALSE;
    }
    char szHost[KALO_TALK_HOST_LEN + 1];
    TakeField(struInfo.szHost, KALO_TALK_HOST_LEN, szHost);
    // Stays negative when enumForm matches no case, which the check after the switch turns into a
    // failure.
    int iLen = -1;
    switch (struInfo.enumForm) {
    // Names the device as well as the channel; the other two forms leave the device ID out.
    case ENUM_KALO_TALK_URL_DEVICE:
        iLen = snprintf(szUrl, dwLen, "tts://%s:%d/talk?dev=%s&chann=%d&cln=%d&mode=1&authtype=1&authssn=%s", szHost,
                        struInfo.wPort, szDeviceEsc, struInfo.wChannel, KALO_TALK_CLIENT_TYPE, szAuthEsc);
        break;
    case ENUM_KALO_TALK_URL_CHANNEL:
        iLen = snprintf(szUrl, dwLen, "tts://%s:%d/talk?chann=%d&cln=%d&mode=1&authtype=1&authssn=%s", szHost,
                        struInfo.wPort, struInfo.wChannel, KALO_TALK_CLIENT_TYPE, szAuthEsc);
        break;
    // Asks for channel 0 whatever wChannel holds.
    case ENUM_KALO_TALK_URL_CHANNEL0:
        iLen = snprintf(szUrl, dwLen, "tts://%s:%d/talk?chann=0&cln=%d&mode=1&authtype=1&authssn=%s", szHost,
                        struInfo.wPort, KALO_TALK_CLIENT_TYPE, szAuthEsc);
        break;
    }
    // snprintf returns the length it needed, so a value equal to dwLen already means that the last
    // character was cut. A shortened URL is discarded.
    if (iLen < 0 || (DWORD)iLen >= dwLen) {
        szUrl[0] = '\0';
        return FALSE;
    }
    return TRUE;
}

// The one session handle serves as both ssn_des and session_id. A text that does not fit is
// emptied and reported as FALSE, so no shortened XML is sent.
BOOL KaloTalk_BuildMediaInfo(int iSessionHandle, const char* szHost, WORD wPort, char* szXml, DWORD dwLen)
{
    if (szXml == nullptr || dwLen == 0) {
        return FALSE;
    }
    char szAddr[KALO_TALK_HOST_LEN + 1];
    TakeField(szHost, KALO_TALK_HOST_LEN, szAddr);
    int iLen = snprintf(szXml, dwLen, MEDIA_INFO_FORMAT, iSessionHandle, iSessionHandle, szAddr, wPort);
    if (iLen < 0 || (DWORD)iLen >= dwLen) {
        szXml[0] = '\0';
        return FALSE;
    }
    return TRUE;
}

// Builds URL and media info first and returns 0 when either does not fit. The body length is then
// 0 too, whereas a message too large for the frame leaves its real size there.
DWORD KaloTalk_BuildStartFrame(const KALO_TALK_START_INFO& struInfo, WORD wSeq,
                               BYTE (&byFrame)[KALO_TALK_START_BUF_LEN], DWORD* pdwBodyLen)
{
    if (pdwBodyLen != nullptr) {
        *pdwBodyLen = 0;
    }
    char szUrl[KALO_TALK_URL_LEN];
    char szXml[KALO_TALK_MEDIA_INFO_LEN];
    if (!KaloTalk_BuildTalkUrl(struInfo, szUrl, sizeof(szUrl)) ||
        !KaloTalk_BuildMediaInfo(struInfo.iSessionHandle, struInfo.szHost, struInfo.wPort, szXml, sizeof(szXml))) {
        return 0;
    }
    tts::TalkStartReq msg;
    msg.set_talkurl(szUrl);
    msg.set_clninfo(KALO_TALK_CLIENT_INFO);
    msg.set_reqval(1);
    msg.set_mediainfo(szXml);
    // The caller chooses the sequence number; the key marks the frame as a start request.
    return PutMessage(msg, wSeq, KALO_TALK_KEY_START_REQ, byFrame, sizeof(byFrame), START_BODY_MAX, pdwBodyLen);
}

// The talk session number is sent as decimal text, so 57 goes out as "57". Returns the frame
// length, or 0 when the body does not fit.
DWORD KaloTalk_BuildKeepAliveFrame(int iTalkSessionNo, WORD wSeq, BYTE (&byFrame)[KALO_TALK_KEEPALIVE_BUF_LEN],
                                   DWORD* pdwBodyLen)
{
    tts::SsnKeepaliveReq msg;
    msg.set_talkssn(Decimal(iTalkSessionNo));
    msg.set_clninfo(KALO_TALK_CLIENT_INFO);
    return PutMessage(msg, wSeq, KALO_TALK_KEY_KEEPALIVE_REQ, byFrame, sizeof(byFrame), KEEPALIVE_BODY_MAX, pdwBodyLen);
}

DWORD KaloTalk_BuildStopFrame(int iTalkSessionNo, WORD wSeq, BYTE (&byFrame)[KALO_TALK_STOP_BUF_LEN], DWORD* pdwBodyLen)
{
    tts::TalkStopReq msg;
    msg.set_talkssn(Decimal(iTalkSessionNo));
    msg.set_clninfo(KALO_TALK_CLIENT_INFO);
    // The stop request carries 0 where the start request carries 1.
    msg.set_reqval(0);
    return PutMessage(msg, wSeq, KALO_TALK_KEY_STOP_REQ, byFrame, sizeof(byFrame), STOP_BODY_MAX, pdwBodyLen);
}

// Needs media info on top of a zero code, as a start without it gives nothing to read the encode
// type from. pMediaInfo is written only when the result is OK.
ENUM_KALO_TALK_REPLY KaloTalk_CheckStartReply(const BYTE* pBody, DWORD dwBodyLen, int* piRspCode,
                                              std::string* pMediaInfo)
{
    tts::TalkStartRsp msg;
    ENUM_KALO_TALK_REPLY enumResult = CheckReply(msg, pBody, dwBodyLen, piRspCode);
    if (enumResult != ENUM_KALO_TALK_REPLY_OK) {
        return enumResult;
    }
    if (!msg.has_mediainfo() || msg.mediainfo().empty()) {
        return ENUM_KALO_TALK_REPLY_NO_MEDIA_INFO;
    }
    if (pMediaInfo != nullptr) {
        *pMediaInfo = msg.mediainfo();
    }
    return ENUM_KALO_TALK_REPLY_OK;
}

// The code alone decides here; no other field of the reply is looked at.
ENUM_KALO_TALK_REPLY KaloTalk_CheckKeepAliveReply(const BYTE* pBody, DWORD dwBodyLen, int* piRspCode)
{
    tts::SsnKeepaliveRsp msg;
    return CheckReply(msg, pBody, dwBodyLen, piRspCode);
}

ENUM_KALO_TALK_REPLY KaloTalk_CheckStopReply(const BYTE* pBody, DWORD dwBodyLen, int* piRspCode)
{
    tts::TalkStopRsp msg;
    return CheckReply(msg, pBody, dwBodyLen, piRspCode);
}

// Walks down from audio over media_des to the first media element and reads its encode attribute.
// Each missing step has its own result, and *pbyEncodeType is written only on success.
ENUM_KALO_TALK_MEDIA KaloTalk_ReadEncodeType(const char* szMediaInfo, BYTE* pbyEncodeType)
{
    Marlo::CXmlBase xml;
    if (szMediaInfo == nullptr || xml.ParseText(szMediaInfo) == nullptr) {
        return ENUM_KALO_TALK_MEDIA_PARSE_FAILED;
    }
    // Going into the element makes the next search run among its children, so the order of these
    // steps follows the nesting of the XML.
    if (!xml.FindElement("audio") || !xml.IntoElement()) {
        return ENUM_KALO_TALK_MEDIA_NO_AUDIO;
    }
    if (!xml.FindElement("media_des") || !xml.IntoElement()) {
        return ENUM_KALO_TALK_MEDIA_NO_MEDIA_DES;
    }
    if (!xml.FindElement("media")) {
        return ENUM_KALO_TALK_MEDIA_NO_MEDIA;
    }
    const char* szEncode = xml.GetAttribute("encode");
    // An attribute that is present but not a number is read as 0 by strtol. The cast below keeps
    // the low 8 bits, so 7 stays 7 and 263 would become 7 as well.
    if (szEncode == nullptr) {
        return ENUM_KALO_TALK_MEDIA_NO_ENCODE;
    }
    *pbyEncodeType = (BYTE)strtol(szEncode, nullptr, 10);
    return ENUM_KALO_TALK_MEDIA_OK;
}

} // namespace NETTirel

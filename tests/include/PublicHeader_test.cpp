// What a host application relies on in the public header: where each field sits and how wide it is,
// the values it compares results and codes against, that the header shares its base types with the
// runtime, and that its export macro exports unmangled names from a hidden-visibility module.
#include "QXZEPASMS.h"
#include "VDL_Types.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// One checked field of a public record: what the compiler laid out, beside what the table demands.
// FIELD fills the members by position, and four of them share the type size_t, so reordering them
// here without changing the macro would still compile and would compare the wrong pairs.
struct FieldRow {
    // Points at a string literal made by the macro, so the row owns nothing and can be copied
    // freely.
    const char* pName;
    size_t nOffset;
    size_t nWidth;
    // Wanted values are typed in by hand as plain numbers. Deriving them from the record would
    // make the check pass after any layout change.
    size_t nWantOffset;
    size_t nWantWidth;
};

// Builds a FieldRow from a type and a member name. The null pointer is never followed, because
// sizeof does not evaluate its operand. FIELD(ZEPA_SMS_LISTEN_PARAM, wPort, 128, 2) becomes
// {"ZEPA_SMS_LISTEN_PARAM.wPort", measured offset, measured width, 128, 2}. A renamed or removed
// member stops the build instead of failing a test.
#define FIELD(type, field, off, width)                                                                                 \
    FieldRow                                                                                                           \
    {                                                                                                                  \
#type "." #field, offsetof(type, field), sizeof(static_cast <type*>(nullptr)->field), off, width               \
    }

// Total size of one record, measured and wanted. It covers what the field rows leave out, such as
// the bytes behind the last listed member, and matters to callers that allocate the record or step
// through an array of it.
struct SizeRow {
    const char* pName;
    size_t nSize;
    size_t nWant;
};

// Turns the type name into the row's label and takes its size, so SIZE(ZEPA_SMS_VOICE_DATA, 144)
// becomes {"ZEPA_SMS_VOICE_DATA", sizeof, 144}.
#define SIZE(type, size)                                                                                               \
    SizeRow                                                                                                            \
    {                                                                                                                  \
#type, sizeof(type), size                                                                                      \
    }

// Compares each row's measured pair with its wanted pair. EXPECT is used rather than ASSERT, so
// one run lists every field that moved: a member inserted early in a record usually shifts several
// behind it.
void ExpectFields(const std::vector<FieldRow>& rows)
{
    for (const FieldRow& row : rows) {
        // Every row fails at the same source line, so the trace is what tells which field was
        // wrong. It lasts until the end of this pass of the loop.
        SCOPED_TRACE(row.pName);
        EXPECT_EQ(row.nOffset, row.nWantOffset);
        EXPECT_EQ(row.nWidth, row.nWantWidth);
    }
}

// Does for whole records what ExpectFields does for members, again going on after a mismatch.
void ExpectSizes(const std::vector<SizeRow>& rows)
{
    for (const SizeRow& row : rows) {
        SCOPED_TRACE(row.pName);
        EXPECT_EQ(row.nSize, row.nWant);
    }
}

// Records the application fills and hands to the library.
TEST(PublicHeaderLayout, RecordsTheHostFills)
{
    // The numbers assume 8-byte pointers, so the table holds for 64-bit builds only. Pointer
    // offsets follow alignment: in ZEPA_SMS_LISTEN_PARAM the link bytes end at 139, and
    // fnNewLinkCB goes to the next multiple of 8, 144. In the voice listen record the callback
    // comes before those bytes, at 136, so the two listen records are not interchangeable. In the
    // multi new-link answer, byWayType takes offset 28 and pushes byMode to 29 and
    // byCbStreamFormat to 30, while szAuthSsn stays at 32.
    ExpectFields({
        FIELD(ZEPA_SMS_LISTEN_PARAM, szIP, 0, 128),
        FIELD(ZEPA_SMS_LISTEN_PARAM, wPort, 128, 2),
        FIELD(ZEPA_SMS_LISTEN_PARAM, byLinkMode, 136, 1),
        FIELD(ZEPA_SMS_LISTEN_PARAM, byLinkEncrypt, 137, 1),
        FIELD(ZEPA_SMS_LISTEN_PARAM, byProtocolType, 138, 1),
        FIELD(ZEPA_SMS_LISTEN_PARAM, fnNewLinkCB, 144, 8),
        FIELD(ZEPA_SMS_LISTEN_PARAM, pUser, 152, 8),
        FIELD(ZEPA_SMS_VOICE_LISTEN_PARAM, szIP, 0, 128),
        FIELD(ZEPA_SMS_VOICE_LISTEN_PARAM, wPort, 128, 2),
        FIELD(ZEPA_SMS_VOICE_LISTEN_PARAM, fnNewLinkCB, 136, 8),
        FIELD(ZEPA_SMS_VOICE_LISTEN_PARAM, pUser, 144, 8),
        FIELD(ZEPA_SMS_VOICE_LISTEN_PARAM, byLinkMode, 152, 1),
        FIELD(ZEPA_SMS_VOICE_LISTEN_PARAM, byLinkEncrypt, 153, 1),
        FIELD(ZEPA_SMS_VOICE_LISTEN_PARAM, byProtocolType, 154, 1),
        FIELD(ZEPA_SMS_VOICE_DATA, pData, 0, 8),
        FIELD(ZEPA_SMS_VOICE_DATA, dwDataLen, 8, 4),
        FIELD(ZEPA_SMS_VOICE_DATA, wCommand, 12, 2),
        FIELD(ZEPA_SMS_VOICE_DATA, byMultiplex, 14, 1),
        FIELD(ZEPA_SMS_VOICE_DATA, dwReserved, 16, 4),
        FIELD(NET_TIRCAST_LISTEN_PARAM, szIP, 0, 128),
        FIELD(NET_TIRCAST_LISTEN_PARAM, wPort, 128, 2),
        FIELD(NET_TIRCAST_LISTEN_PARAM, fnNewLinkCB, 136, 8),
        FIELD(NET_TIRCAST_LISTEN_PARAM, pUser, 144, 8),
        FIELD(NET_TIRCAST_LISTEN_PARAM, byLinkMode, 152, 1),
        FIELD(NET_TIRCAST_LISTEN_PARAM, byLinkEncrypt, 153, 1),
        FIELD(NET_TIRCAST_DATA_CB_PARAM, fnDataCB, 0, 8),
        FIELD(NET_TIRCAST_DATA_CB_PARAM, pUserData, 8, 8),
        FIELD(NET_TIRCAST_VOICE_TALK_DATA, pSendBuf, 0, 8),
        FIELD(NET_TIRCAST_VOICE_TALK_DATA, dwDataLen, 8, 4),
        FIELD(NET_TIRCAST_VOICE_TALK_DATA, dwReserved, 12, 4),
        // Answers written into the library's records inside the new-link callback.
        FIELD(ZEPA_SMS_NEW_LINK_IN, fnDataCB, 0, 8),
        FIELD(ZEPA_SMS_NEW_LINK_IN, pUser, 8, 8),
        FIELD(ZEPA_SMS_NEW_LINK_IN, pPrivateKey, 16, 8),
        FIELD(ZEPA_SMS_NEW_LINK_IN, dwPrivateKeyLen, 24, 4),
        FIELD(ZEPA_SMS_NEW_LINK_IN, byMode, 28, 1),
        FIELD(ZEPA_SMS_NEW_LINK_IN, byCbStreamFormat, 29, 1),
        FIELD(ZEPA_SMS_NEW_LINK_IN, szAuthSsn, 32, 64),
        FIELD(ZEPA_SMS_MULTI_NEW_LINK_IN, fnDataCB, 0, 8),
        FIELD(ZEPA_SMS_MULTI_NEW_LINK_IN, pUser, 8, 8),
        FIELD(ZEPA_SMS_MULTI_NEW_LINK_IN, pPrivateKey, 16, 8),
        FIELD(ZEPA_SMS_MULTI_NEW_LINK_IN, dwPrivateKeyLen, 24, 4),
        FIELD(ZEPA_SMS_MULTI_NEW_LINK_IN, byWayType, 28, 1),
        FIELD(ZEPA_SMS_MULTI_NEW_LINK_IN, byMode, 29, 1),
        FIELD(ZEPA_SMS_MULTI_NEW_LINK_IN, byCbStreamFormat, 30, 1),
        FIELD(ZEPA_SMS_MULTI_NEW_LINK_IN, szAuthSsn, 32, 64),
        FIELD(NET_TIRCAST_PREVIEW_NEW_LINK, fnPreviewDataCB, 280, 8),
        FIELD(NET_TIRCAST_PREVIEW_NEW_LINK, pUserData, 288, 8),
        FIELD(NET_TIRCAST_PLAYBACK_NEW_LINK, fnPlayBackDataCB, 280, 8),
        FIELD(NET_TIRCAST_PLAYBACK_NEW_LINK, pUserData, 288, 8),
        FIELD(NET_TIRCAST_VOICE_TALK_NEW_LINK, szDeviceID, 260, 12),
        FIELD(NET_TIRCAST_VOICE_TALK_NEW_LINK, szAuthSsn, 280, 64),
        FIELD(NET_TIRCAST_VOICE_TALK_NEW_LINK, fnVoiceTalkDataCB, 344, 8),
        FIELD(NET_TIRCAST_VOICE_TALK_NEW_LINK, pUserData, 352, 8),
    });
    // The field rows stop well before the end of these records. In ZEPA_SMS_NEW_LINK_IN the last
    // one ends at 32 + 64 = 96 of 280 bytes, so only the size notices a change in the remaining
    // 184.
    ExpectSizes(
        {SIZE(ZEPA_SMS_VOICE_DATA, 144), SIZE(ZEPA_SMS_NEW_LINK_IN, 280), SIZE(ZEPA_SMS_MULTI_NEW_LINK_IN, 280)});
}

// Records the library fills and the application reads during a callback.
TEST(PublicHeaderLayout, RecordsTheLibraryHandsOver)
{
    // Similar records differ in ways a cast would hide. pData is at 8 in both ZEPA_SMS_STREAM_DATA
    // and ZEPA_SMS_VOICE_STREAM_DATA, but dwDataLen is at 4 in the first and at 16 in the second,
    // so a callback must know which record it was given before it reads the length. The multi
    // record has byWayType at 1, which moves byMode to 2 and bySubType to 3, and keeps the length
    // at 4. szIP may start at the odd offset 137 because a char array needs no alignment.
    ExpectFields({
        FIELD(ZEPA_SMS_NEW_LINK_OUT, szSessionID, 0, 128),
        FIELD(ZEPA_SMS_NEW_LINK_OUT, byEncryptWay, 128, 1),
        FIELD(ZEPA_SMS_NEW_LINK_OUT, wPort, 130, 2),
        FIELD(ZEPA_SMS_NEW_LINK_OUT, szIP, 137, 128),
        FIELD(ZEPA_SMS_STREAM_DATA, byDataType, 0, 1),
        FIELD(ZEPA_SMS_STREAM_DATA, byMode, 1, 1),
        FIELD(ZEPA_SMS_STREAM_DATA, bySubType, 2, 1),
        FIELD(ZEPA_SMS_STREAM_DATA, dwDataLen, 4, 4),
        FIELD(ZEPA_SMS_STREAM_DATA, pData, 8, 8),
        FIELD(ZEPA_SMS_STREAM_DATA, byStreamPacketType, 16, 1),
        FIELD(ZEPA_SMS_STREAM_DATA, byCbStreamFormat, 17, 1),
        FIELD(ZEPA_SMS_VOICE_STREAM_DATA, byDataType, 0, 1),
        FIELD(ZEPA_SMS_VOICE_STREAM_DATA, byMode, 1, 1),
        FIELD(ZEPA_SMS_VOICE_STREAM_DATA, bySubType, 2, 1),
        FIELD(ZEPA_SMS_VOICE_STREAM_DATA, pData, 8, 8),
        FIELD(ZEPA_SMS_VOICE_STREAM_DATA, dwDataLen, 16, 4),
        FIELD(ZEPA_SMS_MULTI_STREAM_DATA, byDataType, 0, 1),
        FIELD(ZEPA_SMS_MULTI_STREAM_DATA, byWayType, 1, 1),
        FIELD(ZEPA_SMS_MULTI_STREAM_DATA, byMode, 2, 1),
        FIELD(ZEPA_SMS_MULTI_STREAM_DATA, bySubType, 3, 1),
        FIELD(ZEPA_SMS_MULTI_STREAM_DATA, dwDataLen, 4, 4),
        FIELD(ZEPA_SMS_MULTI_STREAM_DATA, pData, 8, 8),
        FIELD(ZEPA_SMS_MULTI_STREAM_DATA, byStreamPacketType, 16, 1),
        FIELD(ZEPA_SMS_MULTI_STREAM_DATA, byCbStreamFormat, 17, 1),
        FIELD(ZEPA_SMS_EXCEPTION_INFO, dwModuleType, 0, 4),
        FIELD(ZEPA_SMS_EXCEPTION_INFO, iHandle, 4, 4),
        FIELD(ZEPA_SMS_EXCEPTION_INFO, dwError, 8, 4),
        FIELD(ZEPA_SMS_EXCEPTION_INFO, pUser, 16, 8),
        FIELD(ZEPA_SMS_EXCEPTION_INFO, byWayType, 24, 1),
        FIELD(ZEPA_SMS_EXCEPTION_INFO, byMode, 25, 1),
        FIELD(ZEPA_SMS_LOG_INFO, pLogText, 0, 8),
        FIELD(ZEPA_SMS_LOG_INFO, dwLogLen, 8, 4),
        FIELD(ZEPA_SMS_LOG_INFO, dwLogLevel, 12, 4),
        FIELD(NET_TIRCAST_PREVIEW_NEW_LINK, iSessionID, 256, 4),
        FIELD(NET_TIRCAST_PLAYBACK_NEW_LINK, iSessionID, 256, 4),
        FIELD(NET_TIRCAST_VOICE_TALK_NEW_LINK, dwAudioEncodeType, 256, 4),
        FIELD(NET_TIRCAST_VOICE_TALK_NEW_LINK, dwChannel, 272, 4),
        FIELD(NET_TIRCAST_VOICE_TALK_NEW_LINK, iSessionID, 276, 4),
        FIELD(NET_TIRCAST_STREAM_DATA, dwDataType, 0, 4),
        FIELD(NET_TIRCAST_STREAM_DATA, pData, 8, 8),
        FIELD(NET_TIRCAST_STREAM_DATA, dwDataLen, 16, 4),
        FIELD(NET_TIRCAST_VOICE_TALK_STREAM_DATA, pData, 0, 8),
        FIELD(NET_TIRCAST_VOICE_TALK_STREAM_DATA, dwDataLen, 8, 4),
    });
    // The preview and playback records agree in every listed field, yet end 96 and 88 bytes after
    // pUserData (392 - 296 and 384 - 296), so one must not be allocated in place of the other.
    ExpectSizes({
        SIZE(ZEPA_SMS_NEW_LINK_OUT, 386),
        SIZE(ZEPA_SMS_STREAM_DATA, 144),
        SIZE(ZEPA_SMS_VOICE_STREAM_DATA, 144),
        SIZE(ZEPA_SMS_MULTI_STREAM_DATA, 144),
        SIZE(ZEPA_SMS_EXCEPTION_INFO, 280),
        SIZE(ZEPA_SMS_LOG_INFO, 136),
        SIZE(NET_TIRCAST_PREVIEW_NEW_LINK, 392),
        SIZE(NET_TIRCAST_PLAYBACK_NEW_LINK, 384),
        SIZE(NET_TIRCAST_VOICE_TALK_NEW_LINK, 408),
        SIZE(NET_TIRCAST_STREAM_DATA, 152),
        SIZE(NET_TIRCAST_VOICE_TALK_STREAM_DATA, 144),
    });
}

// Configuration records; the legacy ones are refused unless dwSize is their exact size.
TEST(PublicHeaderLayout, ConfigurationRecords)
{
    // dwSize is at offset 0 in both legacy records, so it can be read before anything else about
    // the record is known. In ZEPA_SMS_EXCEPTION_PARAM a single byte is followed by a pointer,
    // which alignment moves to 8.
    ExpectFields({
        FIELD(CORE_SMS_ABILITY_CFG, dwMaxMultiCount, 0, 4),
        FIELD(CORE_SMS_ABILITY_CFG, dwMaxStreamingCount, 4, 4),
        FIELD(CORE_SMS_ABILITY_CFG, dwMaxRecordCount, 8, 4),
        FIELD(CORE_SMS_ABILITY_CFG, dwMaxVoiceCount, 12, 4),
        FIELD(CORE_SMS_THREADPOOL_CFG, dwDefaultThreadCount, 0, 4),
        FIELD(CORE_SMS_THREADPOOL_CFG, dwAsyncIOThreadCount, 4, 4),
        FIELD(CORE_SMS_THREADPOOL_CFG, dwMsgCBThreadCount, 8, 4),
        FIELD(CORE_SMS_THREADPOOL_CFG, dwServerLinkThreadCount, 12, 4),
        FIELD(CORE_SMS_THREADPOOL_CFG, dwTimerProxyThreadCount, 16, 4),
        FIELD(CORE_SMS_MEMPOOL_CFG, bNoMemPool, 0, 4),
        FIELD(ZEPA_SMS_LOG_CALLBACK_PARAM, fnLogCB, 0, 8),
        FIELD(ZEPA_SMS_LOG_CALLBACK_PARAM, pUser, 8, 8),
        FIELD(ZEPA_SMS_LOG_CALLBACK_PARAM, byLogLevel, 16, 1),
        FIELD(ZEPA_SMS_LOG_CALLBACK_PARAM, wReserved, 20, 2),
        FIELD(ZEPA_SMS_PERFORMANCE_MONITOR_PARAM, nUsePerfmMonitor, 0, 4),
        FIELD(ZEPA_SMS_PERFORMANCE_MONITOR_PARAM, dwMonitorInterval, 4, 4),
        FIELD(ZEPA_SMS_EXCEPTION_PARAM, byMode, 0, 1),
        FIELD(ZEPA_SMS_EXCEPTION_PARAM, fnCB, 8, 8),
        FIELD(ZEPA_SMS_EXCEPTION_PARAM, pUser, 16, 8),
        FIELD(NET_TIRCAST_ACCESS_SECURITY_CFG, dwSize, 0, 4),
        FIELD(NET_TIRCAST_ACCESS_SECURITY_CFG, byAccessSecurity, 4, 1),
        FIELD(NET_TIRCAST_PLAYBACK_CFG, dwSize, 0, 4),
        FIELD(NET_TIRCAST_PLAYBACK_CFG, byPlaybackParam, 4, 1),
    });
    // For the two legacy records the size is part of the contract: an application built with 132
    // or 136 in dwSize would be turned away if the record grew or shrank by even one byte.
    ExpectSizes({
        SIZE(CORE_SMS_ABILITY_CFG, 128),
        SIZE(CORE_SMS_THREADPOOL_CFG, 120),
        SIZE(CORE_SMS_MEMPOOL_CFG, 260),
        SIZE(ZEPA_SMS_EXCEPTION_PARAM, 152),
        SIZE(NET_TIRCAST_ACCESS_SECURITY_CFG, 132),
        SIZE(NET_TIRCAST_PLAYBACK_CFG, 136),
    });
}

// Handles are compared against -1 and refused when negative; counts and codes are unsigned.
TEST(PublicHeaderLayout, ScalarTypesHaveTheirWidthAndSign)
{
    // The extra parentheses are needed: without them the preprocessor would take the comma between
    // the template arguments as separating two macro arguments. is_same is stricter than a width
    // check, since it also tells signed from unsigned.
    EXPECT_TRUE((std::is_same<LONG, int32_t>::value));
    // BOOL is a 4-byte integer and not C++ bool, which is one byte on common platforms. Changing
    // it would alter both the return values and the records that hold it.
    EXPECT_TRUE((std::is_same<BOOL, int32_t>::value));
    EXPECT_TRUE((std::is_same<DWORD, uint32_t>::value));
    EXPECT_TRUE((std::is_same<WORD, uint16_t>::value));
    EXPECT_TRUE((std::is_same<BYTE, uint8_t>::value));
    // The layout rows see only that iHandle is 4 bytes wide, which a DWORD would satisfy too. As a
    // DWORD, a handle of -1 would read as 4294967295 and a test for a negative value would never
    // be true.
    EXPECT_TRUE((std::is_same<decltype(ZEPA_SMS_EXCEPTION_INFO::iHandle), LONG>::value));
    EXPECT_TRUE((std::is_same<decltype(NET_TIRCAST_PREVIEW_NEW_LINK::iSessionID), LONG>::value));
}

// One public constant and its wanted number. long long holds negative values and the whole
// unsigned 32-bit range, so UNDEFINE stays -1 and does not turn into a large positive number.
struct ConstantRow {
    const char* pName;
    long long llValue;
    long long llWant;
};

// The cast lets enumerators and macros share one table. Its parentheses also keep an expression
// whole, as in NET_LUM_KDW_ERROR_BASE + 1, which must give 8001. The label is the argument as
// written, since # does not expand it: TRUE is reported as "TRUE", not as its value.
#define CONSTANT(name, want)                                                                                           \
    ConstantRow                                                                                                        \
    {                                                                                                                  \
#name, static_cast < long long>(name), want                                                                    \
    }

// Applications have these numbers compiled in, so inserting an enumerator in the middle of a list
// would break them without any build error. The wanted values are literals for that reason.
TEST(PublicHeaderConstants, ValuesCallersDependOn)
{
    // Equal meanings do not have equal numbers across groups. A data record is 1 in the ZEPA_SMS
    // family and 2 in the NET_TIRCAST one, where 1 is the head. Multi is 0 as a way type but 4 as
    // a module type, though live, record and voice are 1 to 3 in both. No encryption is 0 for a
    // listener and 2 as an encrypt way.
    const ConstantRow rows[] = {
        // Last errors an application tests for.
        CONSTANT(NET_LUM_NOERROR, 0),
        CONSTANT(NET_LUM_NOT_INIT_ERROR, 3),
        CONSTANT(NET_LUM_NETWORK_SEND_ERROR, 8),
        CONSTANT(NET_LUM_NETWORK_RECV_ERROR, 9),
        CONSTANT(NET_LUM_NETWORK_RECV_TIMEOUT, 10),
        CONSTANT(NET_LUM_DATA_ERROR, 11),
        CONSTANT(NET_LUM_ORDER_ERROR, 12),
        CONSTANT(NET_LUM_PARAM_ERROR, 17),
        CONSTANT(NET_LUM_RESOURCE_ERROR, 41),
        CONSTANT(NET_LUM_MAX_NUM_ERROR, 46),
        CONSTANT(NET_LUM_GET_LOCAL_IP_ERROR, 53),
        CONSTANT(NET_LUM_SOCKETCLOSE_ERROR, 73),
        CONSTANT(NET_LUM_LOAD_REMUX_ERROR, 85),
        CONSTANT(NET_LUM_CONFIG_FILE_IN_FORCE, 103),
        CONSTANT(NET_MARLO_ERR_FUNCTION_INVALID, 186),
        CONSTANT(NET_LUM_LOAD_KDW_ERROR, 256),
        CONSTANT(NET_LUM_KDW_ERROR_BASE + 1, 8001),
        CONSTANT(NET_LUM_KDW_API_ERROR, 8101),
        // ZEPA_SMS_SetSDKInitCfg types.
        CONSTANT(CORE_SMS_INIT_CFG_LIBEAY_PATH, 0),
        CONSTANT(CORE_SMS_INIT_CFG_SSLEAY_PATH, 1),
        CONSTANT(CORE_SMS_INIT_CFG_CERTIFICATE_PATH, 2),
        CONSTANT(CORE_SMS_INIT_CFG_PRIVATE_KEY_PATH, 3),
        CONSTANT(CORE_SMS_INIT_CFG_CA_CERTIFICATE_PATH, 4),
        CONSTANT(CORE_SMS_INIT_CFG_LIBICONV_PATH, 5),
        CONSTANT(CORE_SMS_INIT_CFG_ZLIB_PATH, 6),
        CONSTANT(CORE_SMS_INIT_CFG_EXTRA_PATH1, 7),
        CONSTANT(CORE_SMS_INIT_CFG_EXTRA_PATH2, 8),
        CONSTANT(CORE_SMS_INIT_CFG_EXTRA_PATH3, 9),
        CONSTANT(CORE_SMS_INIT_CFG_OPENSSL_DIR, 32),
        CONSTANT(CORE_SMS_INIT_CFG_COM_DIR, 33),
        CONSTANT(CORE_SMS_INIT_CFG_ABILITY, 48),
        CONSTANT(CORE_SMS_INIT_CFG_THREADPOOL, 49),
        CONSTANT(CORE_SMS_INIT_CFG_MEMPOOL, 50),
        // Local configuration types of both families.
        CONSTANT(ENUM_ZEPA_SMS_LOG_CALLBACK, 1),
        CONSTANT(ENUM_ZEPA_SMS_PERFORMANCE_MONITOR, 2),
        CONSTANT(ENUM_ZEPA_SMS_EXCEPTION_MODE, 3),
        CONSTANT(UNDEFINE, -1),
        CONSTANT(ACTIVE_ACCESS_SECURITY, 0),
        CONSTANT(WOV_COM_PATH, 5),
        CONSTANT(STREAM_PLAYBACK_PARAM, 9),
        CONSTANT(ENUM_ZEPA_SMS_EXCEPTION_CB_MODE_DATA_CB, 0),
        CONSTANT(ENUM_ZEPA_SMS_EXCEPTION_CB_MODE_EXCEPTION_CB, 1),
        // Listen records.
        CONSTANT(ENUM_ZEPA_SMS_LINK_MODE_TCP, 0),
        CONSTANT(ENUM_ZEPA_SMS_LINK_MODE_KDW, 8),
        CONSTANT(ENUM_ZEPA_SMS_LINK_ENCRYPT_NONE, 0),
        CONSTANT(ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS, 1),
        // New-link negotiation.
        CONSTANT(ENUM_ZEPA_SMS_WAY_TYPE_MULTI, 0),
        CONSTANT(ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING, 1),
        CONSTANT(ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING, 2),
        CONSTANT(ENUM_ZEPA_SMS_WAY_TYPE_VOICE, 3),
        CONSTANT(ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20, 0),
        CONSTANT(ENUM_ZEPA_SMS_ENCRYPT_WAY_TLS, 1),
        CONSTANT(ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE, 2),
        CONSTANT(ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4, 3),
        CONSTANT(ENUM_ZEPA_SMS_ENCRYPT_WAY_LINK2, 4),
        CONSTANT(ENUM_ZEPA_SMS_CB_STREAM_FORMAT_ORIGINAL, 0),
        CONSTANT(ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT4, 1),
        CONSTANT(ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT2, 2),
        CONSTANT(ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICETALK, 0),
        CONSTANT(ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICELISTEN, 1),
        CONSTANT(ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICEBROADCAST, 2),
        // Data records and exception reports.
        CONSTANT(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD, 0),
        CONSTANT(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA, 1),
        CONSTANT(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION, 2),
        CONSTANT(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT, 3),
        CONSTANT(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END, 4),
        CONSTANT(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_SDP, 5),
        CONSTANT(ZEPA_SMS_STREAM_SUBTYPE_RTP_FRAME, 49),
        CONSTANT(ENUM_ZEPA_SMS_MODULE_TYPE_LIVE_STREAMING, 1),
        CONSTANT(ENUM_ZEPA_SMS_MODULE_TYPE_RECORD_STREAMING, 2),
        CONSTANT(ENUM_ZEPA_SMS_MODULE_TYPE_VOICE, 3),
        CONSTANT(ENUM_ZEPA_SMS_MODULE_TYPE_MULTI, 4),
        CONSTANT(NET_TIRCAST_STREAM_DATA_TYPE_HEAD, 1),
        CONSTANT(NET_TIRCAST_STREAM_DATA_TYPE_DATA, 2),
        CONSTANT(NET_TIRCAST_STREAM_DATA_TYPE_END, 3),
        CONSTANT(NET_TIRCAST_EXCEPTION_PREVIEW, 258),
        CONSTANT(NET_TIRCAST_EXCEPTION_PLAYBACK, 259),
        CONSTANT(NET_TIRCAST_EXCEPTION_VOICETALK, 260),
        CONSTANT(TRUE, 1),
        CONSTANT(FALSE, 0),
    };
    // A mismatch does not end the loop, so a renumbered list shows up in full, each entry under
    // its own name.
    for (const ConstantRow& row : rows) {
        SCOPED_TRACE(row.pName);
        EXPECT_EQ(row.llValue, row.llWant);
    }
}

// Returns the whole file as text. A file that can't be opened gives an empty string and no error,
// so the caller has to check for that.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines from "#ifndef VDL_TYPES_H" to its own "#endif"; empty when the block is missing.
std::string TypeBlock(const std::string& text)
{
    // Works line by line and counts open conditionals, so that a nested #endif is not taken for
    // the end of the block.
    std::istringstream in(text);
    std::string line, block;
    int depth = 0;
    while (std::getline(in, line)) {
        // Skips everything ahead of the guard. rfind with position 0 can match only at the start
        // of the line, so an indented or commented-out directive does not count.
        if (depth == 0 && line.rfind("#ifndef VDL_TYPES_H", 0) != 0) continue;
        // The prefix "#if" also covers #ifdef and #ifndef, so the guard line itself raises depth
        // from 0 to 1. A nested #ifdef would make it 2 and its #endif 1 again; the guard's own
        // #endif brings it to 0. #else and #elif leave it alone.
        if (line.rfind("#if", 0) == 0)
            ++depth;
        else if (line.rfind("#endif", 0) == 0)
            --depth;
        // Added after counting but before the exit test, so the guard and its closing #endif are
        // both part of the result. getline drops the line break, which is put back here.
        block += line + "\n";
        // Depth is 0 here only after the closing #endif, because lines before the guard never get
        // this far. The rest of the file is ignored.
        if (depth == 0) break;
    }
    // A depth above 0 means the file ended inside the block; half a block is then reported as
    // missing rather than compared.
    return depth == 0 ? block : std::string();
}

// Whichever header comes first defines the types for both, so the two blocks must stay the same.
TEST(PublicHeaderTypes, SharedBlockMatchesTheRuntime)
{
    // Adjacent string literals join into one path, so ZEPA_SOURCE_DIR has to be a string literal,
    // and the source tree must be present when the test runs, not only when it is built.
    const std::string runtime = TypeBlock(ReadFile(ZEPA_SOURCE_DIR "/Platform/VDL/include/VDL_Types.h"));
    const std::string public_ = TypeBlock(ReadFile(ZEPA_SOURCE_DIR "/include/QXZEPASMS.h"));
    // Without this, two unreadable files would give two empty strings and pass as equal. Checking
    // one side is enough: if only the public block is missing, the comparison below fails.
    ASSERT_FALSE(runtime.empty());
    // The comparison is of text, so a differing space or comment inside the block fails as well.
    // Including both headers would not reveal a difference, because the guard makes the compiler
    // skip the second block.
    EXPECT_EQ(public_, runtime);
}

// A module built with hidden visibility exports exactly what the header marks, under C names.
TEST(PublicHeaderExport, MacroExportsUnmangledNames)
{
    // RTLD_NOW resolves the module's function references at load time, so an unresolved one fails
    // here and not at a later call. RTLD_LOCAL keeps its symbols from being used to resolve other
    // modules.
    void* hProbe = dlopen(ZEPA_EXPORT_PROBE, RTLD_NOW | RTLD_LOCAL);
    // Must stop the test: on Linux a null handle makes dlsym search the whole process, and the
    // lookups below could then find symbols from elsewhere. dlerror gives the loader's reason.
    ASSERT_NE(hProbe, nullptr) << dlerror();

    // dlsym compares the plain name, so a function exported with C++ mangling would not be found
    // and would give null. The cast is not checked by anything; the signatures here must be kept
    // equal to the header's by hand.
    auto fnInit = reinterpret_cast<BOOL (*)(void)>(dlsym(hProbe, "ZEPA_SMS_Init"));
    auto fnLastError = reinterpret_cast<DWORD (*)(void)>(dlsym(hProbe, "NET_TIRCAST_GetLastError"));
    // Both pointers are asserted before use, since calling a null one would crash the test program
    // instead of reporting a failure.
    ASSERT_NE(fnInit, nullptr);
    ASSERT_NE(fnLastError, nullptr);
    // Calling through the pointers shows that the names lead to working functions. The second
    // result must be NET_LUM_PARAM_ERROR, 17 in the constant table, which is distinct from a plain
    // 0 or 1.
    EXPECT_EQ(fnInit(), TRUE);
    EXPECT_EQ(fnLastError(), static_cast<DWORD>(NET_LUM_PARAM_ERROR));
    // Null is the wanted result here. The lookups above already succeeded on the same handle, so
    // it can't come from a module that failed to load.
    EXPECT_EQ(dlsym(hProbe, "PublicHeaderProbeHidden"), nullptr);

    // Comes last because fnInit and fnLastError point into the module and must not be called once
    // it may be unloaded.
    dlclose(hProbe);
}

} // namespace

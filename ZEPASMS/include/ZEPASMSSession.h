/* The ZEPA sessions' common part: the first-packet parse of a general listener (protocol, session ID
 * and the new-link call to the application), the encryption way reported with it, and the choice of
 * the protocol processor. */
#ifndef ZEPASMS_SESSION_H
#define ZEPASMS_SESSION_H

#include "CoreSMSSession.h"

/* Makes the processor of one protocol and way over the session's record; null when it cannot. */
typedef NETTirel::CCoreSMSProcessor* (*SMS_PROCESSOR_FACTORY)(INTER_SMS_SESSION_PARAM* pSessionParam);

/* The ZEPA fixed header in host order. */
typedef struct INTER_ZEPA_HEADER {
    BYTE byStart;
    BYTE byFlag; /* the stream flag: the encryption-way code */
    WORD wLength;
    WORD wSeq;
    WORD wCmdID;
} INTER_ZEPA_HEADER;

/* ENUM_ZEPA_SMS_ENCRYPT_WAY when nothing fits. */
#define INTER_SMS_ENCRYPT_WAY_NONE 255

namespace NETTirel {

/* A factory entry of the processor table for class T. */
template <class T>
CCoreSMSProcessor* NewSMSProcessor(INTER_SMS_SESSION_PARAM* pSessionParam)
{
    return new T(pSessionParam);
}

class CZEPASMSSession : public CCoreSMSSession {
public:
    CZEPASMSSession();
    ~CZEPASMSSession() override;

    /* Logged as "ParseNewLinkData". */
    int ParseNewLink(BYTE* pData, DWORD dwDataLen, DWORD* pdwParsedDataLen) override;
    /* The processor of the record's protocol and way, from the processor table. */
    BOOL CreateProcessor() override;
    /* The legacy data callback, kept by the processor. */
    virtual BOOL SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam);
    virtual BOOL IsSameSession(void* pParam);
    /* ENUM_ZEPA_SMS_ENCRYPT_WAY from the protocol, the link encryption and the header's flag byte. */
    virtual BYTE GetEncryptWay();

    /* The processor table of stream sessions, by protocol (1 ZEPA, 4 KALO) and way (1 to 3). Answers
     * the entry it replaces; null leaves the kind without a processor. */
    static SMS_PROCESSOR_FACTORY SetProcessorFactory(BYTE byProtocolType, BYTE byWayType,
                                                     SMS_PROCESSOR_FACTORY fnFactory);
    static SMS_PROCESSOR_FACTORY GetProcessorFactory(BYTE byProtocolType, BYTE byWayType);

protected:
    /* Reads the header of the gathered bytes: 1 when it is complete, 0 refused (last error 11). */
    BOOL ParseNewLinkHeader(BYTE byFirstOfBlock);
    /* The new-link call once the session ID is complete: an ENUM_SMS_NEW_LINK_RESULT. */
    int NewLinkWithApplication();

    INTER_ZEPA_HEADER m_struZepaHeader;
    BYTE m_byNewLinkData[INTER_SMS_NEW_LINK_DATA_LEN];
    DWORD m_dwNewLinkDataLen;
    DWORD m_dwNewLinkNeedLen;
    BYTE* m_pNewLinkSessionID;
    BYTE m_bySessionIDLen;
    DWORD m_dwNewLinkConsumed;
};

} // namespace NETTirel

#endif

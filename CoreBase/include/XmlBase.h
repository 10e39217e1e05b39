/* A cursor-style reader and writer of one XML document (over TinyXML). Readers parse, then walk with
 * find / into / next / out-of and read the cursor element's text and attributes; writers add below the
 * cursor and print. Texts returned point into the document or the printer and stay valid until either
 * changes. An object is used by one thread at a time. */
#ifndef XML_BASE_H
#define XML_BASE_H

#include "VDL_Types.h"

namespace Marlo {

class CXmlBasePrivate;

/* Encodings of ParseTextEx (TinyXML's own values). */
enum ENUM_XML_ENCODING { ENUM_XML_ENCODING_UNKNOWN = 0, ENUM_XML_ENCODING_UTF8 = 1, ENUM_XML_ENCODING_LEGACY = 2 };

/* Results of PrintElement. */
#define XML_PRINT_SUCC 0
#define XML_PRINT_TOO_LONG 1001
#define XML_PRINT_NO_ELEMENT 1006

class CXmlBase {
public:
    CXmlBase();
    /* A copy of the source's document; the cursor is on the copy's root element. */
    CXmlBase(const CXmlBase& src);
    CXmlBase& operator=(const CXmlBase&) = delete;
    virtual ~CXmlBase();

    /* ---- reading ---- */
    /* Replaces the document; the cursor goes to the root element. Where parsing stopped (non-null), or
     * null on a parse error. */
    const char* ParseText(const char* szText);
    const char* ParseTextEx(const char* szText, int iEncoding);
    BOOL LoadFile(const char* szPath);
    BOOL SaveFile(const char* szPath);

    /* From the cursor (the root element without one) through its following siblings. */
    BOOL FindElement(const char* szName);
    /* As FindElement, over all the cursor's siblings. */
    BOOL FindFirstElement(const char* szName);
    BOOL IntoElement();
    BOOL NextElement();
    BOOL PrevElement();
    /* To the parent element; at the top level the cursor is cleared and the result is false. */
    BOOL OutOfElement();
    BOOL ToRoot();

    const char* GetElementName();
    /* "" when the element has no text, null without cursor. */
    const char* GetElementText();
    const char* GetAttribute(const char* szName);
    const char* GetFirstAttributeValue();

    /* ---- writing ---- */
    BOOL AddRoot(const char* szName);
    BOOL AddDeclaration(const char* szVersion, const char* szEncoding);
    BOOL AddElement(const char* szName);
    BOOL AddElementWithText(const char* szName, const char* szText);
    BOOL AddElementCopy(const CXmlBase& other);
    BOOL SetElementText(const char* szName, const char* szText);
    BOOL SetAttribute(const char* szName, const char* szValue);

    BOOL RemoveElement();
    BOOL RemoveNextElement();
    BOOL RemovePrevElement();
    BOOL RemoveChildByName(const char* szName);
    BOOL RemoveChildByNameAndText(const char* szName, const char* szText);
    /* The n-th child element, counted from 1. */
    BOOL RemoveChildByIndex(DWORD dwIndex);

    /* ---- printing ---- */
    /* The cursor element with its subtree. */
    const char* GetElementString();
    DWORD GetElementLength();
    /* XML_PRINT_SUCC, XML_PRINT_NO_ELEMENT or XML_PRINT_TOO_LONG; the buffer is zeroed before the copy. */
    int PrintElement(char* pBuf, int iSize, int* piLen);
    BOOL PrintElementToBuffer(char* pBuf, DWORD dwSize, int* piLen);
    /* The whole document; terminated when there is room. */
    BOOL PrintDocument(char* pBuf, DWORD dwSize, int* piLen);

private:
    CXmlBasePrivate* m_pPrivate;
};

/* Typed read (types 0 to 4) or write (types 65 to 69) of one child element named szName:
 * 0 / 65 BOOL as "true" / "false" (a byte), 1 / 66 32-bit integer, 2 / 67 string of at most nArrayLen
 * characters (read: no terminator added), 3 / 68 byte, 4 / 69 16-bit integer. 1 on success. */
BOOL ConvertSingleNodeData(void* pValue, CXmlBase* pXml, const char* szName, BYTE byType, int nArrayLen);

} // namespace Marlo

#endif

/*
 * Wraps a TinyXML document together with a cursor, the element that most operations work on.
 * Parsing and loading replace the document and put the cursor on its root; navigation moves it,
 * and adding an element moves it onto the new one. Both live in a private part that may be null
 * after a failed allocation, so the methods check for that before they use it. Exceptions from
 * TinyXML steps that may allocate are turned into failure values. Printing goes mostly through one
 * shared printer, and the converter at the end moves single typed values between memory and
 * elements.
 */
#include "XmlBase.h"

#include "ComInterfaceCoreBase.h"
#include "XmlBasePrivate.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <strings.h>

namespace Marlo {

namespace {
/* Core object type of the XML wrapper's private part. */
const int XML_PRIVATE_OBJECT_TYPE = 3;

// Returns null instead of throwing, so that constructing a CXmlBase does not fail for lack of
// memory. The object then exists without a private part and its methods report failure.
CXmlBasePrivate* NewXmlPrivate()
{
    CXmlBasePrivate* pPrivate = nullptr;
    try {
        pPrivate = new (CoreBase_GetMemPoolIndex(XML_PRIVATE_OBJECT_TYPE)) CXmlBasePrivate();
    } catch (const std::exception&) {
        pPrivate = nullptr;
    }
    if (pPrivate == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CXmlBase::CXmlBase, new CXmlBasePrivate exception!! m_pPrivate[0x%X]",
                          (unsigned)(uintptr_t)pPrivate);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return pPrivate;
}

/* Runs a TinyXML step that may allocate; an allocation failure becomes the failure value. */
template <typename R, typename F>
R NoThrow(R failure, F fnStep)
{
    // Changes the step made before the exception are not undone; only the return value and the
    // last error report the failure.
    try {
        return fnStep();
    } catch (const std::exception&) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return failure;
    }
}

/* The text of an element: its first child when that is a text node, else "". */
const char* ElementText(const TiXmlElement* pElement)
{
    // For <a>x<b/></a> this gives "x", for <a><b/>x</a> it gives "". The pointer belongs to the
    // node and lasts only while that text is unchanged.
    const TiXmlNode* pChild = pElement->FirstChild();
    if (pChild != nullptr && pChild->ToText() != nullptr) {
        return pChild->Value();
    }
    return "";
}

/* Copies a printed text of iLen characters when it fits in dwSize; terminated when there is room. */
BOOL CopyPrinted(const char* szText, size_t uLen, char* pBuf, size_t uSize, int* piLen, BOOL bZero)
{
    // A text that exactly fills the buffer is accepted: 10 characters in 10 bytes are copied
    // without a terminator, so the caller must then rely on *piLen. The INT_MAX limit exists
    // because the length is reported as an int.
    if (pBuf == nullptr || uLen > uSize || uLen > (size_t)INT_MAX) {
        return FALSE;
    }
    if (bZero) {
        memset(pBuf, 0, uSize);
    }
    memcpy(pBuf, szText, uLen);
    if (uLen < uSize) {
        pBuf[uLen] = '\0';
    }
    if (piLen != nullptr) {
        *piLen = (int)uLen;
    }
    return TRUE;
}
} // namespace

CXmlBase::CXmlBase() : m_pPrivate(NewXmlPrivate()) {}

// Copies the whole tree, but not the position: the source's cursor points into the source's own
// nodes, so the new cursor starts at the root of the copy.
CXmlBase::CXmlBase(const CXmlBase& src) : m_pPrivate(NewXmlPrivate())
{
    if (m_pPrivate == nullptr || src.m_pPrivate == nullptr) {
        return;
    }
    NoThrow(FALSE, [&]() {
        m_pPrivate->m_Document = src.m_pPrivate->m_Document;
        m_pPrivate->m_pCursor = m_pPrivate->m_Document.RootElement();
        return TRUE;
    });
}

CXmlBase::~CXmlBase()
{
    if (m_pPrivate != nullptr) {
        m_pPrivate->m_pCursor = nullptr;
        delete m_pPrivate;
        m_pPrivate = nullptr;
    }
}

/* ---- reading ---- */

const char* CXmlBase::ParseText(const char* szText)
{
    return ParseTextEx(szText, ENUM_XML_ENCODING_UNKNOWN);
}

// Replaces the document with the parsed text and returns where parsing stopped, as a pointer into
// szText. Invalid arguments leave the old document alone, while a parse error leaves an empty one
// with no cursor. iEncoding is cast directly, so the ENUM_XML_ENCODING values must agree with
// TiXmlEncoding.
const char* CXmlBase::ParseTextEx(const char* szText, int iEncoding)
{
    if (m_pPrivate == nullptr || szText == nullptr || iEncoding < ENUM_XML_ENCODING_UNKNOWN ||
        iEncoding > ENUM_XML_ENCODING_LEGACY) {
        return nullptr;
    }
    CXmlBasePrivate* p = m_pPrivate;
    // Clear deletes the nodes, so the cursor is dropped first; it stays null if the parse fails or
    // throws.
    p->m_pCursor = nullptr;
    return NoThrow<const char*>(nullptr, [&]() -> const char* {
        p->m_Document.Clear();
        const char* pEnd = p->m_Document.Parse(szText, nullptr, (TiXmlEncoding)iEncoding);
        if (p->m_Document.Error()) {
            /* Nothing half-parsed stays behind. */
            p->m_Document.Clear();
            p->m_Document.ClearError();
            return nullptr;
        }
        p->m_pCursor = p->m_Document.RootElement();
        /* TinyXML answers null also when the text ends right after the last node. */
        return pEnd != nullptr ? pEnd : szText + strlen(szText);
    });
}

BOOL CXmlBase::LoadFile(const char* szPath)
{
    if (m_pPrivate == nullptr || szPath == nullptr) {
        return FALSE;
    }
    CXmlBasePrivate* p = m_pPrivate;
    /* The old document goes, and the cursor with it. */
    p->m_pCursor = nullptr;
    return NoThrow(FALSE, [&]() -> BOOL {
        p->m_Document.Clear();
        // A failed load leaves an empty document with its error reset, so the object can be used
        // for another load.
        if (!p->m_Document.LoadFile(szPath) || p->m_Document.Error()) {
            p->m_Document.Clear();
            p->m_Document.ClearError();
            return FALSE;
        }
        p->m_pCursor = p->m_Document.RootElement();
        return TRUE;
    });
}

// Writes the whole document, wherever the cursor stands.
BOOL CXmlBase::SaveFile(const char* szPath)
{
    if (m_pPrivate == nullptr || szPath == nullptr) {
        return FALSE;
    }
    return NoThrow(FALSE, [&]() -> BOOL { return m_pPrivate->m_Document.SaveFile(szPath) ? TRUE : FALSE; });
}

// Searches the cursor element and the siblings after it, neither children nor earlier siblings.
// With siblings a, b, c and the cursor on b, "c" is found but "a" is not. A repeated call finds
// the same element again, so step on with NextElement first. Without a cursor the search starts at
// the root; on failure the cursor stays.
BOOL CXmlBase::FindElement(const char* szName)
{
    if (m_pPrivate == nullptr || szName == nullptr) {
        return FALSE;
    }
    TiXmlElement* pStart =
        m_pPrivate->m_pCursor != nullptr ? m_pPrivate->m_pCursor : m_pPrivate->m_Document.RootElement();
    for (TiXmlElement* p = pStart; p != nullptr; p = p->NextSiblingElement()) {
        if (strcmp(p->Value(), szName) == 0) {
            m_pPrivate->m_pCursor = p;
            return TRUE;
        }
    }
    return FALSE;
}

// Searches all siblings by moving the cursor to the first one before calling FindElement.
BOOL CXmlBase::FindFirstElement(const char* szName)
{
    if (m_pPrivate == nullptr || szName == nullptr) {
        return FALSE;
    }
    TiXmlElement* pSaved = m_pPrivate->m_pCursor;
    if (pSaved != nullptr && pSaved->Parent() != nullptr) {
        m_pPrivate->m_pCursor = pSaved->Parent()->FirstChildElement();
    }
    if (FindElement(szName)) {
        return TRUE;
    }
    // FindElement searched from the moved cursor, so the old position has to be put back by hand.
    m_pPrivate->m_pCursor = pSaved;
    return FALSE;
}

BOOL CXmlBase::IntoElement()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr) {
        return FALSE;
    }
    // Text and comments before the first child element are skipped. If there is no child element,
    // the cursor stays where it is.
    TiXmlElement* pChild = m_pPrivate->m_pCursor->FirstChildElement();
    if (pChild == nullptr) {
        return FALSE;
    }
    m_pPrivate->m_pCursor = pChild;
    return TRUE;
}

// On the last sibling it returns FALSE and leaves the cursor there, which lets a loop end without
// losing its place.
BOOL CXmlBase::NextElement()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr) {
        return FALSE;
    }
    TiXmlElement* pNext = m_pPrivate->m_pCursor->NextSiblingElement();
    if (pNext == nullptr) {
        return FALSE;
    }
    m_pPrivate->m_pCursor = pNext;
    return TRUE;
}

BOOL CXmlBase::PrevElement()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr) {
        return FALSE;
    }
    TiXmlNode* pPrev = m_pPrivate->m_pCursor->PreviousSibling();
    if (pPrev == nullptr) {
        return FALSE;
    }
    m_pPrivate->m_pCursor = pPrev->ToElement();
    return TRUE;
}

// The root's parent is the document, which is no element. Leaving the root therefore clears the
// cursor and returns FALSE; ToRoot or a FindElement call gets back in.
BOOL CXmlBase::OutOfElement()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr) {
        return FALSE;
    }
    TiXmlNode* pParent = m_pPrivate->m_pCursor->Parent();
    m_pPrivate->m_pCursor = pParent != nullptr ? pParent->ToElement() : nullptr;
    return m_pPrivate->m_pCursor != nullptr ? TRUE : FALSE;
}

BOOL CXmlBase::ToRoot()
{
    if (m_pPrivate == nullptr) {
        return FALSE;
    }
    m_pPrivate->m_pCursor = m_pPrivate->m_Document.RootElement();
    return m_pPrivate->m_pCursor != nullptr ? TRUE : FALSE;
}

const char* CXmlBase::GetElementName()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr) {
        return nullptr;
    }
    return m_pPrivate->m_pCursor->Value();
}

// Null means that there is no current element, while "" means that the element does not start with
// text.
const char* CXmlBase::GetElementText()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr) {
        return nullptr;
    }
    return ElementText(m_pPrivate->m_pCursor);
}

const char* CXmlBase::GetAttribute(const char* szName)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr || szName == nullptr) {
        return nullptr;
    }
    // Null when the element has no such attribute, the same answer as without a cursor.
    return m_pPrivate->m_pCursor->Attribute(szName);
}

const char* CXmlBase::GetFirstAttributeValue()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr) {
        return nullptr;
    }
    const TiXmlAttribute* pAttr = m_pPrivate->m_pCursor->FirstAttribute();
    return pAttr != nullptr ? pAttr->Value() : nullptr;
}

/* ---- writing ---- */

BOOL CXmlBase::AddRoot(const char* szName)
{
    if (m_pPrivate == nullptr || szName == nullptr) {
        return FALSE;
    }
    return NoThrow(FALSE, [&]() -> BOOL {
        // The document owns the new node from here on, so it must not be deleted separately.
        if (m_pPrivate->m_Document.LinkEndChild(new TiXmlElement(szName)) == nullptr) {
            return FALSE;
        }
        // RootElement is the first top-level element, so if the document already had one, the
        // cursor lands on that and not on the new element.
        m_pPrivate->m_pCursor = m_pPrivate->m_Document.RootElement();
        return TRUE;
    });
}

// Appends at the end of the document, so call it before AddRoot to have the declaration come
// first. The cursor does not move.
BOOL CXmlBase::AddDeclaration(const char* szVersion, const char* szEncoding)
{
    if (m_pPrivate == nullptr || szVersion == nullptr || szEncoding == nullptr) {
        return FALSE;
    }
    return NoThrow(FALSE, [&]() -> BOOL {
        return m_pPrivate->m_Document.LinkEndChild(new TiXmlDeclaration(szVersion, szEncoding, "")) != nullptr ? TRUE
                                                                                                               : FALSE;
    });
}

// Adds below the cursor and steps into the new element, so successive calls nest: adding "a" and
// then "b" gives <a><b/></a>. Call OutOfElement in between to make them siblings.
BOOL CXmlBase::AddElement(const char* szName)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr || szName == nullptr) {
        return FALSE;
    }
    return NoThrow(FALSE, [&]() -> BOOL {
        TiXmlNode* pNew = m_pPrivate->m_pCursor->LinkEndChild(new TiXmlElement(szName));
        if (pNew == nullptr) {
            return FALSE;
        }
        m_pPrivate->m_pCursor = pNew->ToElement();
        return TRUE;
    });
}

BOOL CXmlBase::AddElementWithText(const char* szName, const char* szText)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr || szName == nullptr || szText == nullptr) {
        return FALSE;
    }
    return NoThrow(FALSE, [&]() -> BOOL {
        // The insert calls store clones, so these stack objects may go out of scope. The cursor
        // must be set from the returned node, not from stElement.
        TiXmlElement stElement(szName);
        stElement.InsertEndChild(TiXmlText(szText));
        TiXmlNode* pNew = m_pPrivate->m_pCursor->InsertEndChild(stElement);
        if (pNew == nullptr) {
            return FALSE;
        }
        m_pPrivate->m_pCursor = pNew->ToElement();
        return TRUE;
    });
}

// Clones the other object's current element with all its children below this cursor, then moves
// the cursor onto the clone. The other document is not changed.
BOOL CXmlBase::AddElementCopy(const CXmlBase& other)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr || other.m_pPrivate == nullptr ||
        other.m_pPrivate->m_pCursor == nullptr) {
        return FALSE;
    }
    return NoThrow(FALSE, [&]() -> BOOL {
        TiXmlNode* pNew = m_pPrivate->m_pCursor->InsertEndChild(*other.m_pPrivate->m_pCursor);
        if (pNew == nullptr) {
            return FALSE;
        }
        m_pPrivate->m_pCursor = pNew->ToElement();
        return TRUE;
    });
}

// Looks for szName from the cursor on, as FindElement does, and leaves the cursor on the match
// even if the change then fails. An element without a child is refused, as no text node is created
// here.
BOOL CXmlBase::SetElementText(const char* szName, const char* szText)
{
    if (szText == nullptr || !FindElement(szName)) {
        return FALSE;
    }
    TiXmlNode* pChild = m_pPrivate->m_pCursor->FirstChild();
    if (pChild == nullptr) {
        return FALSE;
    }
    return NoThrow(FALSE, [&]() -> BOOL {
        pChild->SetValue(szText);
        return TRUE;
    });
}

BOOL CXmlBase::SetAttribute(const char* szName, const char* szValue)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr || szName == nullptr || szValue == nullptr) {
        return FALSE;
    }
    return NoThrow(FALSE, [&]() -> BOOL {
        m_pPrivate->m_pCursor->SetAttribute(szName, szValue);
        return TRUE;
    });
}

// Deletes the current element with its children and moves the cursor to the parent. After removing
// the root there is no cursor, though the result is TRUE.
BOOL CXmlBase::RemoveElement()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr) {
        return FALSE;
    }
    // Must be read before the removal, because RemoveChild deletes the node the cursor points to.
    TiXmlNode* pParent = m_pPrivate->m_pCursor->Parent();
    if (pParent == nullptr || !pParent->RemoveChild(m_pPrivate->m_pCursor)) {
        return FALSE;
    }
    m_pPrivate->m_pCursor = pParent->ToElement();
    return TRUE;
}

// Only the sibling is deleted, so the cursor stays valid and in place.
BOOL CXmlBase::RemoveNextElement()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr) {
        return FALSE;
    }
    TiXmlElement* pNext = m_pPrivate->m_pCursor->NextSiblingElement();
    TiXmlNode* pParent = m_pPrivate->m_pCursor->Parent();
    if (pNext == nullptr || pParent == nullptr) {
        return FALSE;
    }
    return pParent->RemoveChild(pNext) ? TRUE : FALSE;
}

BOOL CXmlBase::RemovePrevElement()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr) {
        return FALSE;
    }
    TiXmlNode* pPrev = m_pPrivate->m_pCursor->PreviousSibling();
    TiXmlNode* pParent = m_pPrivate->m_pCursor->Parent();
    if (pPrev == nullptr || pParent == nullptr) {
        return FALSE;
    }
    return pParent->RemoveChild(pPrev) ? TRUE : FALSE;
}

// Removes the first direct child of that name; deeper descendants are not searched.
BOOL CXmlBase::RemoveChildByName(const char* szName)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr || szName == nullptr) {
        return FALSE;
    }
    TiXmlElement* pChild = m_pPrivate->m_pCursor->FirstChildElement(szName);
    if (pChild == nullptr) {
        return FALSE;
    }
    return m_pPrivate->m_pCursor->RemoveChild(pChild) ? TRUE : FALSE;
}

// Removes the first direct child whose name and leading text both match. A child without leading
// text matches an empty szText.
BOOL CXmlBase::RemoveChildByNameAndText(const char* szName, const char* szText)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr || szName == nullptr || szText == nullptr) {
        return FALSE;
    }
    for (TiXmlElement* p = m_pPrivate->m_pCursor->FirstChildElement(szName); p != nullptr;
         p = p->NextSiblingElement(szName)) {
        if (strcmp(ElementText(p), szText) == 0) {
            // Returns at once, since p is deleted and the loop could not step on from it.
            return m_pPrivate->m_pCursor->RemoveChild(p) ? TRUE : FALSE;
        }
    }
    return FALSE;
}

// The index counts from 1 and covers child elements only: with children a, b, c, index 2 removes
// b. Index 0 is refused.
BOOL CXmlBase::RemoveChildByIndex(DWORD dwIndex)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr || dwIndex == 0) {
        return FALSE;
    }
    DWORD dwCount = 0;
    for (TiXmlElement* p = m_pPrivate->m_pCursor->FirstChildElement(); p != nullptr; p = p->NextSiblingElement()) {
        if (++dwCount == dwIndex) {
            return m_pPrivate->m_pCursor->RemoveChild(p) ? TRUE : FALSE;
        }
    }
    return FALSE;
}

/* ---- printing ---- */

const char* CXmlBase::GetElementString()
{
    // The returned text lives in the shared printer. It stays valid until the next
    // GetElementString, GetElementLength, PrintElementToBuffer or PrintDocument call on this
    // object, so copy it if it is needed longer.
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr) {
        return nullptr;
    }
    return NoThrow<const char*>(nullptr, [&]() -> const char* {
        /* A printer only appends: each print starts from an empty one. */
        m_pPrivate->m_Printer = TiXmlPrinter();
        m_pPrivate->m_pCursor->Accept(&m_pPrivate->m_Printer);
        return m_pPrivate->m_Printer.CStr();
    });
}

// Prints the element anew to measure it, which invalidates a pointer from an earlier
// GetElementString. The terminator is not counted.
DWORD CXmlBase::GetElementLength()
{
    if (GetElementString() == nullptr) {
        return 0;
    }
    return (DWORD)m_pPrivate->m_Printer.Size();
}

// Uses a printer of its own, so text returned by GetElementString stays valid. XML_PRINT_TOO_LONG
// also stands for a null buffer, a negative size and a failed allocation.
int CXmlBase::PrintElement(char* pBuf, int iSize, int* piLen)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_pCursor == nullptr) {
        return XML_PRINT_NO_ELEMENT;
    }
    return NoThrow(XML_PRINT_TOO_LONG, [&]() -> int {
        TiXmlPrinter stPrinter;
        m_pPrivate->m_pCursor->Accept(&stPrinter);
        // The sign is tested before the cast, which would turn a negative size into a huge one.
        if (iSize < 0 || !CopyPrinted(stPrinter.CStr(), stPrinter.Size(), pBuf, (size_t)iSize, piLen, TRUE)) {
            return XML_PRINT_TOO_LONG;
        }
        return XML_PRINT_SUCC;
    });
}

// Prints through the shared printer, so earlier GetElementString pointers are lost. The unused
// rest of the buffer is zeroed.
BOOL CXmlBase::PrintElementToBuffer(char* pBuf, DWORD dwSize, int* piLen)
{
    const char* szText = GetElementString();
    if (szText == nullptr) {
        return FALSE;
    }
    return CopyPrinted(szText, m_pPrivate->m_Printer.Size(), pBuf, dwSize, piLen, TRUE);
}

BOOL CXmlBase::PrintDocument(char* pBuf, DWORD dwSize, int* piLen)
{
    if (m_pPrivate == nullptr) {
        return FALSE;
    }
    return NoThrow(FALSE, [&]() -> BOOL {
        m_pPrivate->m_Printer = TiXmlPrinter();
        m_pPrivate->m_Document.Accept(&m_pPrivate->m_Printer);
        // Unlike the element prints, the buffer is not cleared first: after the text and its
        // terminator, old bytes remain.
        return CopyPrinted(m_pPrivate->m_Printer.CStr(), m_pPrivate->m_Printer.Size(), pBuf, dwSize, piLen, FALSE);
    });
}

/* ---- typed single-node conversion ---- */

namespace {
// Each write code is its read code plus 65, for instance 1 and 66 for an int.
// XML_CONVERT_READ_LAST is only the border between the two groups, not a type of its own.
enum {
    XML_CONVERT_READ_BOOL = 0,
    XML_CONVERT_READ_INT = 1,
    XML_CONVERT_READ_STRING = 2,
    XML_CONVERT_READ_BYTE = 3,
    XML_CONVERT_READ_WORD = 4,
    XML_CONVERT_READ_LAST = 63,
    XML_CONVERT_WRITE_BOOL = 65,
    XML_CONVERT_WRITE_INT = 66,
    XML_CONVERT_WRITE_STRING = 67,
    XML_CONVERT_WRITE_BYTE = 68,
    XML_CONVERT_WRITE_WORD = 69
};

// Copies bytes instead of assigning through a cast pointer, so pValue may have any alignment. The
// target must have room for sizeof(T) bytes.
template <typename T>
void StoreValue(void* pValue, T value)
{
    memcpy(pValue, &value, sizeof(value));
}

// Counterpart of StoreValue, with the same freedom of alignment.
template <typename T>
T LoadValue(const void* pValue)
{
    T value;
    memcpy(&value, pValue, sizeof(value));
    return value;
}

// Finds szName from the cursor on and converts its text. The cursor stays on the element found, so
// consecutive reads must follow document order unless the caller moves it back. A missing or empty
// element gives FALSE and leaves pValue as it was.
BOOL ReadSingleNode(void* pValue, CXmlBase* pXml, const char* szName, BYTE byType, int nArrayLen)
{
    if (!pXml->FindElement(szName)) {
        return FALSE;
    }
    const char* szText = pXml->GetElementText();
    if (szText == nullptr || szText[0] == '\0') {
        return FALSE;
    }
    switch (byType) {
    case XML_CONVERT_READ_BOOL:
        // Letter case does not matter, but other spellings such as "1" are refused.
        if (strcasecmp(szText, "true") == 0) {
            StoreValue<BYTE>(pValue, 1);
        } else if (strcasecmp(szText, "false") == 0) {
            StoreValue<BYTE>(pValue, 0);
        } else {
            return FALSE;
        }
        return TRUE;
    case XML_CONVERT_READ_INT:
        StoreValue<int32_t>(pValue, (int32_t)strtoll(szText, nullptr, 10));
        return TRUE;
    case XML_CONVERT_READ_STRING: {
        size_t uMax = nArrayLen > 0 ? (size_t)nArrayLen : 0;
        // No terminator is written: "abc" with nArrayLen 8 stores three bytes. The caller must
        // clear the array beforehand, and a text that fills it has no terminator at all.
        memcpy(pValue, szText, strnlen(szText, uMax));
        return TRUE;
    }
    case XML_CONVERT_READ_BYTE:
        StoreValue<BYTE>(pValue, (BYTE)strtoll(szText, nullptr, 10));
        return TRUE;
    case XML_CONVERT_READ_WORD:
        StoreValue<WORD>(pValue, (WORD)strtoll(szText, nullptr, 10));
        return TRUE;
    default:
        return FALSE;
    }
}

// Turns the value into text and adds it as a child of the cursor element, which must therefore be
// the intended parent. On success the cursor ends on that parent again.
BOOL WriteSingleNode(const void* pValue, CXmlBase* pXml, const char* szName, BYTE byType, int nArrayLen)
{
    char szNumber[32] = {0};
    const char* szText = szNumber;
    char* pCut = nullptr;
    switch (byType) {
    case XML_CONVERT_WRITE_BOOL: {
        BYTE byValue = LoadValue<BYTE>(pValue);
        // A stored BOOL byte must be exactly 0 or 1, so a corrupt value is not written as "true".
        if (byValue > 1) {
            return FALSE;
        }
        szText = byValue == 1 ? "true" : "false";
        break;
    }
    case XML_CONVERT_WRITE_INT:
        snprintf(szNumber, sizeof(szNumber), "%d", LoadValue<int32_t>(pValue));
        break;
    case XML_CONVERT_WRITE_STRING: {
        if (nArrayLen <= 0) {
            return FALSE;
        }
        szText = static_cast<const char*>(pValue);
        // No terminator within the array means that the text fills it. With nArrayLen 4 and the
        // bytes a, b, c, d, a five-byte copy "abcd" plus zero is made, so that nothing past the
        // array is read.
        if (strnlen(szText, (size_t)nArrayLen) >= (size_t)nArrayLen) {
            pCut = static_cast<char*>(CoreBase_NewArray((DWORD)nArrayLen + 1));
            if (pCut == nullptr) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ConvertSingleNodeData, NewArray failed, nArrayLen[%d]",
                                  nArrayLen);
                CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
                return FALSE;
            }
            memset(pCut, 0, (size_t)nArrayLen + 1);
            memcpy(pCut, szText, (size_t)nArrayLen);
            szText = pCut;
        }
        break;
    }
    case XML_CONVERT_WRITE_BYTE:
        snprintf(szNumber, sizeof(szNumber), "%u", (unsigned)LoadValue<BYTE>(pValue));
        break;
    case XML_CONVERT_WRITE_WORD:
        snprintf(szNumber, sizeof(szNumber), "%u", (unsigned)LoadValue<WORD>(pValue));
        break;
    default:
        return FALSE;
    }
    BOOL bRet = pXml->AddElementWithText(szName, szText);
    if (pCut != nullptr) {
        // The new node holds its own copy of the text, so the temporary one is released whether or
        // not the insert succeeded.
        CoreBase_DelArray(pCut);
    }
    if (!bRet) {
        return FALSE;
    }
    /* Back to the parent, so that the next value is written beside this one. */
    pXml->OutOfElement();
    return TRUE;
}
} // namespace

// Reads or writes one value depending on byType: up to 63 reads, above that writes. Codes without
// a case, such as 5 or 64, reach a default branch and give FALSE. nArrayLen matters only for
// strings.
BOOL ConvertSingleNodeData(void* pValue, CXmlBase* pXml, const char* szName, BYTE byType, int nArrayLen)
{
    if (pValue == nullptr || pXml == nullptr || szName == nullptr) {
        return FALSE;
    }
    if (byType <= XML_CONVERT_READ_LAST) {
        return ReadSingleNode(pValue, pXml, szName, byType, nArrayLen);
    }
    return WriteSingleNode(pValue, pXml, szName, byType, nArrayLen);
}

} // namespace Marlo

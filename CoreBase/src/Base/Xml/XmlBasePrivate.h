/* The private part of CXmlBase: the document, the printer of the print operations and the cursor. */
#ifndef XML_BASE_PRIVATE_H
#define XML_BASE_PRIVATE_H

#include "ObjectBasePrivate.h"

#include <tinyxml.h>

namespace Marlo {

class CXmlBasePrivate : public CObjectBasePrivate {
public:
    CXmlBasePrivate() : m_pCursor(nullptr) {}
    ~CXmlBasePrivate() override { m_pCursor = nullptr; }

    TiXmlDocument m_Document;
    TiXmlPrinter m_Printer;
    /* An element of m_Document, or null: searches then start at the root element. */
    TiXmlElement* m_pCursor;
};

} // namespace Marlo

#endif

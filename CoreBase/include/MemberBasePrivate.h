/* The private part of a member: its slot number in the manager that holds it. */
#ifndef MEMBER_BASE_PRIVATE_H
#define MEMBER_BASE_PRIVATE_H

#include "ObjectBasePrivate.h"

#include <atomic>

namespace Marlo {

class CMemberBasePrivate : public CObjectBasePrivate {
public:
    CMemberBasePrivate();
    ~CMemberBasePrivate() override;

    /* -1 until the manager places the member. */
    std::atomic<int32_t> m_iIndex;
};

} // namespace Marlo

#endif

/* The private part of a control object: its re-entrant mutex and its counters. */
#ifndef CTRL_BASE_PRIVATE_H
#define CTRL_BASE_PRIVATE_H

#include "VDL_Classes.h"

#include <atomic>

namespace Marlo {

class CCtrlBasePrivate {
public:
    CCtrlBasePrivate();
    virtual ~CCtrlBasePrivate();
    CCtrlBasePrivate(const CCtrlBasePrivate&) = delete;
    CCtrlBasePrivate& operator=(const CCtrlBasePrivate&) = delete;

    VDL_Mutex m_mutex;
    DWORD m_dwInitCount;              /* under m_mutex */
    std::atomic<int32_t> m_iUseCount; /* calls in flight */
    BOOL m_bReleasing;                /* under m_mutex: the last Fini is waiting or releasing */
};

} // namespace Marlo

#endif

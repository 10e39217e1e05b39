/* The private part of a control object: its re-entrant mutex and its counters. */
#ifndef CTRL_BASE_PRIVATE_H
#define CTRL_BASE_PRIVATE_H

#include "VDL.h"

#include <atomic>

namespace Marlo {

class CCtrlBasePrivate {
public:
    CCtrlBasePrivate();
    virtual ~CCtrlBasePrivate();
    CCtrlBasePrivate(const CCtrlBasePrivate&) = delete;
    CCtrlBasePrivate& operator=(const CCtrlBasePrivate&) = delete;

    VDL_MUTEX_T m_hMutex;
    BOOL m_bCreated;
    DWORD m_dwInitCount;                 /* under m_hMutex */
    std::atomic<int32_t> m_iUseCount;    /* calls in flight */
    BOOL m_bReleasing;                   /* under m_hMutex: the last Fini is waiting or releasing */
};

} // namespace Marlo

#endif

/* A semaphore a thread can wait on with a time limit. */
#ifndef CORE_SIGNAL_H
#define CORE_SIGNAL_H

#include "VDL_Types.h"

namespace Marlo {

class CCoreSignalPrivate;

class CCoreSignal {
public:
    CCoreSignal();
    virtual ~CCoreSignal();
    CCoreSignal(const CCoreSignal&) = delete;
    CCoreSignal& operator=(const CCoreSignal&) = delete;

    /* Makes the semaphore with count 0. */
    BOOL Create();
    /* True also when nothing was created. */
    BOOL Destroy();
    BOOL Post();
    /* True only when signalled within dwMs milliseconds. */
    BOOL TimedWait(DWORD dwMs);
    /* Waits without limit; false at once when not created. */
    BOOL Wait();

private:
    CCoreSignalPrivate* m_pPrivate;
};

} // namespace Marlo

#endif

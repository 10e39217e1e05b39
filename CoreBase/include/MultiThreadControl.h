/* Pause, resume and stop hand-shake between a controlling thread and one worker thread. The worker
 * calls CheckPause once per loop turn; waits are sleeps of the poll interval. */
#ifndef MULTI_THREAD_CONTROL_H
#define MULTI_THREAD_CONTROL_H

#include "VDL_Types.h"

namespace Marlo {

class CMultiThreadControlPrivate;

class CMultiThreadControl {
public:
    CMultiThreadControl();
    virtual ~CMultiThreadControl();
    CMultiThreadControl(const CMultiThreadControl&) = delete;
    CMultiThreadControl& operator=(const CMultiThreadControl&) = delete;

    BOOL CheckResource();
    /* Worker side: stays here while a pause is requested and running lasts. */
    void CheckPause();
    /* Requests a pause and waits until the worker is paused (or running ends). */
    void Pause();
    /* Withdraws the pause and waits until the worker has left it (or running ends). */
    void Resume();
    /* A worker started next stops at its first CheckPause until Resume. */
    void StartPaused();
    /* Ends running; every waiting side returns. */
    void Stop();

private:
    CMultiThreadControlPrivate* m_pPrivate;
};

} // namespace Marlo

#endif

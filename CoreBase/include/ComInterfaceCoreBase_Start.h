/* The start check of the CoreBase_ functions. The call is counted in flight before the check, so a
 * last stop that has already found no call in flight makes the check fail instead of letting the call
 * run into released services. */
#ifndef COM_INTERFACE_CORE_BASE_START_H
#define COM_INTERFACE_CORE_BASE_START_H

#include "CoreGlobalCtrlBase.h"

namespace Marlo {

/* fnCall's answer while the core is started; otherwise last error 3 and the failure value. */
template <class R, class Fn>
R CoreBase_WhenStarted(R failValue, Fn fnCall)
{
    CCtrlUseGuard guard(GetCoreGlobalCtrl());
    if (!guard.IsInit()) {
        return failValue;
    }
    return fnCall();
}

/* The same for functions without a result. */
template <class Fn>
void CoreBase_DoWhenStarted(Fn fnCall)
{
    CCtrlUseGuard guard(GetCoreGlobalCtrl());
    if (guard.IsInit()) {
        fnCall();
    }
}

} // namespace Marlo

#endif

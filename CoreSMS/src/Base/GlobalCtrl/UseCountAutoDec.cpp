#include "UseCountAutoDec.h"

#include "ComInterfaceCoreBase.h"

namespace NETTirel {

CUseCountAutoDec::CUseCountAutoDec(Marlo::CCtrlCoreBase* pCtrl)
    : Marlo::CCtrlUseGuard(pCtrl), m_pCount(pCtrl != nullptr ? pCtrl->GetUseCount() : nullptr)
{
    if (m_pCount == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CUseCountAutoDec::CUseCountAutoDec, pCount == NULL");
        CoreBase_Assert();
    }
}

CUseCountAutoDec::~CUseCountAutoDec()
{
    // The count still includes this call; what it falls to must not be negative.
    if (m_pCount != nullptr && m_pCount->load() - 1 < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CUseCountAutoDec::~CUseCountAutoDec, Invalid Count[%d]",
                          (int)(m_pCount->load() - 1));
        CoreBase_Assert();
    }
    m_pCount = nullptr;
}

} // namespace NETTirel

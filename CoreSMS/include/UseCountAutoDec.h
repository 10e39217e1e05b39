/* The guard every framed export holds for its whole run: it counts the call in flight, so the last stop
 * waits for it, and it must be built before the export's start check. */
#ifndef USE_COUNT_AUTO_DEC_H
#define USE_COUNT_AUTO_DEC_H

#include "CtrlCoreBase.h"

#include <atomic>

namespace NETTirel {

class CUseCountAutoDec : public Marlo::CCtrlUseGuard {
public:
    explicit CUseCountAutoDec(Marlo::CCtrlCoreBase* pCtrl);
    ~CUseCountAutoDec() override;
    CUseCountAutoDec(const CUseCountAutoDec&) = delete;
    CUseCountAutoDec& operator=(const CUseCountAutoDec&) = delete;

private:
    std::atomic<int32_t>* m_pCount;
};

} // namespace NETTirel

#endif

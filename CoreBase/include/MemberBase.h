/* An object that lives in a slot of a manager (CMemberMgrBase) and knows its slot number. */
#ifndef MEMBER_BASE_H
#define MEMBER_BASE_H

#include "MemberBasePrivate.h"
#include "ObjectBase.h"

namespace Marlo {

class CMemberBase : public CObjectBase {
public:
    CMemberBase();
    ~CMemberBase() override;

    /* True when the member's private part exists. */
    virtual BOOL CheckResource();
    /* Called by the manager under the slot's write lock with AllocIndex2's start argument; 0 fails the
     * allocation. */
    virtual BOOL Start(UINT64 qwStartParam);
    virtual BOOL Stop();

    /* The member's index, -1 before it is placed or without a private part. */
    int GetIndex() const;
    BOOL SetIndex(int iIndex);

protected:
    CMemberBasePrivate* m_pPrivate;
};

} // namespace Marlo

#endif

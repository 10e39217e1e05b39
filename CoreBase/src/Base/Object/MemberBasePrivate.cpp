/*
 * Starts a member's slot number at -1, meaning none assigned yet.
 */
#include "MemberBasePrivate.h"

namespace Marlo {

CMemberBasePrivate::CMemberBasePrivate() : m_iIndex(-1) {}

CMemberBasePrivate::~CMemberBasePrivate() {}

} // namespace Marlo

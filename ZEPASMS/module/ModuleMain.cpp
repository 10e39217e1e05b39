// The module's own translation unit: the exports come from the static libraries linked in whole.
#include "VDL_Types.h"

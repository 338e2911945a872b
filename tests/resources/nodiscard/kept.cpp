// The twin of dropped.cpp that must build: the same call, its result used or
// dropped on purpose.
#include "engine/core/ZkTypes.h"

ZKSTATUS Flush();

ZKSTATUS CloseVolume() {
  (void)Flush();  // a second flush: the first one's status stands
  return Flush();
}

// Must not build where warnings are errors: a status call whose result is dropped.
#include "engine/core/ZkTypes.h"

ZKSTATUS Flush();

void CloseVolume() {
  Flush();
}

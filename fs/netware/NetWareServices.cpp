// NetWare entry points of the engine core that wait for the volume support.
#include "fs/netware/NetWareServices.h"

ZKSTATUS NetWareRegisterVolumes() { return ZK_OK; }

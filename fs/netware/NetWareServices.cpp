// The registry's entry point lives with the registry (NetWareRegistry.cpp).
#include "fs/netware/NetWareServices.h"

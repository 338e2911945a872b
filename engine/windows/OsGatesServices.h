// The Windows services layer's calls that the drive-letter layer and the gates
// make: administrative shares of a drive letter, and two questions about the
// running system. The services layer defines them; the defaults in
// OsGatesServices.cpp answer as a machine with no server service until it does.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// The share "X$" of the partition's letter; 0 for a partition without a letter.
ZKSTATUS ntCreateAdministrativeShare(PART_INFO* pi);
ZKSTATUS ntDeleteAdministrativeShare(PART_INFO* pi);
bool ntIsServer();
bool ntIsAdministrator();

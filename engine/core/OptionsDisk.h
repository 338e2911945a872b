// Search of the preference sector on the first disk.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;

// Chooses the preference sector of the first disk, a sector of track 0 outside every
// partition that carries the mark (else the file), and remembers it. Writes nothing.
void FindPreferenceSector(DISK_INFO* di);

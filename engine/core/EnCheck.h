// The partition check entry: prepares the error list and the progress, locks the
// partition, opens its file-system object where the checker needs one and hands
// over to the checker of its kind. The findings stay in g_ErrorList afterwards.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
class FILESYSTEM_BASE;

// Error-list limits while a check runs.
constexpr u32 ENCHECK_LIST_CAPACITY = 100;
constexpr u32 ENCHECK_COUNTED_MAX = 30;
constexpr u32 ENCHECK_THRESHOLD = 96;

// fix: non-zero when fixing is allowed.
ZKSTATUS enCheck(PART_INFO* pi, u32 fix);
// fs: the partition's object for the kinds that need one, else none.
ZKSTATUS zkCheckFs(PART_INFO* pi, FILESYSTEM_BASE* fs, u32 fix);
ZKSTATUS zkCheckNTRegAlignment();

// Growing and shrinking an NTFS volume offline, the shrink in place, and the MFT
// walk both use to move attribute runs out of reserved cluster extents.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
class NTFS_FILESYSTEM;
class Progress;
struct SOTF_EXTENT;

constexpr u32 NTFS_RESIZE_TEST_BAD = 1;               // flags bit 0: test the new area

// The volume grown or shrunk to newSects sectors; unless keepTable, its table entry
// too (before any data when growing, after everything when shrinking).
ZKSTATUS ntfsResize(PART_INFO* pi, u32 newSects, u32 keepTable, u32 flags);
// Shrinks in place; relocation and newRuns map the runs past the new end (the
// caller copied their clusters).
ZKSTATUS zkShrinkNtfsOnTheFly(NTFS_FILESYSTEM* volume, u32 newSects, u32 oldSects,
                              SOTF_EXTENT* relocation, SOTF_EXTENT* newRuns);
// Every non-resident attribute's runs moved out of the reserved extents, or through
// the relocation lists. A record is written only after the bitmap on disk holds its
// new clusters; clusters a move gives up stay used until the walk ends.
ZKSTATUS RelocateClusters(NTFS_FILESYSTEM* volume, Progress* progress, u32 low, u32 high,
                          const SOTF_EXTENT* relocation, const SOTF_EXTENT* newRuns,
                          u32 rewriteCompressed, u32 keepMft, u32 keepLog);

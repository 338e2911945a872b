// Fault injection for tests, from ZK_FAULTS: items separated by ',' (blanks allowed).
//
//   read@D:S       every read of disk D that covers sector S fails (Windows error 30)
//   write@D:S      every write of disk D that covers sector S fails (29); nothing is written
//   rw@D:S         both
//   read@D:S-E, write@D:S-E, rw@D:S-E   the same for sectors S to E inclusive
//   writes@D:N     the first N writes of disk D succeed, every later one fails (29)
//   write@D:S#K, write@D:S-E#K   only the K-th write (K from 1) touching the sectors fails
//
// D is the ZK_DISKS entry number, S, E and N decimal. A failed transfer moves no data.
#pragma once
#include <string>
#include <vector>

#include "engine/core/ZkTypes.h"

namespace platform {

struct FaultRule {
  enum Kind : u8 { Read = 1, Write = 2, ReadWrite = 3, WritesAfter = 4 };
  Kind kind = Read;
  u32 disk = 0;
  u64 first = 0;  // sector range, or the write budget for WritesAfter
  u64 last = 0;
  u64 nth = 0;    // Write only: just the nth write over the range fails (0: every one)
};

struct FaultSet {
  std::vector<FaultRule> rules;
};

// Parses a ZK_FAULTS value; bad items add a message to errors.
void ParseFaults(const char* value, FaultSet& out, std::vector<std::string>& errors);

// Whether a transfer of sectors [sector, sector + count) on a disk must fail.
// A write that passes counts against the disk's write budget.
bool FaultOnRead(u32 disk, u64 sector, u64 count);
bool FaultOnWrite(u32 disk, u64 sector, u64 count);
// Forgets the write counts (done by ReloadConfig).
void ResetFaultCounters();
// The writes of a disk that passed since the counts were last forgotten.
u64 WritesDone(u32 disk);

}  // namespace platform

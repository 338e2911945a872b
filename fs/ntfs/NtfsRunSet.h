// Runs of clusters as the attribute code keeps them (a doubly linked list), and
// RUN_SET: a copied list of runs that can be sorted and intersected with another,
// to hold all runs of a record and compare records' clusters.
#pragma once
#include "engine/core/ZkTypes.h"

// cluster: first cluster on the volume; NTFS_RUN_HOLE a run without clusters
// (written without an offset), NTFS_RUN_MINUS1 one whose cluster number is -1.
struct NTFS_RUN {
  NTFS_RUN* next;
  NTFS_RUN* prev;
  s32 cluster;
  u32 count;
};
constexpr s32 NTFS_RUN_HOLE = -2;
constexpr s32 NTFS_RUN_MINUS1 = -1;

// Where InsertNode puts the new run.
constexpr u32 RUN_INSERT_ONLY = 1;
constexpr u32 RUN_INSERT_BEFORE = 2;
constexpr u32 RUN_INSERT_AFTER = 3;
constexpr u32 RUN_INSERT_END = 4;
constexpr u32 RUN_INSERT_BEFORE_LAST = 5;

// A new run in the list *list (first run, or null): the only run whenever the list
// is empty, else by mode (2 and 3 need the reference run). 3 without memory, 4 for
// a mode or reference that does not fit the list. made, when given, gets the run.
ZKSTATUS InsertNode(NTFS_RUN** list, NTFS_RUN* reference, s32 cluster, u32 count, u32 mode,
                    NTFS_RUN** made = nullptr);
// Frees every run of the list and nulls it.
void FreeNodes(NTFS_RUN** list);

class RUN_SET {
 public:
  RUN_SET() { Init(); }
  ~RUN_SET() { Free(); }
  RUN_SET(const RUN_SET&) = delete;
  RUN_SET& operator=(const RUN_SET&) = delete;

  void Init();
  // Copies a list into the empty set: 4 when the set is not empty or no runs are
  // given, 3 without memory (the set stays empty).
  ZKSTATUS CopyFrom(const NTFS_RUN* runs);
  // Mode 1 copies into the empty set (725 when not empty), mode 4 appends copies at
  // the end; modes 2, 3, 5 and 6 give 1, others 4.
  ZKSTATUS Append(const NTFS_RUN* runs, u32 mode);
  void Free();
  // By first cluster, ascending; 4 for an empty set.
  ZKSTATUS Sort();
  // Sorts both sets and answers a new list (free it with FreeNodes) of every range
  // both hold, ends inclusive; null when they share none. Runs without real
  // clusters (hole and -1 runs) hold no clusters and share none.
  NTFS_RUN* Intersect(RUN_SET& other);

  NTFS_RUN* first;
  NTFS_RUN* last;
};

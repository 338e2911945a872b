// The NTFS check's findings that carry their own repair. A problem object goes to
// LogError; when it may be fixed the host is asked and, on a positive answer, its
// Fix runs the repair at once while the check still holds the volume.
#pragma once
#include "engine/core/ErrorList.h"
#include "engine/core/ZkTypes.h"
#include "fs/ntfs/NtfsRunSet.h"

class NTFS_FILESYSTEM;
class USAGE_BITMAP;

// Fix answers.
constexpr u32 NTFS_FIX_REPAIR = 1;
constexpr u32 NTFS_FIX_DELETE_ALL = 2;
constexpr u32 NTFS_FIX_KEEP_ONE = 4;
constexpr u32 NTFS_FIX_SAVE = 5;
constexpr u32 NTFS_FIX_FREE = 6;

class NTFS_CHECK_PROBLEM : public ERROR_OBJECT {
 public:
  // mode 1 offers the repair (may-be-fixed set).
  NTFS_CHECK_PROBLEM(NTFS_FILESYSTEM* volume, u32 code, u32 severity, u32 mode, u32 first, u32 second);
  // 0 at once when fixed already; 1 for an answer the class does not take; else the
  // repair's status, fixed set on 0.
  u32 Fix(FIX_ANSWER* answer) override;
  // Parameter nodes of 32-bit values (decimal texts); 3 without memory, a full list
  // counts as done.
  virtual ZKSTATUS AddParameters(u32 a, u32 b);
  virtual ZKSTATUS AddParameter(u32 a);
  virtual ZKSTATUS Prepare() { return ZK_OK; }

  NTFS_FILESYSTEM* volume;
  u32 firstValue;
  u32 secondValue;

 protected:
  virtual bool Accepts(u32 answer) const = 0;
  virtual ZKSTATUS Repair(FIX_ANSWER* answer) = 0;
  // One owned text node with its value at the end of the parameter list.
  ZKSTATUS AppendText(const char16_t* text, u32 value);
  ZKSTATUS AppendNumber(u32 value);
};

// Sizes of an attribute (1630), or through the index code a stale entry (1604).
class NTFS_ATTR_LENGTH_PROBLEM : public NTFS_CHECK_PROBLEM {
 public:
  NTFS_ATTR_LENGTH_PROBLEM(NTFS_FILESYSTEM* v, u32 code, u32 severity, u32 mode, u32 record)
      : NTFS_CHECK_PROBLEM(v, code, severity, mode, record, 0) {}

 protected:
  bool Accepts(u32 answer) const override { return answer == NTFS_FIX_REPAIR; }
  ZKSTATUS Repair(FIX_ANSWER* answer) override;
};

class NTFS_INDEX_INFO_PROBLEM : public NTFS_CHECK_PROBLEM {
 public:
  NTFS_INDEX_INFO_PROBLEM(NTFS_FILESYSTEM* v, u32 severity, u32 mode, u32 directory, u32 record)
      : NTFS_CHECK_PROBLEM(v, ZK_CHK_NAME_MISMATCH, severity, mode, directory, record) {}
  ZKSTATUS AddParameter(u32) override { return ZK_BAD_PARAMETER; }
  ZKSTATUS Prepare() override { return ZK_BAD_PARAMETER; }

 protected:
  bool Accepts(u32 answer) const override { return answer == NTFS_FIX_REPAIR; }
  ZKSTATUS Repair(FIX_ANSWER* answer) override;
};

class NTFS_VOLUME_BITMAP_PROBLEM : public NTFS_CHECK_PROBLEM {
 public:
  NTFS_VOLUME_BITMAP_PROBLEM(NTFS_FILESYSTEM* v, u32 severity, u32 mode, USAGE_BITMAP* claim, u32 record)
      : NTFS_CHECK_PROBLEM(v, ZK_CHK_CROSS_LINK, severity, mode, 0, record), claim(claim) {}
  ZKSTATUS AddParameters(u32, u32) override { return ZK_BAD_PARAMETER; }
  ZKSTATUS AddParameter(u32) override { return ZK_BAD_PARAMETER; }
  USAGE_BITMAP* claim;   // the check's claim map (not owned)

 protected:
  bool Accepts(u32 answer) const override { return answer == NTFS_FIX_REPAIR; }
  ZKSTATUS Repair(FIX_ANSWER* answer) override;
};

class NTFS_LOST_CLUSTERS_PROBLEM : public NTFS_CHECK_PROBLEM {
 public:
  NTFS_LOST_CLUSTERS_PROBLEM(NTFS_FILESYSTEM* v, u32 severity, u32 mode, u32 first, u32 last)
      : NTFS_CHECK_PROBLEM(v, ZK_CHK_LOST_CLUSTERS, severity, mode, first, last) {}
  ZKSTATUS AddParameter(u32) override { return ZK_BAD_PARAMETER; }
  ZKSTATUS Prepare() override { return ZK_BAD_PARAMETER; }

 protected:
  bool Accepts(u32 answer) const override { return answer == NTFS_FIX_SAVE || answer == NTFS_FIX_FREE; }
  ZKSTATUS Repair(FIX_ANSWER* answer) override;
};

class NTFS_CROSS_LINK_PROBLEM : public NTFS_CHECK_PROBLEM {
 public:
  NTFS_CROSS_LINK_PROBLEM(NTFS_FILESYSTEM* v, u32 severity, u32 mode, u32 record, u32 type)
      : NTFS_CHECK_PROBLEM(v, ZK_CROSS_LINKED, severity, mode, record, type) {}
  ~NTFS_CROSS_LINK_PROBLEM() override { FreeNodes(&shared); }
  ZKSTATUS AddParameters(u32, u32) override { return ZK_BAD_PARAMETER; }
  ZKSTATUS AddParameter(u32) override { return ZK_BAD_PARAMETER; }
  // Lists every record sharing clusters with firstValue (itself too).
  ZKSTATUS Prepare() override;
  // The records of the parameter list, in list order.
  u32 ListedCount() const { return texts.GetCount(); }
  u32 ListedRecord(u32 i);
  ZKSTATUS AddListed(const char16_t* name, u32 record) { return AppendText(name, record); }

  NTFS_RUN* shared = nullptr;   // the shared cluster extents
  u32 deleted = 0;              // records the repair deleted

 protected:
  bool Accepts(u32 answer) const override {
    return answer == NTFS_FIX_DELETE_ALL || answer == NTFS_FIX_KEEP_ONE;
  }
  ZKSTATUS Repair(FIX_ANSWER* answer) override;
};

ZKSTATUS ntfsFindCrossLinks(NTFS_CROSS_LINK_PROBLEM* problem, u32 record, NTFS_FILESYSTEM* volume);

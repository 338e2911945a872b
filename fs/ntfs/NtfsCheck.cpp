// The NTFS check: the system records' format and content, every record's runs
// claimed in a map of the volume's clusters, lost clusters, every directory's
// index, and records no directory lists. Findings go to the engine error list;
// those with a repair go as problem objects the host may fix at once.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Messages.h"
#include "engine/core/Options.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsCheck.h"
#include "fs/ntfs/NtfsCheckSummary.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsNames.h"
#include "fs/ntfs/NtfsNewRecord.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsServices.h"
#include "fs/ntfs/NtfsSupport.h"
#include "fs/ntfs/NtfsVerify.h"
#include "engine/core/MessageIds.h"

namespace {

// The severity ranks a finding in the error list and does not by itself stop anything. A pass
// stops when Report answers non-zero, or when the code after it returns an error of its own.
constexpr u32 kWarning = 64;
constexpr u32 kError = 96;
constexpr u32 kFatal = 128;
constexpr const char* kLabel = "NTFS Check";
// Passed with a length of 4, which leaves out the terminating zero.
const char16_t kI30[] = u"$I30";
// A flag inside the $FILE_NAME value, separate from FRS_DIRECTORY in the record header.
// CheckIndexStructure wants both set before it takes a record for a directory.
constexpr u32 kFileDirectoryBit = 0x10000000;
// A record header flag. UserRecord asks no unnamed $DATA of a record that has it, does not count
// it as a file, and leaves out the encryption test on its runs.
constexpr u16 kRecordFlag4 = 0x04;
constexpr u32 kCompressedIndexOperation = 0x08000000;   // a permitted-operation bit of PART_INFO::Flags

// The conversion test (modes 2 and 3).
constexpr u32 kConversionBoxFlags = 0x400C;
constexpr u32 kAnswerStop = 5;

// These codes lie inside the 1600 to 1699 range that ReportCode gives two parameters. The narrower
// range picks out findings that may become a question to the user, or end the check as cancelled.
bool ConversionCode(ZKSTATUS code) { return code >= 1680 && code <= 1699; }
// Of the conversion findings only these are warnings a user may go past: an
// attribute FAT drops, a named stream, kept file versions.
u32 ConversionSeverity(ZKSTATUS code) {
  return (code == ZK_CHK_CONVERSION_TYPE || code == ZK_CHK_NAMED_STREAM || code == ZK_CHK_FILE_VERSIONS)
             ? 64
             : 96;
}

// Rounds up: CeilDiv(4097, 4096) is 8192 / 4096 = 2, and CeilDiv(0, 4096) is 0. A zero divisor
// gives 0 instead of a fault. The sum a + b - 1 must fit in 64 bits.
u64 CeilDiv(u64 a, u64 b) { return b ? (a + b - 1) / b : 0; }
// Saturates where a plain cast would wrap, so a count too large for a 32-bit field shows as the
// largest value and not as a small wrong one.
u32 Clip32(u64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(v); }

// A plain finding with up to two numbers as owned parameter texts.
class NTFS_CHECK_FINDING : public UNFIXABLE_ERROR {
 public:
  using UNFIXABLE_ERROR::UNFIXABLE_ERROR;
  // Appends one number as decimal text along with its value. The largest u32, 4294967295, has 10
  // digits, so 12 characters hold it with its zero. The digits are plain ASCII, which makes
  // widening them one by one enough.
  bool Add(u32 v) {
    char digits[12];
    std::snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(v));
    char16_t wide[12];
    u32 i = 0;
    for (; digits[i]; ++i) wide[i] = static_cast<char16_t>(digits[i]);
    wide[i] = 0;
    ERROR_TEXT_NODE* node = new (std::nothrow) ERROR_TEXT_NODE;
    // Once texts.Add succeeds the node belongs to the list. On either failure it is still owned
    // here and is deleted, and the finding keeps the parameters it had before.
    if (!node || node->SetText(wide, v) != ZK_OK || texts.Add(node, 0) != ZK_OK) {
      delete node;
      return false;
    }
    return true;
  }
};

// Looks at the signature alone. Callers that need a live record also test Valid() and FRS_IN_USE,
// and a zero FRS_BASE when it must be a base record.
bool IsFileRecord(const u8* b) {
  return b && b[0] == 'F' && b[1] == 'I' && b[2] == 'L' && b[3] == 'E';
}

// The state of one check, passed by reference through the phases. The order of the phases matters:
// the content check of record 0 creates the record maps and that of record 6 the cluster maps, and
// what the system and user passes leave set in them is what the lost cluster and orphan passes
// report.
struct CHECK {
  PART_INFO* pi = nullptr;
  u32 mode = 0;
  NTFS_FILESYSTEM* fs = nullptr;
  // volumeMap stays as the volume bitmap was read. claim starts as the same copy, and its bits are
  // cleared as records claim their clusters, so a bit left set is a used cluster with no owner.
  // unreferenced starts as the MFT bitmap and loses the records that are accounted for.
  USAGE_BITMAP volumeMap, claim, unreferenced, directoryMap;
  u32 clusterBytes = 0;
  u64 clusters = 0;
  // Counted from volumeMap, not from the runs the records claim. The free cluster count in the
  // summary and in the room test for a conversion is the cluster count less this.
  u64 usedClusters = 0;
  // Sums of the run totals of records that passed their checks. A record with a finding is mostly
  // left out, so these need not add up to usedClusters.
  u64 userClusters = 0, userSlack = 0, directoryClusters = 0, systemClusters = 0, badClusters = 0,
      holes = 0;
  // systemRecords leaves out records 5 and 11. UserPass starts directories at 1 for the root,
  // since its loop begins at record 16.
  u32 files = 0, systemRecords = 0, directories = 0, compressedRecords = 0, smallestBlock = 4096;
  // Lost clusters are offered for repair only when every in-use record's runs
  // were claimed in full and no repair deleted a record: else they may be live.
  bool claimedAll = true;
  bool deletedRecord = false;
  // Set when an index walk fails, even if a repair then lets the walk finish. It makes OrphanPass
  // look up a record's names before calling it an orphan.
  bool indexWalkStopped = false;
  // Modes 2 and 3: clusters a FAT conversion needs, the FAT's sectors per cluster,
  // mode 2's extra slack sectors, and the warnings shown once per check.
  u64 needed = 0;
  // Chosen in ConversionLimits from the partition's length, and used for the slack that
  // ConversionChecks adds up in mode 2.
  u32 targetSectors = 0;
  u64 fatSlackSectors = 0;
  bool warnedVersions = false, warnedNamed = false, warnedType = false;
  // Records the user pass opened and found no directory, and phyWriteCount() at
  // its end: with nothing written since, the index pass need not open them again.
  std::vector<bool> plainRecords;
  u64 writesAfterUserPass = ~0ull;
  // Records whose unnamed $DATA the user pass opened, and phyWriteCount() at its
  // start: with nothing written since, the index pass need not open it again.
  std::vector<bool> dataOpens;
  u64 writesBeforeUserPass = ~0ull;

  bool Converting() const { return mode == 2 || mode == 3; }
  // A conversion warning put to the user; answer 5 stops the check (7).
  ZKSTATUS Warn(u32 message) {
    // Without a host there is nobody to ask, and the check goes on as if the user had accepted the
    // warning.
    APP_CALLBACKS* host = GetAppCallbacks();
    if (!host) return ZK_OK;
    const u32 answer = host->MessageBox(GetString(message), kConversionBoxFlags, GetString(MSG_NTFS_CONVERSION_WARNING), 0);
    return answer == kAnswerStop ? ZK_CANCELED : ZK_OK;
  }

  // A plain report; 0 lets the check go on.
  ZKSTATUS Report(u32 code, u32 severity, u32 count = 0, u32 a = 0, u32 b = 0) {
    // Without an error list the finding would be lost, so the call answers non-zero and the caller
    // stops.
    if (!g_ErrorList) return ZK_NO_MEMORY;
    auto* r = new (std::nothrow) NTFS_CHECK_FINDING(code, severity);
    if (!r) return ZK_NO_MEMORY;
    // count says how many of a and b are real parameters, so a value of 0 can still be shown. The
    // object has not been handed to the list yet, which is why a failure deletes it here.
    if ((count >= 1 && !r->Add(a)) || (count >= 2 && !r->Add(b))) {
      delete r;
      return ZK_NO_MEMORY;
    }
    ERROR_OBJECT* e = r;
    return LogError(g_ErrorList, &e, nullptr);
  }
  // Reported with the record and attribute type for the codes 1600 to 1699.
  ZKSTATUS ReportCode(ZKSTATUS code, u32 severity, u32 n, u32 type) {
    if (code >= 1600 && code <= 1699) return Report(code, severity, 2, n, type);
    return Report(code, severity);
  }
  // Logs a problem; fixed tells whether the host's repair succeeded.
  ZKSTATUS Log(NTFS_CHECK_PROBLEM* p, bool* fixed) {
    *fixed = false;
    if (!g_ErrorList) {
      delete p;
      return ZK_NO_MEMORY;
    }
    u32 handle = 0;
    ERROR_OBJECT* e = p;
    const ZKSTATUS rc = LogError(g_ErrorList, &e, &handle);
    // The repair may have run inside LogError, so its result is read from the object found again
    // by handle and not through p. If no object is found, fixed stays false.
    ERROR_OBJECT* after = ERROR_HANDLE_NODE::GetErrorObject(handle);
    *fixed = after && after->fixed;
    return rc;
  }
  // Tags go to the debug log and mark the place a finding came from, while Report feeds the error
  // list. The same code can be reported from several places, and the tag tells them apart.
  void Tag(const char* tag) { DbgPrintf("[%s]\n", tag); }
  void Tag(const char* tag, u32 a) { DbgPrintf("(%s %lu)\n", tag, static_cast<unsigned long>(a)); }
  void Tag(const char* tag, u32 a, u32 b) {
    DbgPrintf("(%s %lu %lu)\n", tag, static_cast<unsigned long>(a), static_cast<unsigned long>(b));
  }
};

// A null handle counts as closed, because ClaimRecord leaves null behind when a repair removed the
// record or it could not be opened again.
ZKSTATUS Closed(NTFS_FILESYSTEM* fs, NTFS_FRS** frs) { return *frs ? fs->CloseFrs(frs) : ZK_OK; }

// The check only reads: closing an attribute it opened writes nothing back, so
// the close cannot fail and its answer is not looked at.
void ReleaseAttr(NTFS_FRS* frs, NTFS_ATTR** a) { (void)frs->CloseAttr(a); }

// ---- Claiming a record's runs, with the problems that carry a repair ----

// What the run verifier's failure led to.
enum class RunOutcome { Clean, Skip, End };

// Sets the record's real clusters in the claim map again, so that a second run
// of the verifier after a repair claims them afresh.
void Unclaim(CHECK& c, NTFS_FRS* frs) {
  RUN_SET* set = frs->GetRunSet();
  if (!set) return;
  // A negative cluster marks a run without disk space, which has no bits to set. The end is summed
  // in 64 bits, so a damaged run reaching past the map is passed over and does not wrap round to a
  // low cluster.
  for (const NTFS_RUN* r = set->first; r; r = r->next)
    if (r->cluster >= 0 && static_cast<u64>(r->cluster) + r->count <= c.claim.GetBitCount())
      c.claim.SetRange(static_cast<u32>(r->cluster), r->count);
}

// Whether any of the record's clusters is free in the volume bitmap as read.
bool HasUnallocated(CHECK& c, NTFS_FRS* frs) {
  RUN_SET* set = frs->GetRunSet();
  if (!set) return false;
  // The bounds are inclusive, hence the - 1. One clear bit settles the question, so the limit is
  // 1, where the full counts elsewhere pass ~0u.
  for (const NTFS_RUN* r = set->first; r; r = r->next)
    if (r->cluster >= 0 && static_cast<u64>(r->cluster) + r->count <= c.volumeMap.GetBitCount() &&
        c.volumeMap.GetClearCount(static_cast<u32>(r->cluster), static_cast<u32>(r->cluster) + r->count - 1, 1))
      return true;
  return false;
}

// Runs the verifier on an open base record, turning 1534 and 1630 into problems.
// *result gets a code that ends the check (a report's non-zero answer, or the
// finding itself for the user pass).
RunOutcome ClaimRecord(CHECK& c, NTFS_FRS** frsp, u32 n, u32 encryptionTest, bool userPass,
                       NTFS_RUN_TOTALS* t, ZKSTATUS* result) {
  NTFS_FRS* frs = *frsp;
  *result = ZK_OK;
  // The verifier clears the record's clusters in the claim map as it goes. A cluster already clear
  // shows up as a cross link, either because another record claimed it or because the volume
  // bitmap never had it set.
  ZKSTATUS rc = VerifyAttributeRuns(frs, &c.claim, encryptionTest, t);
  // Counted after the first run of the verifier whatever its outcome. The second run after a
  // repair does not come by here, so a record counts once.
  if (t->compressed) ++c.compressedRecords;
  if (rc == ZK_OK) return RunOutcome::Clean;
  c.Tag(userPass ? "FUSER09" : "FFSYS02", n);
  // After other failures the record's runs may be claimed in part. Clusters still set in the claim
  // map could then be live data, and clearing this flag keeps LostClusterPass from offering to
  // free them.
  if (rc != ZK_CHK_CROSS_LINK) c.claimedAll = false;
  NTFS_CHECK_PROBLEM* problem = nullptr;
  const char* againTag = nullptr;
  bool crossLink = false;
  if (rc == ZK_CHK_CROSS_LINK) {
    // This tells the two causes of the code apart. If every cluster of the record was marked used
    // from the start, another record must have claimed one before, and the files are cross-linked.
    // If one was free in the volume bitmap, the bitmap is what needs the repair.
    if (!HasUnallocated(c, frs)) {
      c.Tag(userPass ? "FUSER10" : "FFSYS03", n);
      auto* p = new (std::nothrow) NTFS_CROSS_LINK_PROBLEM(c.fs, kError, c.mode, n, t->lastType);
      if (!p) {
        *result = ZK_NO_MEMORY;
        return RunOutcome::End;
      }
      // The problem must be prepared before it is logged, since the host may run the repair at
      // once. When that fails, the cause is reported first, then ZK_CHK_PROBLEM_LIST, and the
      // check ends even if both reports let it go on.
      const ZKSTATUS prepared = p->Prepare();
      if (prepared != ZK_OK) {
        delete p;
        ZKSTATUS r = c.Report(prepared, kError);
        if (r == ZK_OK) r = c.Report(ZK_CHK_PROBLEM_LIST, kFatal);
        *result = r != ZK_OK ? r : ZK_CHK_PROBLEM_LIST;
        return RunOutcome::End;
      }
      problem = p;
      crossLink = true;
      againTag = userPass ? "FUSER11" : "FFSYS04";
    } else {
      problem = new (std::nothrow) NTFS_VOLUME_BITMAP_PROBLEM(c.fs, kError, c.mode, &c.claim, n);
      againTag = userPass ? "FUSER12" : "FFSYS05";
    }
  } else if (rc == ZK_CHK_SIZES) {
    auto* p = new (std::nothrow) NTFS_ATTR_LENGTH_PROBLEM(c.fs, ZK_CHK_SIZES, kError, c.mode, n);
    // A failure to add the parameters drops the object and leaves problem null, which the test
    // further down turns into ZK_NO_MEMORY. A failed allocation takes the same way.
    if (p && p->AddParameters(n, t->lastType) != ZK_OK) {
      delete p;
      p = nullptr;
    }
    problem = p;
    againTag = userPass ? "FUSER13" : "FFSYS06";
  } else {
    // A conversion warning is put to the user and the record left; a conversion
    // error is reported and stops the check as cancelled.
    const bool conversion = userPass && c.Converting() && ConversionCode(rc);
    if (conversion && ConversionSeverity(rc) == kWarning) {
      const ZKSTATUS r = c.Warn(CheckCodeToMessage(rc));
      if (r != ZK_OK) {
        *result = r;
        return RunOutcome::End;
      }
      return RunOutcome::Skip;
    }
    const ZKSTATUS r = c.ReportCode(rc, kError, n, t->lastType);
    if (r != ZK_OK) {
      *result = r;
      return RunOutcome::End;
    }
    // Here the two passes part. A system record's finding lets the pass go on with the next
    // record, while in the user pass it ends the check with the finding's own code, or with
    // ZK_CANCELED for a conversion error.
    if (userPass) {
      *result = conversion ? ZK_CANCELED : rc;
      return RunOutcome::End;
    }
    return RunOutcome::Skip;
  }
  if (!problem) {
    *result = ZK_NO_MEMORY;
    return RunOutcome::End;
  }
  bool fixed = false;
  // Set for a cross link alone. It guards the casts below, because the object found by handle may
  // be another kind of problem that has no deleted flag or record list.
  auto* cross = crossLink ? static_cast<NTFS_CROSS_LINK_PROBLEM*>(problem) : nullptr;
  u32 handle = 0;
  // The repair may delete or rewrite this very record: the check lets go of it
  // first, so that its copy is not written back over the repair.
  (void)c.fs->CloseFrs(frsp);  // read only: nothing of the check's to write
  {
    ERROR_OBJECT* e = problem;
    if (!g_ErrorList) {
      delete problem;
      *result = ZK_NO_MEMORY;
      return RunOutcome::End;
    }
    const ZKSTATUS r = LogError(g_ErrorList, &e, &handle);
    ERROR_OBJECT* after = ERROR_HANDLE_NODE::GetErrorObject(handle);
    fixed = after && after->fixed;
    // Looked at even when the repair as a whole did not succeed: a record deleted on the way
    // changes which clusters have an owner, and the lost clusters must then not be offered for
    // freeing.
    if (cross && after && static_cast<NTFS_CROSS_LINK_PROBLEM*>(after)->deleted) c.deletedRecord = true;
    if (cross && after && fixed) {
      // Records the repair deleted are no longer in any index.
      auto* p = static_cast<NTFS_CROSS_LINK_PROBLEM*>(after);
      for (u32 i = 0; i < p->ListedCount(); ++i) {
        // The list may name records that survived the repair. Those that are now clear in the MFT
        // bitmap are gone and leave the unreferenced map, or OrphanPass would report them; the
        // others keep their bit.
        const u32 m = p->ListedRecord(i);
        if (m < c.unreferenced.GetBitCount() && c.fs->MftBitmap()->IsClear(m)) c.unreferenced.ClearBit(m);
      }
    }
    if (r != ZK_OK) {
      *result = r;
      return RunOutcome::End;
    }
  }
  // The MFT bitmap is asked first, so that a record the repair deleted is not opened again. The
  // null handle tells the callers there is nothing left to close.
  const bool gone = n < c.fs->MftBitmap()->GetBitCount() && c.fs->MftBitmap()->IsClear(n);
  if (gone || c.fs->OpenFrs(n, FRS_MODE_IN_USE, frsp) != ZK_OK) {
    *frsp = nullptr;
    return RunOutcome::Skip;
  }
  // The record is open again but its fault remains. Skip keeps its clusters out of the totals and,
  // in the user pass, leaves out the rest of its checks.
  if (!fixed) return RunOutcome::Skip;
  // Repaired: the record is verified again.
  frs = *frsp;
  // The first run already cleared some of this record's bits. Without setting them again, the
  // second run would find the record cross-linked with itself.
  Unclaim(c, frs);
  const u32 before = c.compressedRecords;
  rc = VerifyAttributeRuns(frs, &c.claim, encryptionTest, t);
  c.compressedRecords = before;
  if (rc == ZK_OK) return RunOutcome::Clean;
  // A second failure is reported plainly with no further repair offered, which keeps a repair that
  // does not help from being tried over and over.
  c.Tag(againTag, n);
  const ZKSTATUS r = c.ReportCode(rc, kError, n, t->lastType);
  if (r != ZK_OK) *result = r;
  return r != ZK_OK ? RunOutcome::End : RunOutcome::Skip;
}

// ---- First system pass ----

bool NameIs(const u8* v, u32 length, const char16_t* name, u32 nameLength) {
  // The fixed part must be present before the length byte is read, and then the whole name must
  // lie inside the value. The length is one byte, so at most 255 characters go into the array of
  // 256.
  if (length < FN_NAME || FN_NAME + 2u * v[FN_NAME_LENGTH] > length) return false;
  char16_t a[256];
  const u32 n = v[FN_NAME_LENGTH];
  for (u32 i = 0; i < n; ++i) a[i] = static_cast<char16_t>(Get16(v + FN_NAME + 2 * i));
  return CompareNames(n, a, nameLength, name) == 0;
}

// The index root checks of the root directory and $Extend.
ZKSTATUS CheckIndexStructure(CHECK& c, NTFS_FRS* frs, u32 n, const char* tags[5]) {
  ZKSTATUS r = ZK_OK;
  NTFS_ATTR* name = nullptr;
  // Starts from the record header's flag. The first $FILE_NAME can turn it off, when its value is
  // unusable or lacks the directory bit, but never on.
  bool directory = (Get16(frs->Base() + FRS_FLAGS) & FRS_DIRECTORY) != 0;
  if (frs->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, 0, &name) == ZK_OK) {
    u32 length = 0;
    const u8* v = name->GetResidentValue(&length);
    if (!v || length < FN_NAME || !(Get32(v + FN_FLAGS) & kFileDirectoryBit)) directory = false;
    ReleaseAttr(frs, &name);
  }
  if (!directory) {
    c.Tag(tags[0], n);
    r = c.Report(ZK_CHK_DIRECTORY_FLAG, kError, 2, n, ATTR_TYPE_FILE_NAME);
    if (r != ZK_OK) return r;
  }
  NTFS_ATTR* root = nullptr;
  // A missing $I30 root is not reported here, because FormatCheck has reported it already and then
  // has this check skipped.
  if (frs->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_INDEX_ROOT, 4, kI30, 0, &root) != ZK_OK) return ZK_OK;
  u32 length = 0;
  const u8* v = root->GetResidentValue(&length);
  if (!v) {
    ReleaseAttr(frs, &root);
    c.Tag(tags[2], n);
    r = c.Report(ZK_NEEDS_RESIDENT, kFatal);
    return r != ZK_OK ? r : ZK_NEEDS_RESIDENT;
  }
  // Copied so that the attribute can be closed before the reports, which may return early; v is
  // not used after the close.
  const std::vector<u8> value(v, v + length);
  ReleaseAttr(frs, &root);
  // The tests below read fields up to offset 27. A value shorter than the two 16-byte headers is
  // reported and left, whatever the report answers, or they would read past its end.
  if (value.size() < 32) {
    c.Tag(tags[1], n);
    return c.Report(ZK_CHK_INDEX_ROOT, kError, 2, n, ATTR_TYPE_INDEX_ROOT);
  }
  // The collation number must be 1, and the block size stored at offset 8 must agree with the one
  // the byte at offset 12 gives for this volume's cluster size.
  if (Get32(&value[4]) != 1 || Get32(&value[8]) != RecordSize(value[12], c.clusterBytes, 1)) {
    c.Tag(tags[3], n);
    r = c.Report(ZK_CHK_INDEX_ROOT, kError, 2, n, ATTR_TYPE_INDEX_ROOT);
    if (r != ZK_OK) return r;
  }
  // The first entry must follow the 16-byte index header directly, so at offset 32 of the value,
  // and the size in use must equal the size allocated.
  if (Get32(&value[16]) != 16 || Get32(&value[20]) != Get32(&value[24])) {
    c.Tag(tags[4], n);
    r = c.Report(ZK_CHK_INDEX_ROOT, kError, 2, n, ATTR_TYPE_INDEX_ROOT);
  }
  return r;
}

// Opens the unnamed $DATA (or a named one); a failure is reported with its code.
ZKSTATUS OpenData(CHECK& c, NTFS_FRS* frs, const char* tag, u32 n, u32 severity, NTFS_ATTR** a,
                  bool* stop, s32 nameLength = ATTR_NO_NAME, const char16_t* name = nullptr) {
  *stop = false;
  ZKSTATUS rc = frs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, nameLength, name, 0, a);
  if (rc == ZK_OK) return ZK_OK;
  *a = nullptr;
  *stop = true;
  c.Tag(tag, n);
  // The answer is the report's, which is zero when the check may go on. Callers must therefore
  // test *stop, and not the return value, to learn that the attribute is not open.
  rc = c.Report(rc, severity);
  return rc;
}

// A bad cluster where the new FATs would lie (the first allocated run of $Bad,
// after its leading hole, starting below the clusters needed).
ZKSTATUS BadClustersInFatArea(CHECK& c, NTFS_FRS* frs) {
  NTFS_ATTR* bad = nullptr;
  if (frs->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, 4, u"$Bad", 0, &bad) != ZK_OK) return ZK_OK;
  s64 cluster = -1;
  u32 length = 0;
  // The first lookup gives the length of the leading hole, and the second asks for the cluster
  // right after it. With a hole of 1000 clusters that is position 1000. If the file starts with an
  // allocated run, the first answer is kept; if the second lookup fails, there is no bad cluster
  // to compare.
  if (bad->LookupCluster(0, &cluster, nullptr, nullptr, &length, nullptr) == ZK_OK && cluster < 0 &&
      bad->LookupCluster(length, &cluster, nullptr, nullptr, nullptr, nullptr) != ZK_OK)
    cluster = -1;
  ReleaseAttr(frs, &bad);
  // The first system pass runs before any file or directory adds to needed. At this point it holds
  // just the start amount from ConversionLimits, the two FATs and 32 clusters, which is the area
  // meant here.
  if (cluster < 0 || static_cast<u64>(cluster) >= c.needed) return ZK_OK;
  c.Tag("F000806");
  return c.Report(ZK_BAD_CLUSTER_IN_FAT, kError);
}

// The content check of system record n.
ZKSTATUS ContentCheck(CHECK& c, NTFS_FRS* frs, u32 n) {
  NTFS_FILESYSTEM* fs = c.fs;
  const u8* boot = fs->BootSector();
  const u32 recordBytes = fs->RecordBytes();
  NTFS_ATTR* a = nullptr;
  bool stop = false;
  ZKSTATUS r = ZK_OK;
  // Records 9 and 12 to 15 have no content check and take the default. An answer of zero lets the
  // pass go on even when a finding was logged.
  switch (n) {
    case 0: {
      DbgPrintf("%s:     Comparing positions of MFT\n", kLabel);
      r = OpenData(c, frs, "F000001", n, kError, &a, &stop);
      if (stop) return r;
      s64 cluster = -1;
      (void)a->LookupCluster(0, &cluster, nullptr, nullptr, nullptr, nullptr);  // a failed lookup leaves -1: reported as a mismatch
      ReleaseAttr(frs, &a);
      const u64 bootMft = Get64(boot + 0x30);
      if (cluster < 0 || static_cast<u64>(cluster) != bootMft) {
        DbgPrintf("(F000001 %lu %lu)\n", static_cast<unsigned long>(cluster), static_cast<unsigned long>(bootMft));
        r = c.Report(ZK_CHK_MFT_POSITION, kWarning);
        if (r != ZK_OK) return r;
      }
      DbgPrintf("%s:     Checking MFT Bitmap size\n", kLabel);
      // The unreferenced-record map starts as the MFT bitmap.
      const u32 bits = static_cast<u32>(fs->GetMftBitmapBits());
      // UserRecord and VerifyIndex take records off this map, and OrphanPass reports what is left.
      // It is a copy, so the volume's own MFT bitmap is not touched.
      if (c.unreferenced.Create(bits, false) != ZK_OK || c.unreferenced.CopyFrom(fs->MftBitmap()) != ZK_OK) {
        c.Tag("F000004");
        r = c.Report(ZK_NO_MEMORY, kFatal);
        return r != ZK_OK ? r : ZK_NO_MEMORY;
      }
      // The directory map stays fully set (a parent not a directory never reports).
      if (c.directoryMap.Create(bits, true) != ZK_OK) return ZK_NO_MEMORY;
      return ZK_OK;
    }
    case 1: {
      DbgPrintf("%s:     Checking size of MFT Mirror\n", kLabel);
      r = OpenData(c, frs, "F000101", n, kError, &a, &stop);
      if (stop) return r;
      // The mirror must have room for four records, for example 4096 bytes with records of 1024,
      // though the loop below compares three.
      if (a->GetDataSize() < 4ull * recordBytes) {
        c.Tag("F000102", static_cast<u32>(a->GetDataSize()), 4 * recordBytes);
        r = c.Report(ZK_CHK_MIRROR_SIZE, kWarning);
      }
      if (r == ZK_OK) {
        DbgPrintf("%s:     Comparing positions of MFT Mirror\n", kLabel);
        s64 cluster = -1;
        (void)a->LookupCluster(0, &cluster, nullptr, nullptr, nullptr, nullptr);  // a failed lookup leaves -1: reported as a mismatch
        if (cluster < 0 || static_cast<u64>(cluster) != Get64(boot + 0x38)) {
          c.Tag("F000104");
          r = c.Report(ZK_CHK_MIRROR_POSITION, kWarning);
        }
      }
      NTFS_FRS* mft = nullptr;
      NTFS_ATTR* mftData = nullptr;
      // A warning above that stopped the check also skips the comparison. If record 0 cannot be
      // opened the comparison is left out without a report.
      if (r == ZK_OK && fs->OpenFrs(0, FRS_MODE_IN_USE, &mft) == ZK_OK) {
        if (mft->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &mftData) != ZK_OK) {
          c.Tag("F000103");
          r = c.Report(ZK_NTFS_NOT_FOUND, kError);
        } else {
          DbgPrintf("%s:     Comparing contents of MFT and MFT Mirror\n", kLabel);
          std::vector<u8> one(recordBytes), two(recordBytes);
          for (u32 i = 0; i < 3 && r == ZK_OK; ++i) {
            DbgPrintf("%s:   Checking MFT Mirror Entry %lu\n", kLabel, static_cast<unsigned long>(i));
            u32 got = 0;
            ZKSTATUS rr = mftData->Read(static_cast<u64>(i) * recordBytes, one.data(), recordBytes, &got);
            // A read that succeeds but delivers less than a record counts as a failure too,
            // reported as ZK_SEEK_ERROR. Otherwise bytes left in the buffer from the record before
            // would be compared.
            if (rr != ZK_OK || got != recordBytes) {
              c.Tag("F000105", i);
              r = c.Report(rr != ZK_OK ? rr : ZK_SEEK_ERROR, kWarning);
              break;
            }
            rr = a->Read(static_cast<u64>(i) * recordBytes, two.data(), recordBytes, &got);
            if (rr != ZK_OK || got != recordBytes) {
              c.Tag("F000106", i);
              r = c.Report(rr != ZK_OK ? rr : ZK_SEEK_ERROR, kWarning);
              break;
            }
            // Whole records are compared byte for byte, and the first difference ends the loop, so
            // a mirror that differs everywhere gives one warning and not three.
            if (one != two) {
              c.Tag("F000107", i);
              r = c.Report(ZK_CHK_MIRROR_DIFFERS, kWarning);
              break;
            }
          }
          ReleaseAttr(mft, &mftData);
        }
        (void)fs->CloseFrs(&mft);  // the second reference: read only
      }
      ReleaseAttr(frs, &a);
      return r;
    }
    case 2: {
      DbgPrintf("%s:     Checking log file size\n", kLabel);
      r = OpenData(c, frs, "F000201", n, kError, &a, &stop);
      if (stop) return r;
      const u64 size = a->GetDataSize();
      // 8192 bytes is what the two 4096-byte restart pages take. Below that is an error, and below
      // 0x100000 (1 MiB) a warning; in both cases the restart pages are not read.
      if (size < 8192) {
        c.Tag("F000202");
        r = c.Report(ZK_LOG_FILE_SIZE, kError);
      } else if (size < 0x100000) {
        c.Tag("F000203");
        r = c.Report(ZK_CHK_LOG_FILE_SMALL, kWarning);
      } else {
        DbgPrintf("%s:     Checking restart areas\n", kLabel);
        std::vector<u8> page(4096);
        bool bad = false, clients = false;
        for (u32 i = 0; i < 2 && r == ZK_OK; ++i) {
          const ZKSTATUS rr = a->ReadRestartPage(i, page.data());
          // A page without the signature ends the loop and is not reported for itself. What the
          // page before it set in bad or clients is still reported below.
          if (rr == ZK_BAD_RESTART_SIGNATURE) break;
          if (rr != ZK_OK) {
            c.Tag(i ? "F000206" : "F000205");
            r = c.Report(rr, kError);
            break;
          }
          // The offset of the restart area is tested before it is used. With area at most 255, the
          // read at area + 22 ends by byte 279, well inside the page; the else keeps it from
          // happening when the offset is out of range.
          const u32 area = Get16(&page[24]);
          if (Get16(&page[4]) != 30 || Get16(&page[6]) != 9 || Get32(&page[16]) != 4096 ||
              Get32(&page[20]) != 4096 || area < 32 || area > 255 || Get16(&page[28]) != 1)
            bad = true;
          else if (Get16(&page[area + 22]) < 36 || Get16(&page[area + 22]) > 255)
            clients = true;  // the client array's offset, where ResetLogFileClients reads it
        }
        if (r == ZK_OK && bad) {
          c.Tag("F000207");
          r = c.Report(ZK_BAD_RESTART_AREA, kWarning);
        } else if (r == ZK_OK && clients) {
          c.Tag("F000208");
          r = c.Report(ZK_BAD_RESTART_AREA, kWarning);
        }
      }
      ReleaseAttr(frs, &a);
      return r;
    }
    case 3: {
      DbgPrintf("%s:     Checking label and version\n", kLabel);
      char16_t label[256] = {};
      if (fs->GetVolumeLabel(reinterpret_cast<char*>(label), sizeof label) == ZK_OK) {
        char shown[256];
        u32 i = 0;
        // The label is shown as ASCII with an underscore for anything else, cut at 255 characters
        // to leave room for the zero. This affects the debug log alone.
        for (; i < 255 && label[i]; ++i) shown[i] = (label[i] >= 32 && label[i] < 128) ? static_cast<char>(label[i]) : '_';
        shown[i] = 0;
        DbgPrintf("                       Volume label [%s]\n", shown);
      }
      u8 info[12] = {};
      // For the log only: a label or version that cannot be read is not a finding here.
      if (fs->ReadVolumeInformation(info) == ZK_OK)
        DbgPrintf("                       NTFS Version: %d.%-2d\n                       NTFS Flags: 0x%02X\n",
                  info[8], info[9], Get16(info + 10));
      return ZK_OK;
    }
    case 4: {
      DbgPrintf("%s:      Checking attribute definition table size\n", kLabel);
      r = OpenData(c, frs, "F000401", n, kError, &a, &stop);
      if (stop) return r;
      if (a->GetDataSize() < 0x8C0) {
        c.Tag("F000402");
        r = c.Report(ZK_CHK_ATTRDEF_SIZE, kError, 2, 4, ATTR_TYPE_DATA);
      }
      ReleaseAttr(frs, &a);
      return r;
    }
    case 5: {
      DbgPrintf("%s:     Checking root index structure\n", kLabel);
      const char* tags[5] = {"F000501", "F000503", "F000504", "F000505", "F000506"};
      return CheckIndexStructure(c, frs, n, tags);
    }
    case 6: {
      DbgPrintf("%s:     Checking size of volume bitmap\n", kLabel);
      r = OpenData(c, frs, "F000601", n, kFatal, &a, &stop);
      // The check cannot go on without the volume bitmap, since the cluster maps come from it. An
      // answer of zero from the report is therefore turned into an error.
      if (stop) return r != ZK_OK ? r : ZK_BAD_PARAMETER;
      const u64 bits = a->GetDataSize() * 8;
      ReleaseAttr(frs, &a);
      // Rounded up to whole 64-bit words: 1000 clusters give (1000 + 63) / 64 * 64 = 1024 bits.
      // The 24 extra bits are the padding LostClusterPass looks at.
      const u64 needed = (c.clusters + 63) / 64 * 64;
      if (bits < needed) {
        c.Tag("F000602");
        r = c.Report(ZK_CHK_BITMAP_SIZE, kFatal, 2, 6, ATTR_TYPE_DATA);
        return r != ZK_OK ? r : ZK_CHK_BITMAP_SIZE;
      }
      DbgPrintf("%s:     Counting used clusters in volume bitmap\n", kLabel);
      USAGE_BITMAP* vb = fs->VolumeBitmap();
      const u32 mapBits = static_cast<u32>(needed);
      if (!vb || c.volumeMap.Create(mapBits, false) != ZK_OK || c.claim.Create(mapBits, false) != ZK_OK) {
        c.Tag("F000606");
        r = c.Report(ZK_NO_MEMORY, kFatal);
        return r != ZK_OK ? r : ZK_NO_MEMORY;
      }
      // Copies of the volume bitmap, padding bits included, at the rounded size.
      const u32 limit = mapBits < vb->GetBitCount() ? mapBits : vb->GetBitCount();
      // A run of set bits at a time: bit by bit costs a lookup per cluster.
      for (u32 i = vb->GetNextSet(0); i < limit;) {
        // i is the first set bit of a run and end the first bit past it, so bits 0 to 9 set give
        // SetRange(0, 10). Both copies must get the same ranges, because HasUnallocated relies on
        // claim having started out equal to volumeMap.
        u32 end = vb->GetNextClear(i);
        if (end > limit) end = limit;
        c.volumeMap.SetRange(i, end - i);
        c.claim.SetRange(i, end - i);
        if (end >= limit) break;
        i = vb->GetNextSet(end);
      }
      // Padding bits are not clusters and stay out of the count. The upper bound is inclusive, so
      // a volume of zero clusters is kept from wrapping to a huge bound.
      c.usedClusters = c.clusters ? c.volumeMap.GetSetCount(0, static_cast<u32>(c.clusters - 1), ~0u) : 0;
      return ZK_OK;
    }
    case 7: {
      DbgPrintf("%s:     Checking position of primary Boot record\n", kLabel);
      r = OpenData(c, frs, "F000701", n, kError, &a, &stop);
      if (stop) return r;
      s64 cluster = -1;
      (void)a->LookupCluster(0, &cluster, nullptr, nullptr, nullptr, nullptr);  // a failed lookup leaves -1: reported as 1614
      if (cluster != 0) {
        c.Tag("F000703");
        r = c.Report(ZK_CHK_BOOT_POSITION, kError, 2, 7, ATTR_TYPE_DATA);
      }
      DbgPrintf("%s:     Checking size of primary Boot record\n", kLabel);
      if (r == ZK_OK && a->GetDataSize() < 512) {
        c.Tag("F000704");
        r = c.Report(ZK_CHK_BOOT_SIZE, kWarning, 2, 7, ATTR_TYPE_DATA);
      } else if (r == ZK_OK) {
        DbgPrintf("                       Boot Signature: %02X %02X %02X\n", boot[0], boot[1], boot[2]);
        // The name is eight bytes with no zero at the end, so the precision of 8 is what stops the
        // print.
        DbgPrintf("                       Boot OEM Name:  [%.8s]\n", reinterpret_cast<const char*>(boot + 3));
      }
      ReleaseAttr(frs, &a);
      return r;
    }
    case 8: {
      DbgPrintf("%s:     Checking size of Bad Cluster file\n", kLabel);
      r = OpenData(c, frs, "F000801", n, kWarning, &a, &stop);
      if (stop) return r;
      // The unnamed stream must be empty, as the bad clusters are kept in the stream named $Bad.
      if (a->GetDataSize() != 0) {
        c.Tag("F000802");
        r = c.Report(ZK_CHK_BAD_CLUSTERS_DATA, kWarning, 2, 8, ATTR_TYPE_DATA);
      }
      ReleaseAttr(frs, &a);
      if (r == ZK_OK && c.Converting()) r = BadClustersInFatArea(c, frs);
      return r;
    }
    case 10: {
      DbgPrintf("%s:     Checking size of Upper Case table\n", kLabel);
      r = OpenData(c, frs, "F001001", n, kWarning, &a, &stop);
      if (stop) return r;
      // 0x20000 bytes is one 2-byte entry for each of the 65536 UTF-16 code units.
      if (a->GetDataSize() != 0x20000) {
        c.Tag("F001002");
        r = c.Report(ZK_CHK_UPCASE_SIZE, kWarning, 2, 10, ATTR_TYPE_DATA);
      }
      ReleaseAttr(frs, &a);
      return r;
    }
    case 11: {
      // FormatCheck demands an index of record 11 from major version 3 on, so on older volumes
      // there is nothing to check here.
      if (fs->MajorVersion() < 3) return ZK_OK;
      DbgPrintf("%s:     Checking extended index structure\n", kLabel);
      const char* tags[5] = {"F001101", "F001103", "F001104", "F001105", "F001107"};
      return CheckIndexStructure(c, frs, n, tags);
    }
    default:
      return ZK_OK;
  }
}

// The format checks of system record n (its $FILE_NAME and the attributes its
// kind must or must not have). *skip: the rest of the record's work is left out.
ZKSTATUS FormatCheck(CHECK& c, NTFS_FRS* frs, u32 n, bool* skip) {
  *skip = false;
  const bool v3 = c.fs->MajorVersion() >= 3;
  const FRS_TEMPLATE row = GetFrsTemplate(c.fs->MajorVersion(), n);
  DbgPrintf("%s:   Checking %s\n", kLabel, row.label);
  // Without records 0 and 6 the later passes have no maps to work on, so the lack of a usable name
  // or $DATA weighs more there.
  const u32 severity = (n == 0 || n == 6) ? kFatal : kError;
  NTFS_ATTR* name = nullptr;
  ZKSTATUS rc = frs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, 0, &name);
  if (rc != ZK_OK) {
    *skip = true;
    c.Tag("FCSYS05", n);
    return c.Report(rc == ZK_NTFS_NOT_FOUND ? ZK_NAME_MISSING : rc, severity);
  }
  u32 length = 0;
  const u8* v = name->NonResident() ? nullptr : name->GetResidentValue(&length);
  if (!v || length < FN_NAME) {
    ReleaseAttr(frs, &name);
    *skip = true;
    c.Tag("FCSYS06", n);
    return c.Report(ZK_NEEDS_RESIDENT, severity);
  }
  const std::vector<u8> value(v, v + length);
  ReleaseAttr(frs, &name);
  ZKSTATUS r = ZK_OK;
  // A wrong name, like a wrong parent below, is reported without setting *skip: the record's
  // attributes can still be checked.
  if (!(value[FN_NAMESPACE] & FN_WIN32_DOS) || !NameIs(value.data(), length, row.name, row.nameLength)) {
    c.Tag("FCSYS07", n);
    r = c.Report(ZK_CHK_SYSTEM_FILE_NAME, kError, 2, n, ATTR_TYPE_FILE_NAME);
    if (r != ZK_OK) return r;
  }
  const u64 parent = Get64(&value[FN_PARENT]);
  const u32 parentRecord = static_cast<u32>(parent);
  // A file reference has a 48-bit record number in its low bytes. The 16 bits at offset 4 are its
  // upper part and must be zero, or the cast to 32 bits would hide a wrong parent. The parent must
  // be record 5 or 11.
  if (Get16(&value[4]) != 0 || (parentRecord != 5 && parentRecord != 11)) {
    c.Tag("FCSYS08", n);
    r = c.Report(ZK_CHK_SYSTEM_FILE_PARENT, n == 0 ? kFatal : kError, 2, n, ATTR_TYPE_FILE_NAME);
    if (r != ZK_OK) return r;
  }
  NTFS_ATTR* a = nullptr;
  // These two records are directories and must have an $I30 root and no unnamed $DATA. The other
  // records checked here must have it the other way round.
  if (n == 5 || (n == 11 && v3)) {
    if (frs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_INDEX_ROOT, 4, kI30, 0, &a) != ZK_OK) {
      *skip = true;
      c.Tag("FCSYS09", n);
      return c.Report(ZK_CHK_NO_INDEX_ROOT, kError, 1, n);
    }
    ReleaseAttr(frs, &a);
    if (frs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &a) == ZK_OK) {
      ReleaseAttr(frs, &a);
      *skip = true;
      c.Tag("FCSYS10", n);
      return c.Report(ZK_CHK_DIRECTORY_HAS_DATA, kError, 2, n, ATTR_TYPE_DATA);
    }
    if (Get64(&value[40]) != 0 || Get64(&value[FN_DATA_SIZE]) != 0) {
      *skip = true;
      c.Tag("FCSYS11", n);
      return c.Report(ZK_CHK_DIRECTORY_NAME_SIZES, kWarning, 2, n, ATTR_TYPE_FILE_NAME);
    }
    // A compressed directory index takes away the operation that flag permits.
    if (frs->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_INDEX_ALLOCATION, 4, kI30, 0, &a) == ZK_OK) {
      if (Get16(a->Header() + ATTR_FLAGS) & 0x0001) c.pi->Flags &= ~kCompressedIndexOperation;
      ReleaseAttr(frs, &a);
    }
  } else {
    // From major version 3 on, record 9 keeps its data in the stream named $SDS, so that stream is
    // asked for in place of the unnamed one.
    const bool sds = n == 9 && v3;
    if (frs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, sds ? 4 : ATTR_NO_NAME, sds ? u"$SDS" : nullptr, 0,
                      &a) != ZK_OK) {
      *skip = true;
      c.Tag("FCSYS12", n);
      return c.Report(ZK_CHK_NO_DATA, severity, 1, n);
    }
    const u16 flags = Get16(a->Header() + ATTR_FLAGS);
    ReleaseAttr(frs, &a);
    if (flags & 0x0001) {
      c.Tag("FCSYS13", n);
      r = c.Report(ZK_CHK_SYSTEM_FILE_COMPRESSED, kFatal, 1, n);
      // A compressed system file ends the check even when the report lets it go on, unlike the
      // findings that just skip the record.
      return r != ZK_OK ? r : ZK_CHK_SYSTEM_FILE_COMPRESSED;
    }
    if (frs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_INDEX_ROOT, 4, kI30, 0, &a) == ZK_OK) {
      ReleaseAttr(frs, &a);
      c.Tag("FCSYS14", n);
      r = c.Report(ZK_CHK_FILE_HAS_INDEX, n == 0 ? kFatal : kError, 2, n, ATTR_TYPE_INDEX_ROOT);
      if (r != ZK_OK) return r;
    }
  }
  return ZK_OK;
}

// Takes a reserved record through its steps in a fixed order: standard information, sequence
// number, format, content, and its bit in the MFT bitmap. A finding the host accepts lets the next
// step run, unless FormatCheck set skip; a non-zero answer closes the record and ends the pass.
ZKSTATUS FirstSystemPass(CHECK& c, Progress* inner) {
  DbgPrintf("%s: Checking format of reserved file entries...\n", kLabel);
  NTFS_FILESYSTEM* fs = c.fs;
  const bool v3 = fs->MajorVersion() >= 3;
  // Record 0 must come first, because its content check creates the record maps. The order is
  // otherwise by number, but for 3 before 2.
  static const u32 order[16] = {0, 1, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (u32 k = 0; k < 16; ++k) {
    const u32 n = order[k];
    NTFS_FRS* frs = nullptr;
    // Records above 10 may be free without that being a fault, so they are opened in any state.
    // SecondSystemPass and IndexPass draw the same line.
    const u32 mode = (n <= 10 ? FRS_MODE_IN_USE : FRS_MODE_ANY) | FRS_MODE_EXTENSION_OK;
    ZKSTATUS rc = fs->OpenFrs(n, mode, &frs);
    if (rc != ZK_OK) {
      c.Tag("FCSYS01", n);
      const ZKSTATUS r = c.Report(rc, n == 0 ? kFatal : kError);
      if (r != ZK_OK) return r;
      if (n == 0 || n == 6) return rc;   // nothing can be checked without them
      continue;
    }
    const u8* base = frs->Base();
    const bool inUse = frs->Valid() && IsFileRecord(base) && (Get16(base + FRS_FLAGS) & FRS_IN_USE);
    const bool isBase = inUse && Get64(base + FRS_BASE) == 0;
    if (n != 5 && n != 11 && isBase) ++c.systemRecords;
    ZKSTATUS r = ZK_OK;
    bool skip = false;
    // The first records, 0 to 10 from major version 3 on and 0 to 9 before, must have standard
    // information even if they are not marked in use. The ones after them are asked for it only
    // when they are live base records.
    if ((n < (v3 ? 11u : 10u)) || isBase) {
      NTFS_ATTR* si = nullptr;
      rc = inUse ? frs->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_STANDARD_INFORMATION, ATTR_NO_NAME, nullptr, 0, &si)
                 : ZK_NTFS_NOT_FOUND;
      if (rc != ZK_OK) {
        c.Tag("FCSYS02", n);
        r = c.Report(rc == ZK_NTFS_NOT_FOUND ? ZK_STANDARD_INFO_MISSING : rc, n == 0 ? kFatal : kError);
      } else if (frs->CloseAttr(&si) != ZK_OK) {
        c.Tag("FCSYS03", n);
        r = c.Report(ZK_BAD_PARAMETER, kError);
      }
    }
    // A system record's sequence number equals its own number: record 5 must have 5. Record 0 is
    // the exception and has 1.
    if (r == ZK_OK && n <= 10 && Get16(base + FRS_SEQUENCE) != (n == 0 ? 1u : n)) {
      c.Tag("FCSYS04", n);
      r = c.Report(ZK_CHK_SYSTEM_SEQUENCE, kWarning, 2, n, Get16(base + FRS_SEQUENCE));
    }
    if (r == ZK_OK && inUse && n <= (v3 ? 11u : 10u)) r = FormatCheck(c, frs, n, &skip);
    // Runs after FormatCheck, which has made sure the attributes this check reads are there or has
    // set skip.
    if (r == ZK_OK && !skip && inUse) r = ContentCheck(c, frs, n);
    if (r == ZK_OK && !skip && (n >= fs->MftBitmap()->GetBitCount() || fs->MftBitmap()->IsClear(n))) {
      c.Tag("FBSYS01", n);
      r = c.Report(ZK_CHK_NOT_MARKED, kError, 1, n);
    }
    // An earlier code is kept over the close failure. A failed close with nothing before it ends
    // the check, even if its report lets it go on.
    if (fs->CloseFrs(&frs) != ZK_OK && r == ZK_OK) {
      c.Tag("FCSYS16", n);
      r = c.Report(ZK_BAD_PARAMETER, kFatal);
      if (r == ZK_OK) r = ZK_BAD_PARAMETER;
    }
    if (r != ZK_OK) return r;
    // Without the maps (record 0) or the cluster copies (record 6) nothing further holds.
    if ((n == 0 && c.unreferenced.GetBitCount() == 0) || (n == 6 && c.claim.GetBitCount() == 0))
      return ZK_CHK_BITMAP_SIZE;
    if (!skip && inner) (void)inner->SetPosition(n + 1, 32);  // a cancel shows at the phase's Done
  }
  return ZK_OK;
}

// Claims the clusters of the system records before UserPass claims any. When a user file shares a
// cluster with a system file, the user file is thus the one found cross-linked. It needs the claim
// map that the first pass made from record 6.
ZKSTATUS SecondSystemPass(CHECK& c, Progress* inner) {
  NTFS_FILESYSTEM* fs = c.fs;
  for (u32 n = 0; n < 16; ++n) {
    NTFS_FRS* frs = nullptr;
    const u32 mode = (n <= 10 ? FRS_MODE_IN_USE : FRS_MODE_ANY) | FRS_MODE_EXTENSION_OK;
    ZKSTATUS rc = fs->OpenFrs(n, mode, &frs);
    if (rc != ZK_OK) {
      c.Tag("FFSYS01", n);
      // Whatever clusters this record holds stay unclaimed and would look lost, so they must not
      // be offered for freeing.
      c.claimedAll = false;
      const ZKSTATUS r = c.Report(rc, kError);
      if (r != ZK_OK) return r;
      continue;
    }
    const u8* base = frs->Base();
    const bool isBase = frs->Valid() && IsFileRecord(base) && (Get16(base + FRS_FLAGS) & FRS_IN_USE) &&
                        Get64(base + FRS_BASE) == 0;
    if (isBase) {
      NTFS_RUN_TOTALS t;
      ZKSTATUS result = ZK_OK;
      const RunOutcome o = ClaimRecord(c, &frs, n, 0, false, &t, &result);
      if (o == RunOutcome::End) {
        (void)Closed(fs, &frs);  // the run check's end result stands
        return result;
      }
      // Totals are taken from clean records alone. The root goes to the directories and record 8
      // to the bad clusters; the rest, record 11 among them, count as system.
      if (o == RunOutcome::Clean) {
        if (n == 5) c.directoryClusters += t.allocatedClusters;
        else if (n == 8) c.badClusters += t.allocatedClusters;
        else c.systemClusters += t.allocatedClusters;
      }
    }
    // The two system passes share one scale of 32 steps: the first uses 1 to 16 and this one 17 to
    // 32.
    if (inner) (void)inner->SetPosition(n + 17, 32);  // a cancel shows at the phase's Done
    if (Closed(fs, &frs) != ZK_OK) {
      c.Tag("FFSYS07", n);
      const ZKSTATUS r = c.Report(ZK_BAD_PARAMETER, kFatal);
      return r != ZK_OK ? r : ZK_BAD_PARAMETER;
    }
  }
  DbgPrintf("%s: ...  OK\n", kLabel);
  return ZK_OK;
}

// ---- User pass ----

// An attribute type FAT cannot carry, shown to the user once per check.
ZKSTATUS WarnType(CHECK& c, u32 type) {
  // The flag is set before the question is put, so the user sees it once in a check however many
  // records have such a type.
  if (c.warnedType || ConversionTypeTest(type) == ZK_OK) return ZK_OK;
  c.warnedType = true;
  return c.Warn(CheckCodeToMessage(ZK_CHK_CONVERSION_TYPE));
}

// Modes 2 and 3 on a user base record: names under a second parent or a third
// name, named streams and types FAT cannot hold, and the clusters its data will
// need.
ZKSTATUS ConversionChecks(CHECK& c, NTFS_FRS* frs, u32 n) {
  const u8* base = frs->Base();
  const u32 bytes = c.fs->RecordBytes();
  u32 names = 0;
  u64 firstParent = 0;
  bool reported = false, list = false;
  ZKSTATUS r = ZK_OK;
  u32 offset = 0;
  for (ZKSTATUS rc = FirstAttrInRecord(base, bytes, &offset); rc == ZK_OK; rc = NextAttrInRecord(base, bytes, &offset)) {
    const u8* a = base + offset;
    const u32 length = Get32(a + ATTR_LENGTH);
    const u32 type = Get32(a + ATTR_TYPE);
    const bool resident = a[ATTR_NONRESIDENT] == 0;
    const u32 valueOffset = Get16(a + ATTR_VALUE_OFFSET), valueLength = Get32(a + ATTR_VALUE_LENGTH);
    // The offset is compared first, so the subtraction cannot wrap, and a length close to 4 GiB
    // cannot pass as inside the attribute.
    const bool valueInside = resident && valueOffset <= length && valueLength <= length - valueOffset;
    if (type == ATTR_TYPE_ATTRIBUTE_LIST) list = true;
    if (type == ATTR_TYPE_FILE_NAME && valueInside && valueLength >= 8) {
      const u64 parent = Get64(a + valueOffset) & 0xFFFFFFFFFFFFull;
      if (++names == 1) firstParent = parent;
      // Two names in the same directory are accepted, as for a file with a long and a short name.
      // A second name under another parent, or a third name anywhere, is reported, once for each
      // record.
      if (!reported && ((names == 2 && parent != firstParent) || names == 3)) {
        reported = true;
        c.Tag(names == 2 ? "FCVT401" : "FCVT402", n);
        r = c.Report(ZK_SECOND_PARENT, kError, 1, n);
        if (r != ZK_OK) return r;
      }
    }
    if (type == ATTR_TYPE_DATA && a[ATTR_NAME_LENGTH] != 0 && !c.warnedNamed) {
      c.warnedNamed = true;
      r = c.Warn(MSG_CONVERSION_NAMED_STREAM);
      if (r != ZK_OK) return r;
    }
    if (type == ATTR_TYPE_DATA && a[ATTR_NAME_LENGTH] == 0) {
      if (valueInside) {
        // Data kept inside the record will need clusters of its own on FAT: 700 bytes take one
        // 4096-byte cluster, and empty data takes none.
        c.needed += CeilDiv(valueLength, c.clusterBytes);
      } else if (!resident && c.mode == 2 && Get64(a + ATTR_LOWEST_VCN) == 0 && length >= ATTR_INITIALIZED_SIZE) {
        const u64 sectors = (Get64(a + ATTR_DATA_SIZE) + 510) / 512;
        // The sectors left over in the file's last FAT cluster: with 10 sectors and 8 to a
        // cluster, 2 * 8 - 10 = 6. They are summed over the files and turned into clusters in
        // OrphanPass.
        c.fatSlackSectors += CeilDiv(sectors, c.targetSectors) * c.targetSectors - sectors;
      }
    }
    r = WarnType(c, type);
    if (r != ZK_OK) return r;
  }
  // The loop above saw the attributes in the base record alone. The list names the types in
  // extension records too; once the type warning has been shown there is nothing more to learn
  // from it.
  if (!list || c.warnedType) return ZK_OK;
  // Types of the attributes that lie in extension records.
  NTFS_ATTR* a = nullptr;
  if (frs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_ATTRIBUTE_LIST, ATTR_NO_NAME, nullptr, 0, &a) != ZK_OK) return ZK_OK;
  const u64 size = a->GetDataSize();
  std::vector<u8> entries(size < 0x40000 ? static_cast<size_t>(size) : 0x40000);
  u32 got = 0;
  // A list that cannot be read counts as empty, so the record passes with what the loop above
  // found.
  if (!entries.empty() && a->Read(0, entries.data(), static_cast<u32>(entries.size()), &got) != ZK_OK) got = 0;
  ReleaseAttr(frs, &a);
  // An entry has its type at offset 0 and its length at 4, so 6 bytes must be left to read both.
  for (u32 at = 0; at + 6 <= got && r == ZK_OK;) {
    const u32 entryLength = Get16(&entries[at + 4]);
    r = WarnType(c, Get32(&entries[at]));
    // A length under 8 cannot be a whole entry, and a length of 0 would keep the loop on the same
    // entry for ever.
    if (entryLength < 8) break;
    at += entryLength;
  }
  return r;
}

// What OpenAttr (create 0) and GetResidentValue give on a base record opened alone
// without a list, where a resident attribute is found or none is, without making
// the attribute object. false leaves the answer to OpenAttr: a non-resident find
// has its runs decoded there.
struct QUICK_ATTR {
  // The code OpenAttr would have answered. ZK_OK with a null value means that the attribute was
  // found but its value does not lie inside it, so callers test both.
  ZKSTATUS rc = ZK_OK;
  const u8* value = nullptr;   // GetResidentValue's answer
  u32 length = 0;
};
bool QuickResident(NTFS_FRS* frs, u32 mode, u32 type, s32 nameLength, const char16_t* name, QUICK_ATTR* q) {
  // With an attribute list the attribute may lie in an extension record, which a search of the
  // base record would miss. A record somebody else also has open is left to OpenAttr as well.
  if (frs->uses != 1 || !frs->Valid() || frs->HasList() || IsExtensionRecord(frs->Base())) return false;
  const u32 rb = frs->Volume()->RecordBytes();
  const u8* base = frs->Base();
  u32 at = 0;
  q->rc = FindAttrInRecord(base, rb, type, nameLength, name, -1, 1, &at);
  if (q->rc != ZK_OK) return true;
  const u8* a = base + at;
  if (a[ATTR_NONRESIDENT]) {
    // A non-resident find is settled here only if the caller asked for a resident one, as the mode
    // alone then decides the answer.
    if (mode != ATTR_MODE_RESIDENT) return false;
    q->rc = ZK_NEEDS_RESIDENT;
    return true;
  }
  if (mode == ATTR_MODE_NONRESIDENT) {
    q->rc = ZK_NEEDS_NONRESIDENT;
    return true;
  }
  // GetResidentValue finds the header again by type, the name found and instance.
  const u32 own = a[ATTR_NAME_LENGTH];
  char16_t ownName[256];
  if (own) std::memcpy(ownName, a + Get16(a + ATTR_NAME_OFFSET), 2 * own);
  u32 again = 0;
  if (FindAttrInRecord(base, rb, type, own ? static_cast<s32>(own) : ATTR_NO_NAME, ownName, Get16(a + ATTR_INSTANCE), 0,
                       &again) != ZK_OK)
    return true;
  const u8* h = base + again;
  const u32 valueAt = Get16(h + ATTR_VALUE_OFFSET), length = Get32(h + ATTR_VALUE_LENGTH);
  // The offset and length are added in 64 bits, so a damaged length cannot wrap. A value running
  // past its attribute leaves q->value null.
  if (static_cast<u64>(valueAt) + length > Get32(h + ATTR_LENGTH)) return true;
  q->value = h + valueAt;
  q->length = length;
  return true;
}

ZKSTATUS UserRecord(CHECK& c, NTFS_FRS** frsp, u32 n) {
  NTFS_FILESYSTEM* fs = c.fs;
  NTFS_FRS* frs = *frsp;
  const u8* base = frs->Base();
  const bool marked = n < fs->MftBitmap()->GetBitCount() && fs->MftBitmap()->IsSet(n);
  const bool inUse = frs->Valid() && IsFileRecord(base) && (Get16(base + FRS_FLAGS) & FRS_IN_USE);
  if (!inUse) {
    if (marked) {
      c.Tag("FUSER02", n);
      // Whatever clusters it held are not claimed: they must not be freed.
      c.claimedAll = false;
      // Reported here, so the record is taken off the map and OrphanPass does not report it a
      // second time.
      if (n < c.unreferenced.GetBitCount()) c.unreferenced.ClearBit(n);
      return c.Report(ZK_CHK_MARKED_FREE, kError, 1, n);
    }
    return ZK_OK;
  }
  ZKSTATUS r = ZK_OK;
  // The record is live though the MFT bitmap calls it free. Its runs are still claimed below if
  // the report lets the check go on, or its clusters would look lost.
  if (!marked) {
    c.Tag("FUSER03", n);
    r = c.Report(ZK_CHK_IN_USE_UNMARKED, kError, 1, n);
    if (r != ZK_OK) return r;
  }
  const u64 baseRef = Get64(base + FRS_BASE);
  // The upper 16 bits of the 48-bit base record number. If they are set, the number cannot be held
  // in 32 bits and the owner cannot be looked up; the runs then stay unclaimed.
  if (Get16(base + FRS_BASE + 4) != 0) {
    c.Tag("FUSER04", n);
    c.claimedAll = false;
    return c.Report(ZK_CHK_BAD_REFERENCE, kError, 2, n, 0);
  }
  if (baseRef != 0) {
    const u32 owner = static_cast<u32>(baseRef);
    NTFS_FRS* b = nullptr;
    const ZKSTATUS rc = fs->OpenFrs(owner, FRS_MODE_IN_USE, &b);
    if (rc != ZK_OK) {
      c.Tag("FUSER07", n);
      c.claimedAll = false;
      return c.Report(rc, kError);
    }
    (void)fs->CloseFrs(&b);  // the base record was only opened to be found
    u32 offset = 0;
    if (FindAttrInRecord(base, fs->RecordBytes(), ATTR_TYPE_ATTRIBUTE_LIST, ATTR_ANY_NAME, nullptr, -1, 0,
                         &offset) == ZK_OK) {
      c.Tag("FUSER08", n);
      return c.Report(ZK_LIST_IN_EXTENSION, kError, 2, owner, ATTR_TYPE_ATTRIBUTE_LIST);
    }
    // No directory lists an extension record, so it must leave the map here, once its base record
    // was found, or it would end up among the orphans.
    if (n < c.unreferenced.GetBitCount()) c.unreferenced.ClearBit(n);
    return ZK_OK;
  }
  const u16 flags = Get16(base + FRS_FLAGS);
  NTFS_RUN_TOTALS t;
  ZKSTATUS result = ZK_OK;
  const u32 encryption = (c.mode == 2 || c.mode == 3) && !(flags & kRecordFlag4);
  const RunOutcome o = ClaimRecord(c, frsp, n, encryption, true, &t, &result);
  // End must stop the pass, so a result of zero is turned into an error. Skip lets the pass go on
  // without this record in the totals.
  if (o == RunOutcome::End) return result != ZK_OK ? result : ZK_BAD_PARAMETER;
  if (o == RunOutcome::Skip) return ZK_OK;
  // ClaimRecord may have closed the record for a repair and opened it again, so the old frs and
  // base must not be used from here on. flags was read before the call for that reason.
  frs = *frsp;
  NTFS_ATTR* si = nullptr;
  QUICK_ATTR quick;
  const bool quickSi =
      QuickResident(frs, ATTR_MODE_RESIDENT, ATTR_TYPE_STANDARD_INFORMATION, ATTR_NO_NAME, nullptr, &quick);
  ZKSTATUS rc = quickSi ? quick.rc
                        : frs->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_STANDARD_INFORMATION, ATTR_NO_NAME, nullptr, 0, &si);
  if (rc != ZK_OK) {
    c.Tag("FUSER14", n);
    return c.Report(rc == ZK_NTFS_NOT_FOUND ? ZK_STANDARD_INFO_MISSING : rc, kError);
  }
  u32 siLength = quick.length;
  const u8* siValue = quickSi ? quick.value : si->GetResidentValue(&siLength);
  // The field takes bytes 36 to 39, hence the test for 40. A shorter or missing value counts as no
  // kept versions.
  const u32 maxVersions = siValue && siLength >= 40 ? Get32(siValue + 36) : 0;
  if (si) ReleaseAttr(frs, &si);
  NTFS_ATTR* name = nullptr;
  // Cleared before reuse, so that a value or length from the search before cannot pass for this
  // one's.
  quick = QUICK_ATTR{};
  const bool quickName = QuickResident(frs, ATTR_MODE_EITHER, ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, &quick);
  rc = quickName ? quick.rc : frs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, 0, &name);
  if (rc != ZK_OK) {
    c.Tag("FUSER15", n);
    return c.Report(rc == ZK_NTFS_NOT_FOUND ? ZK_NAME_MISSING : rc, kError);
  }
  u32 length = quick.length;
  const u8* v = quickName ? quick.value : name->NonResident() ? nullptr : name->GetResidentValue(&length);
  if (!v || length < FN_NAME) {
    if (name) ReleaseAttr(frs, &name);
    c.Tag("FUSER16", n);
    return c.Report(ZK_NEEDS_RESIDENT, kError);
  }
  // Read before the attribute is closed, since v points into it. The directory branch below wants
  // both to be zero.
  const u64 nameAllocated = Get64(v + 40), nameSize = Get64(v + FN_DATA_SIZE);
  if (name) ReleaseAttr(frs, &name);
  const bool directory = flags & FRS_DIRECTORY;
  if (c.Converting()) {
    // Kept file versions matter only where a cluster holds more than one sector.
    if (!c.warnedVersions && !directory && maxVersions != 0 && c.clusterBytes > Get16(fs->BootSector() + 11)) {
      c.warnedVersions = true;
      r = c.Warn(MSG_CONVERSION_FILE_VERSIONS);
      if (r != ZK_OK) return r;
    }
    r = ConversionChecks(c, frs, n);
    if (r != ZK_OK) return r;
  }
  NTFS_ATTR* root = nullptr;
  NTFS_ATTR* data = nullptr;
  quick = QUICK_ATTR{};
  // A directory must have the index named $I30, while for other records an index root of any name
  // counts, as a view index has a name of its own.
  const s32 rootNameLength = directory ? 4 : ATTR_ANY_NAME;
  const char16_t* rootName = directory ? kI30 : nullptr;
  const bool hasRoot =
      QuickResident(frs, ATTR_MODE_EITHER, ATTR_TYPE_INDEX_ROOT, rootNameLength, rootName, &quick)
          ? quick.rc == ZK_OK
          : frs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_INDEX_ROOT, rootNameLength, rootName, 0, &root) == ZK_OK;
  if (root) ReleaseAttr(frs, &root);
  // The run check opened this very attribute on the unchanged record already.
  const bool hasData = t.unnamedDataOpened ||
                       frs->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &data) == ZK_OK;
  if (data) ReleaseAttr(frs, &data);
  // Noted only when nobody else has the record open, so the index pass relies on an open made
  // under the same conditions as its own.
  if (hasData && frs->uses == 1 && n < c.dataOpens.size()) c.dataOpens[n] = true;
  // Sorts the record: a plain file must have unnamed $DATA and no index root, a directory or view
  // index the reverse. A record with just kRecordFlag4 fits neither branch and is not counted. The
  // totals are added after the tests, so a record with a finding stays out of them.
  if (!(flags & (FRS_DIRECTORY | FRS_VIEW_INDEX)) && !(flags & kRecordFlag4)) {
    if (!hasData) {
      c.Tag("FUSER20", n);
      return c.Report(ZK_CHK_NO_DATA, kError, 1, n);
    }
    if (hasRoot) {
      c.Tag("FUSER21", n);
      return c.Report(ZK_CHK_FILE_HAS_INDEX, kError, 2, n, ATTR_TYPE_INDEX_ROOT);
    }
    c.userClusters += t.allocatedClusters;
    c.userSlack += t.slackBytes;
    c.holes += t.clusterlessClusters;
    ++c.files;
  } else if (flags & (FRS_DIRECTORY | FRS_VIEW_INDEX)) {
    if (!hasRoot) {
      c.Tag("FUSER17", n);
      return c.Report(ZK_CHK_NO_INDEX_ROOT, kError, 1, n);
    }
    if (hasData) {
      c.Tag("FUSER18", n);
      return c.Report(ZK_CHK_DIRECTORY_HAS_DATA, kError, 2, n, ATTR_TYPE_DATA);
    }
    if (nameAllocated || nameSize) {
      c.Tag("FUSER19", n);
      return c.Report(ZK_CHK_DIRECTORY_NAME_SIZES, kWarning, 2, n, ATTR_TYPE_FILE_NAME);
    }
    if (n < c.directoryMap.GetBitCount()) c.directoryMap.SetBit(n);
    c.directoryClusters += t.allocatedClusters;
    ++c.directories;
  }
  return ZK_OK;
}

// Whether an open record is a directory whose index the index pass walks.
bool WalkedDirectory(NTFS_FRS* frs) {
  const u8* base = frs->Base();
  return frs->Valid() && IsFileRecord(base) && (Get16(base + FRS_FLAGS) & FRS_IN_USE) &&
         Get64(base + FRS_BASE) == 0 && (Get16(base + FRS_FLAGS) & FRS_DIRECTORY);
}

ZKSTATUS UserPass(CHECK& c, Progress* inner) {
  DbgPrintf("%s: Checking user file entries...\n", kLabel);
  NTFS_FILESYSTEM* fs = c.fs;
  // The root is record 5 and the loop starts at 16, so it is counted here.
  c.directories = 1;
  if (c.directoryMap.GetBitCount() > 5) c.directoryMap.SetBit(5);
  const u64 count = fs->GetFrsCount();
  c.plainRecords.assign(static_cast<size_t>(count), false);
  c.writesAfterUserPass = ~0ull;
  c.dataOpens.assign(static_cast<size_t>(count), false);
  // Taken before the first record is opened. A repair later in this pass changes the count, and
  // the index pass then stops relying on dataOpens.
  c.writesBeforeUserPass = phyWriteCount();
  for (u64 i = 16; i < count; ++i) {
    const u32 n = static_cast<u32>(i);
    NTFS_FRS* frs = nullptr;
    ZKSTATUS rc = fs->OpenFrs(n, FRS_MODE_ANY | FRS_MODE_EXTENSION_OK, &frs);
    ZKSTATUS r = ZK_OK;
    // Opened alone, as the index pass opens it: what it found is what it will find.
    if (rc == ZK_OK && frs->uses == 1 && !WalkedDirectory(frs)) c.plainRecords[n] = true;
    if (rc != ZK_OK) {
      c.Tag("FUSER01", n);
      // The record may hold clusters nobody can claim now. If it is not marked in use there is
      // nothing to protect, and the flag stays as it is.
      if (n < fs->MftBitmap()->GetBitCount() && fs->MftBitmap()->IsSet(n)) c.claimedAll = false;
      r = c.Report(rc, kError);
    } else {
      r = UserRecord(c, &frs, n);
    }
    // Reported once in 256 records to spare the host. Record 256 gives 256 - 15 = 241 of count -
    // 16.
    if ((n & 0xFF) == 0 && inner) (void)inner->SetPosition(n - 15, count - 16);  // a cancel shows at the phase's Done
    if (Closed(fs, &frs) != ZK_OK && r == ZK_OK) {
      c.Tag("FUSER23", n);
      r = c.Report(ZK_BAD_PARAMETER, kError);
    }
    if (r != ZK_OK) return r;
  }
  // Reached only after the whole pass. Until then the start value of ~0 keeps the index pass from
  // skipping any record.
  c.writesAfterUserPass = phyWriteCount();
  DbgPrintf("%s: ...  OK\n", kLabel);
  return ZK_OK;
}

// ---- Lost clusters ----

ZKSTATUS LostClusterPass(CHECK& c, Progress* inner) {
  DbgPrintf("%s: Checking for orphan clusters...\n", kLabel);
  NTFS_FILESYSTEM* fs = c.fs;
  const u32 total = static_cast<u32>(c.clusters);
  const u32 spc = c.clusterBytes / 512;
  // Where the boot record gives the volume as many sectors as the partition has, a used but
  // unclaimed center cluster is not taken as lost. With 2048000 sectors and 8 to a cluster it is
  // 1024000 / 8 = 128000. Its bit is cleared before the count, so no repair can free it.
  if (Get64(fs->BootSector() + 0x28) == c.pi->NumSects && spc) {
    const u32 center = c.pi->NumSects / 2 / spc;
    if (center < total && c.claim.IsSet(center)) {
      DbgPrintf("%s:   Center cluster (cluster 0x%lX) marked used but is not in any file.\n", kLabel,
                static_cast<unsigned long>(center));
      c.claim.ClearBit(center);
    }
  }
  const u32 lost = total ? c.claim.GetSetCount(0, total - 1, ~0u) : 0;
  if (lost) {
    DbgPrintf("NTFS Lost Clusters Found: Count = %d\n", static_cast<int>(lost));
    // The repair is offered in mode 1 alone, and only while every cluster still set is known to
    // have no owner. Otherwise the range is logged but not offered.
    const u32 offer = (c.mode == 1 && c.claimedAll && !c.deletedRecord) ? 1 : 0;
    // Each unbroken range of set bits becomes one problem with inclusive ends, so clusters 100 to
    // 149 give one entry and not 50.
    for (u32 first = c.claim.GetNextSet(0); first < total;) {
      u32 end = c.claim.GetNextClear(first);
      if (end > total) end = total;
      const u32 last = end - 1;
      DbgPrintf("  NTFS Lost Cluster Range: Clusters %d through %d\n", static_cast<int>(first), static_cast<int>(last));
      auto* p = new (std::nothrow) NTFS_LOST_CLUSTERS_PROBLEM(fs, kError, offer, first, last);
      if (!p) return ZK_NO_MEMORY;
      if (p->AddParameters(first, last) != ZK_OK) {
        delete p;
        ZKSTATUS r = c.Report(ZK_LOST_CLUSTERS, kError);
        if (r == ZK_OK) r = c.Report(ZK_CHK_PROBLEM_LIST, kFatal);
        return r != ZK_OK ? r : ZK_CHK_PROBLEM_LIST;
      }
      bool fixed = false;
      const ZKSTATUS r = c.Log(p, &fixed);
      if (r != ZK_OK) return r;
      if (end >= total) break;
      first = c.claim.GetNextSet(end);
    }
  }
  // Padding bits past the last cluster must stay set.
  const u32 rounded = c.claim.GetBitCount();
  // With 1000 clusters and a map of 1024 bits this looks at bits 1000 to 1023. Each run of clear
  // bits gives one warning with its first and last bit.
  for (u32 first = total; first < rounded;) {
    if (c.claim.IsSet(first)) {
      ++first;
      continue;
    }
    u32 last = first;
    while (last + 1 < rounded && c.claim.IsClear(last + 1)) ++last;
    c.Tag("CLUST02", first, last);
    const ZKSTATUS r = c.Report(ZK_CHK_PADDING, kWarning, 2, first, last);
    if (r != ZK_OK) return r;
    first = last + 1;
  }
  if (inner) (void)inner->SetPercent(100);  // a cancel shows at the phase's Done
  DbgPrintf("%s: ...  OK\n", kLabel);
  return ZK_OK;
}

// ---- Indexes and orphans ----

// The bytes directory n takes as a FAT directory: the root without the system
// files' entries (a fixed root of at least 0x4000 bytes in mode 2), any other with
// its "." and ".." entries.
u64 FatDirectoryBytes(CHECK& c, u32 n, u32 nameBytes) {
  // 0x40 bytes are two 32-byte FAT entries, the "." and "..", which the root does not have.
  if (n != 5) return static_cast<u64>(nameBytes) + 0x40;
  char16_t label[256] = {};
  const bool labelled = c.fs->GetVolumeLabel(reinterpret_cast<char*>(label), sizeof label) == ZK_OK && label[0];
  // The two amounts differ by 0x20, one FAT entry: with a label less is taken off, which leaves
  // room for the label's entry in the root. For 0x340 bytes of names and a label, 0x60 remain,
  // raised to 0x4000 in mode 2.
  const u32 system = labelled ? 0x2E0 : 0x300;
  u64 bytes = nameBytes > system ? nameBytes - system : 0;
  if (c.mode == 2 && bytes < 0x4000) bytes = 0x4000;
  return bytes;
}

ZKSTATUS IndexPass(CHECK& c, Progress* inner) {
  DbgPrintf("%s: Checking index structure...\n", kLabel);
  NTFS_FILESYSTEM* fs = c.fs;
  const u64 count = fs->GetFrsCount();
  for (u64 i = 0; i < count; ++i) {
    const u32 n = static_cast<u32>(i);
    // Only in-use directories are walked: the MFT bitmap spares reading free records.
    if (n >= fs->MftBitmap()->GetBitCount() || fs->MftBitmap()->IsClear(n)) continue;
    // The user pass found this record to be no directory, and an unchanged write count means
    // nothing can have altered it since. Any write, such as a repair, turns the shortcut off for
    // all the records that follow.
    if (n < c.plainRecords.size() && c.plainRecords[n] && c.writesAfterUserPass == phyWriteCount()) {
      if (inner) (void)inner->SetPosition(n + 1, count);  // a cancel shows at the phase's Done
      continue;
    }
    NTFS_FRS* frs = nullptr;
    const u32 mode = (n <= 10 ? FRS_MODE_IN_USE : FRS_MODE_ANY) | FRS_MODE_EXTENSION_OK;
    ZKSTATUS rc = fs->OpenFrs(n, mode, &frs);
    ZKSTATUS r = ZK_OK;
    if (rc != ZK_OK) {
      c.Tag("INDEX01", n);
      r = c.Report(rc, kError);
      if (r != ZK_OK) return r;
      continue;
    }
    const bool directory = WalkedDirectory(frs);
    // A repaired entry lets the walk run again from the start; each repair
    // mends one entry, so the number of entries bounds the rounds.
    for (u32 round = 0; directory && round <= count; ++round) {
      u32 last = 0;
      u32 fatBytes = 0;
      // The walk takes the records it finds listed off the unreferenced map. The saved $DATA opens
      // are passed along only while nothing has been written since the user pass began; after a
      // write they might no longer hold.
      rc = VerifyIndex(frs, &c.directoryMap, &c.unreferenced, &last, &c.smallestBlock,
                       c.Converting() ? &fatBytes : nullptr,
                       c.writesBeforeUserPass == phyWriteCount() ? &c.dataOpens : nullptr);
      if (rc == ZK_OK) {
        // Added only when a walk reaches the end, and fatBytes starts at 0 in each round, so a
        // directory walked again after a repair is counted once.
        if (c.Converting()) c.needed += CeilDiv(FatDirectoryBytes(c, n, fatBytes), c.clusterBytes);
        break;
      }
      c.Tag("INDEX02", n);
      // Set before any repair is tried and not taken back. The entries after the stop were not
      // reached, so records still on the unreferenced map may well be listed.
      c.indexWalkStopped = true;
      if (rc == ZK_CHK_NAME_MISMATCH) {
        auto* p = new (std::nothrow) NTFS_INDEX_INFO_PROBLEM(fs, kError, c.mode, n, last);
        if (!p) return ZK_NO_MEMORY;
        if (p->AddParameters(n, ATTR_TYPE_INDEX_ROOT) != ZK_OK) {
          delete p;
          r = c.Report(ZK_CHK_NAME_MISMATCH, kError);
          if (r == ZK_OK) r = c.Report(ZK_CHK_PROBLEM_LIST, kFatal);
          (void)Closed(fs, &frs);  // the problem list's failure stands
          return r != ZK_OK ? r : ZK_CHK_PROBLEM_LIST;
        }
        bool fixed = false;
        r = c.Log(p, &fixed);
        // Without a repair the same entry would stop the next round too. The loop ends, and the
        // pass goes on with the next directory unless the host's answer was non-zero.
        if (r != ZK_OK || !fixed) break;
        continue;
      }
      if (c.Converting() && ConversionCode(rc) && ConversionSeverity(rc) == kWarning) {
        r = c.Warn(CheckCodeToMessage(rc));
        break;
      }
      r = c.ReportCode(rc, kError, n, ATTR_TYPE_INDEX_ROOT);
      (void)Closed(fs, &frs);  // the finding's report stands
      if (r == ZK_OK && c.Converting() && ConversionCode(rc)) r = ZK_CANCELED;
      // A damaged index of another kind ends the pass with its own code, even when the report
      // would let the check go on.
      return r != ZK_OK ? r : rc;
    }
    if (inner) (void)inner->SetPosition(n + 1, count);  // a cancel shows at the phase's Done
    if (Closed(fs, &frs) != ZK_OK && r == ZK_OK) {
      c.Tag("INDEX03", n);
      r = c.Report(ZK_BAD_PARAMETER, kError);
    }
    if (r != ZK_OK) return r;
  }
  DbgPrintf("%s: ...  OK\n", kLabel);
  return ZK_OK;
}

// Whether a directory still lists the record under one of its names: after a walk
// that stopped early, entries past the stop were never reached.
bool ListedSomewhere(NTFS_FILESYSTEM* fs, u32 n) {
  NTFS_FRS* frs = nullptr;
  if (fs->OpenFrs(n, FRS_MODE_IN_USE, &frs) != ZK_OK) return false;
  bool listed = false;
  const u8* base = frs->Base();
  u32 offset = 0;
  for (ZKSTATUS rc = FirstAttrInRecord(base, fs->RecordBytes(), &offset); rc == ZK_OK && !listed;
       rc = NextAttrInRecord(base, fs->RecordBytes(), &offset)) {
    const u8* a = base + offset;
    if (Get32(a + ATTR_TYPE) != ATTR_TYPE_FILE_NAME || a[ATTR_NONRESIDENT]) continue;
    const u8* v = a + Get16(a + ATTR_VALUE_OFFSET);
    const u32 length = Get32(a + ATTR_VALUE_LENGTH);
    // A damaged name is passed over and the next one tried. The length byte is read after the
    // fixed part is known to be there.
    if (length < FN_NAME || FN_NAME + 2u * v[FN_NAME_LENGTH] > length) continue;
    std::vector<char16_t> name(v[FN_NAME_LENGTH] + 1u, 0);
    for (u32 i = 0; i < v[FN_NAME_LENGTH]; ++i) name[i] = static_cast<char16_t>(Get16(v + FN_NAME + 2 * i));
    // Finding the name in the parent is not enough, as it may belong to another file by now. The
    // entry counts only if the record number in its first four bytes is n.
    std::vector<u8> entry;
    if (ReadDirEntry(fs, name.data(), v[FN_NAME_LENGTH], static_cast<u32>(Get64(v + FN_PARENT) & 0xFFFFFFFFFFFFull),
                     &entry) == ZK_OK &&
        entry.size() >= 8 && Get32(entry.data()) == n)
      listed = true;
  }
  (void)fs->CloseFrs(&frs);  // read only
  return listed;
}

ZKSTATUS OrphanPass(CHECK& c) {
  DbgPrintf("%s: Checking for orphan FRSs...\n", kLabel);
  const u32 bits = c.unreferenced.GetBitCount();
  // Costs a directory lookup for each name, so it is done only when a walk stopped early. After
  // full walks the map already tells the truth.
  if (c.indexWalkStopped)
    for (u32 n = c.unreferenced.GetNextSet(16); n < bits; n = c.unreferenced.GetNextSet(n + 1))
      if (ListedSomewhere(c.fs, n)) c.unreferenced.ClearBit(n);
  // The search starts at 16, as the reserved records are dealt with in the system passes.
  // Neighbouring orphans share one report: records 40 to 44 give first 40 and last 44.
  for (u32 first = c.unreferenced.GetNextSet(16); first < bits;) {
    u32 end = c.unreferenced.GetNextClear(first);
    if (end > bits) end = bits;
    c.Tag("MFTMAP1", first, end - 1);
    const ZKSTATUS r = c.Report(ZK_CHK_ORPHAN_RECORDS, kError, 2, first, end - 1);
    if (r != ZK_OK) return r;
    if (end >= bits) break;
    first = c.unreferenced.GetNextSet(end);
  }
  if (!c.Converting()) {
    DbgPrintf("%s: ...  OK\n", kLabel);
    return ZK_OK;
  }
  // Whether the free clusters hold what a conversion adds.
  const u64 free = c.clusters - c.usedClusters;
  // needed holds the FATs, the directories and the small files by now. Holes are added because FAT
  // must store them as real clusters, and the slack is turned from sectors into clusters: 10
  // sectors are 5120 bytes, so 2 clusters of 4096. The 32 is a further margin.
  const u64 needed = c.needed + 32 + c.holes + CeilDiv(c.fatSlackSectors * 512, c.clusterBytes);
  if (needed > free) {
    c.Tag("FCVT801");
    return c.Report(ZK_NO_ROOM_FOR_FAT, kError, 2, Clip32(free), Clip32(needed));
  }
  DbgPrintf("%s: ...  OK\n", kLabel);
  return ZK_OK;
}

// ntfsCheck wants both the partition's kind and its type byte to agree before it opens the volume.
bool TypeAccepted(u8 type) {
  static const u8 types[] = {0x01, 0x04, 0x06, 0x07, 0x0E, 0x11, 0x14, 0x16, 0x17, 0x1E, 0x86, 0x87};
  for (u8 t : types)
    if (t == type) return true;
  return false;
}

void PartitionInformation(CHECK& c) {
  NTFS_FILESYSTEM* fs = c.fs;
  const u8* boot = fs->BootSector();
  // Everything below is for the log alone. A sector size of zero gives 0 sectors per cluster and
  // not a division by zero.
  const u32 sector = Get16(boot + 11);
  const u32 spc = sector ? c.clusterBytes / sector : 0;
  DbgPrintf("%s: Partition information\n", kLabel);
  DbgPrintf("            Sector size: %lu bytes\n", static_cast<unsigned long>(sector));
  DbgPrintf("            Cluster size: %lu bytes [%lu sector(s)]\n", static_cast<unsigned long>(c.clusterBytes),
            static_cast<unsigned long>(spc));
  DbgPrintf("            File Record size: %lu bytes\n", static_cast<unsigned long>(fs->RecordBytes()));
  DbgPrintf("            Default Index Allocation size: %lu bytes (0x%02X)\n",
            static_cast<unsigned long>(RecordSize(boot[0x44], c.clusterBytes, 1)), boot[0x44]);
  DbgPrintf("            Beginning of MFT: cluster 0x%lX\n", static_cast<unsigned long>(Get64(boot + 0x30)));
  DbgPrintf("            Beginning of MFT mirror: cluster 0x%lX\n", static_cast<unsigned long>(Get64(boot + 0x38)));
  const u64 sectors = c.clusters * spc;
  DbgPrintf("            File system size: 0x%lX (%lu) clusters / 0x%lX (%lu) sectors\n",
            static_cast<unsigned long>(c.clusters), static_cast<unsigned long>(c.clusters),
            static_cast<unsigned long>(sectors), static_cast<unsigned long>(sectors));
  const u64 bootSectors = Get64(boot + 0x28);
  // The comparison comes before the subtraction because both numbers are unsigned and a smaller
  // left side would print as a huge one.
  if (bootSectors > sectors)
    DbgPrintf("              Extra sectors in file system: %lu\n", static_cast<unsigned long>(bootSectors - sectors));
  if (c.pi->NumSects > bootSectors)
    DbgPrintf("              Extra sectors in partition: %lu\n", static_cast<unsigned long>(c.pi->NumSects - bootSectors));
  const u64 serial = Get64(boot + 0x48);
  DbgPrintf("            Serial number: 0x%08lX`%08lX\n", static_cast<unsigned long>(serial >> 32),
            static_cast<unsigned long>(serial & 0xFFFFFFFFu));
}

// Modes 2 and 3: whether the volume's size and cluster fit the FAT type, and the
// clusters the new FATs take (two, 4 bytes per cluster) to start the total with.
ZKSTATUS ConversionLimits(CHECK& c) {
  const u64 sectors = Get64(c.fs->BootSector() + 0x28);
  const u32 high = static_cast<u32>(sectors >> 32), low = static_cast<u32>(sectors);
  ZKSTATUS r = ZK_OK;
  // The limits are in sectors: with 512 bytes each, 0x40000 is 128 MiB and 0x80000 is 256 MiB. A
  // volume with any of the upper 32 bits set is never too small. If the host accepts a finding,
  // the later limits are still tested.
  if (high == 0 && ((c.mode == 2 && low < 0x40000) || (c.mode == 3 && low < 0x80000))) {
    c.Tag("FCVT101");
    r = c.Report(ZK_TOO_SMALL_FOR_FAT, kError);
    if (r != ZK_OK) return r;
  }
  const bool wide = g_EnginePreferences && g_EnginePreferences->Allow64KClusters();
  // Mode 2 alone has an upper limit: 0x400000 sectors, 2 GiB at 512 bytes each, or twice that
  // where the preferences allow 64K clusters.
  if (c.mode == 2 && (high != 0 || low > (wide ? 0x800000u : 0x400000u))) {
    c.Tag("FCVT102");
    r = c.Report(ZK_TOO_LARGE_FOR_FAT, kError);
    if (r != ZK_OK) return r;
  }
  if (c.clusterBytes > 0x8000) {
    c.Tag("FCVT103");
    r = c.Report(ZK_CLUSTER_TOO_LARGE_FOR_FAT, kError);
    if (r != ZK_OK) return r;
  }
  // For 1000000 clusters of 4096 bytes one FAT takes 4000000 / 4096, rounded up to 977 clusters,
  // so the total starts at 2 * 977 + 32 = 1986. This must be set before the phases run, as record
  // 8's check reads it and the later passes add to it.
  c.needed = 2 * CeilDiv(4 * c.clusters, c.clusterBytes) + 32;
  const u32 length = c.pi->NumSects;
  // The longer the partition, the larger the FAT cluster: 0x50000 sectors lie between 0x3F800 and
  // 0x7F800 and give 8. It is never zero, so it can be divided by.
  c.targetSectors = length <= 0x3F800 ? 4 : length <= 0x7F800 ? 8 : length <= 0xFF800 ? 16 : length <= 0x1FF800 ? 32 : 64;
  return ZK_OK;
}


void FillSummary(CHECK& c, NTFS_CHECK_SUMMARY* s) {
  const u64 cb = c.clusterBytes;
  std::memset(s, 0, sizeof *s);
  // Cluster counts are clipped to 32 bits, while the byte fields are worked out from the full
  // 64-bit counts and stay right beyond that.
  s->UserFileClusters = Clip32(c.userClusters);
  // The slack is the unused end of the allocated clusters: 3 clusters of 4096 bytes with 1000
  // bytes of slack hold 12288 - 1000 = 11288 bytes of data.
  s->UserDataBytes = c.userClusters * cb - c.userSlack;
  s->UserSlackBytes = c.userSlack;
  s->DirectoryClusters = Clip32(c.directoryClusters);
  s->DirectoryBytes = c.directoryClusters * cb;
  s->SystemClusters = Clip32(c.systemClusters);
  s->SystemBytes = c.systemClusters * cb;
  s->UsedClusters = Clip32(c.usedClusters);
  s->UsedBytes = c.usedClusters * cb;
  s->FreeClusters = Clip32(c.clusters - c.usedClusters);
  s->FreeBytes = (c.clusters - c.usedClusters) * cb;
  s->BadClusters = Clip32(c.badClusters);
  s->BadClusterBytes = c.badClusters * cb;
  s->TotalClusters = Clip32(c.clusters);
  s->VolumeBytes = c.clusters * cb;
  s->CompressedHoles = Clip32(c.holes);
  s->FileCount = c.files;
  s->SystemRecordCount = c.systemRecords;
  s->DirectoryCount = c.directories;
  s->CompressedRecordCount = c.compressedRecords;
  s->SmallestIndexBlock = c.smallestBlock;
}

// The outer record moves through the phases (its range set before its text, so
// the host sees each phase with its range); each phase has an inner record of its own.
void Phase(Progress* outer, u32 text, u32 low, u32 high, std::unique_ptr<Progress>* inner) {
  // The old inner record must be gone before the outer one moves on and the new one is made, or
  // two inner records would exist side by side. Callers test the new one for null.
  inner->reset();
  outer->SetRange(low, high);
  outer->SetTextById(text);
  inner->reset(new (std::nothrow) Progress());
}

ZKSTATUS RunPhases(CHECK& c, Progress* outer) {
  const u32 count = static_cast<u32>(c.fs->GetFrsCount());
  // Gives the 16 reserved records their share of the first 19 per cent: 304 is 16 * 19, so 16
  // records in all give 19 and 100 give 3. From 304 records on it stays at 1, so the phase always
  // has some range.
  const u32 systemEnd = count && 304 / count > 0 ? 304 / count : 1;
  std::unique_ptr<Progress> inner;
  Phase(outer, MSG_CHECKING_RESERVED_FILE_ENTRIES, 0, systemEnd, &inner);
  if (!inner) return ZK_NO_MEMORY;
  ZKSTATUS rc = FirstSystemPass(c, inner.get());
  if (rc == ZK_OK) rc = SecondSystemPass(c, inner.get());
  struct Step {
    u32 text, low, high;
    ZKSTATUS (*run)(CHECK&, Progress*);
  };
  // The order is needed: the lost clusters are known only after the user pass has claimed its
  // runs, and the orphans only after the index pass has taken the listed records off the map.
  // OrphanPass has no use for the inner progress, so a small wrapper drops it.
  const Step steps[] = {
      {MSG_CHECKING_USER_FILE_ENTRIES, systemEnd, 19, UserPass},
      {MSG_CHECKING_ORPHAN_CLUSTERS, 19, 20, LostClusterPass},
      {MSG_CHECKING_INDEX_STRUCTURE, 20, 100, IndexPass},
      {MSG_CHECKING_DIRECTORY_CONNECTIVITY, 99, 100, [](CHECK& k, Progress*) { return OrphanPass(k); }},
  };
  for (const Step& s : steps) {
    if (rc != ZK_OK) break;
    // The passes ignore the answers to their progress calls, so a cancel takes effect here, before
    // the next phase starts.
    const ZKSTATUS done = inner->Done();
    if (done != ZK_OK) return done;
    Phase(outer, s.text, s.low, s.high, &inner);
    if (!inner) return ZK_NO_MEMORY;
    rc = s.run(c, inner.get());
  }
  const ZKSTATUS done = inner->Done();
  // A pass that failed keeps its own code; a cancel during the last phase shows only if that phase
  // succeeded.
  return rc != ZK_OK ? rc : done;
}

}  // namespace

// Checks the kind, mounts the volume afresh, runs the phases and always unmounts again once it was
// opened. work may be null; otherwise it must point to an NTFS_CHECK_SUMMARY, which is filled only
// when the results are fit to show. PI_NO_USAGE is cleared at the start and set again when they
// are not.
ZKSTATUS ntfsCheck(PART_INFO* pi, void* work, u32 mode) {
  if (!pi) return ZK_BAD_PARAMETER;
  pi->Flags &= ~PI_NO_USAGE;
  CHECK c;
  c.pi = pi;
  c.mode = mode;
  if (pi->Kind != PK_NTFS || !TypeAccepted(pi->Type)) {
    c.Tag("RPART01");
    const ZKSTATUS r = c.Report(ZK_CHK_NOT_NTFS, kFatal);
    pi->Flags |= PI_NO_USAGE;
    return r != ZK_OK ? r : ZK_CHK_NOT_NTFS;
  }
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
  if (rc != ZK_OK) return rc;
  // Another kind of file system comes out as null and is closed again, with the same finding as a
  // wrong partition type.
  c.fs = dynamic_cast<NTFS_FILESYSTEM*>(base);
  if (!c.fs) {
    CloseFileSystem(&base);
    c.Tag("RPART01");
    const ZKSTATUS r = c.Report(ZK_CHK_NOT_NTFS, kFatal);
    pi->Flags |= PI_NO_USAGE;
    return r != ZK_OK ? r : ZK_CHK_NOT_NTFS;
  }
  // A fresh mount: what the disk holds now, not what an earlier user kept.
  (void)c.fs->UnInit();  // answers 0: its write failures are logged
  rc = c.fs->Init();
  if (rc != ZK_OK) {
    c.Tag("RBOOT01");
    const ZKSTATUS r = c.Report(rc, kFatal);
    rc = r != ZK_OK ? r : rc;
  } else {
    c.clusterBytes = c.fs->ClusterBytes();
    c.clusters = c.fs->ClusterCount();
    PartitionInformation(c);
    if (c.Converting()) rc = ConversionLimits(c);
    // Made only if the conversion limits let the check go on. A null pointer here can thus mean an
    // earlier error, which is why rc is looked at first.
    std::unique_ptr<Progress> outer(rc == ZK_OK ? new (std::nothrow) Progress() : nullptr);
    if (rc == ZK_OK && !outer) rc = ZK_NO_MEMORY;
    if (rc == ZK_OK) rc = RunPhases(c, outer.get());
    if (outer) {
      // Done is called even after a failure, but its answer counts only when there was no error
      // before.
      const ZKSTATUS done = outer->Done();
      if (rc == ZK_OK) rc = done;
    }
  }
  // Some early returns in the passes leave a record open. They are closed here, before the unmount
  // below.
  c.fs->CloseOpenRecords();
  const bool listEmpty = !g_ErrorList || g_ErrorList->GetCount() == 0;
  // The figures also count after a cancel with an empty list, and in mode 2 whatever the outcome.
  // Since that includes a failed Init, Mounted() is tested before anything is filled in.
  if (rc == ZK_OK || (rc == ZK_CANCELED && listEmpty) || mode == 2) {
    if (work && c.fs->Mounted()) FillSummary(c, static_cast<NTFS_CHECK_SUMMARY*>(work));
    // In sectors of 512 bytes whatever the volume's own sector size: 1000 clusters of 4096 bytes
    // give 8000.
    if (c.fs->Mounted()) pi->VolumeSects = static_cast<u32>(c.clusters * (c.clusterBytes / 512));
  } else {
    pi->Flags |= PI_NO_USAGE;
  }
  (void)c.fs->UnInit();  // answers 0: its write failures are logged
  CloseFileSystem(&base);
  return rc;
}

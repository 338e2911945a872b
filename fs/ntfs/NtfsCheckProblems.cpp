// The problem objects of the NTFS check and the search for the records that
// share clusters with a cross-linked one.
#include <cstdio>
#include <new>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsCheck.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"

namespace {

// The buffer behind out needs at least 11 characters: the largest value, 4294967295, takes 10
// digits and the closing zero.
void Decimal(u32 v, char16_t* out) {
  char digits[12];
  std::snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(v));
  u32 i = 0;
  for (; digits[i]; ++i) out[i] = static_cast<char16_t>(digits[i]);
  out[i] = 0;
}

}  // namespace

// Only mode 1 makes the finding repairable. What first and second hold is up to the derived class:
// a directory and a record in one, the first and last lost cluster in another.
NTFS_CHECK_PROBLEM::NTFS_CHECK_PROBLEM(NTFS_FILESYSTEM* v, u32 code, u32 severity, u32 mode, u32 first,
                                       u32 second)
    : ERROR_OBJECT(code, severity), volume(v), firstValue(first), secondValue(second) {
  detail = 1;
  mayFix = mode == 1 ? 1 : 0;
}

// The common gate in front of each class's Repair, which therefore never sees a null answer or one
// its Accepts refuses. A failed repair leaves fixed clear, so a later call can run it again.
u32 NTFS_CHECK_PROBLEM::Fix(FIX_ANSWER* answer) {
  if (fixed) return 0;
  if (!answer || !Accepts(answer->answer)) return 1;
  const ZKSTATUS rc = Repair(answer);
  if (rc == ZK_OK) fixed = 1;
  return rc;
}

// The node belongs to this function until Add succeeds, so the exits before that delete it.
ZKSTATUS NTFS_CHECK_PROBLEM::AppendText(const char16_t* text, u32 value) {
  ERROR_TEXT_NODE* node = new (std::nothrow) ERROR_TEXT_NODE;
  if (!node) return ZK_NO_MEMORY;
  if (node->SetText(text, value) != ZK_OK) {
    delete node;
    return ZK_NO_MEMORY;
  }
  if (texts.IsFull()) {
    delete node;
    return ZK_OK;
  }
  if (texts.Add(node, 0) != ZK_OK) {
    delete node;
    return ZK_NO_MEMORY;
  }
  return ZK_OK;
}

// The number is stored both as text and as the node's value, so a repair reads it back without
// parsing.
ZKSTATUS NTFS_CHECK_PROBLEM::AppendNumber(u32 a) {
  char16_t t[12];
  Decimal(a, t);
  return AppendText(t, a);
}

ZKSTATUS NTFS_CHECK_PROBLEM::AddParameter(u32 a) { return AppendNumber(a); }

ZKSTATUS NTFS_CHECK_PROBLEM::AddParameters(u32 a, u32 b) {
  ZKSTATUS rc = AppendNumber(a);
  if (rc == ZK_OK) rc = AppendNumber(b);
  return rc;
}

ZKSTATUS NTFS_ATTR_LENGTH_PROBLEM::Repair(FIX_ANSWER*) {
  // Under code 1604 firstValue is the file whose index entry is stale, not the directory holding
  // that entry.
  if (code == 1604) return volume->FixBadIndexInfo(firstValue);
  // The attribute type is the second parameter.
  LIST_NODE* node = nullptr;
  u32 type = 0;
  // List positions start at 0, so after AddParameters(record, type) the type is at 1.
  if (texts.Retrieve(&node, 1) == ZK_OK && node)
    if (auto* t = dynamic_cast<ERROR_TEXT_NODE*>(node)) type = t->value;
  return volume->FixBadFileLength(firstValue, type);
}

// Passes the file's record and not the directory's: FixBadIndexInfo finds the directory through
// the parent reference in the file's own name.
ZKSTATUS NTFS_INDEX_INFO_PROBLEM::Repair(FIX_ANSWER*) { return volume->FixBadIndexInfo(secondValue); }

ZKSTATUS NTFS_VOLUME_BITMAP_PROBLEM::Repair(FIX_ANSWER*) {
  return volume->FixBadVolumeBitmap(secondValue, claim);
}

ZKSTATUS NTFS_LOST_CLUSTERS_PROBLEM::Repair(FIX_ANSWER* answer) {
  return volume->FixLostClusters(firstValue, secondValue, answer->answer);
}

// Has to run before Repair unless the caller fills the list through AddListed, because
// FixCrossLinkedInfo works on the listed records.
ZKSTATUS NTFS_CROSS_LINK_PROBLEM::Prepare() { return ntfsFindCrossLinks(this, firstValue, volume); }

// Gives ~0u when position i has no node or the node is not a text node.
u32 NTFS_CROSS_LINK_PROBLEM::ListedRecord(u32 i) {
  LIST_NODE* node = nullptr;
  if (texts.Retrieve(&node, i) != ZK_OK || !node) return ~0u;
  auto* t = dynamic_cast<ERROR_TEXT_NODE*>(node);
  return t ? t->value : ~0u;
}

ZKSTATUS NTFS_CROSS_LINK_PROBLEM::Repair(FIX_ANSWER* answer) {
  return volume->FixCrossLinkedInfo(this, answer);
}

namespace {

// Copies of the real runs of an open record's non-resident attributes.
ZKSTATUS Extents(NTFS_FRS* frs, RUN_SET* out) {
  RUN_SET* set = frs->GetRunSet();
  // A record without runs is no error; out just stays empty.
  if (!set || !set->first) return ZK_OK;
  return out->Append(set->first, 1);
}

// The record's first $FILE_NAME's name, at most 255 characters.
ZKSTATUS RecordName(NTFS_FRS* frs, char16_t* name) {
  NTFS_ATTR* a = nullptr;
  ZKSTATUS rc = frs->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_FILE_NAME, ATTR_ANY_NAME, nullptr, 0, &a);
  if (rc == ZK_NTFS_NOT_FOUND) return ZK_NAME_MISSING;
  if (rc != ZK_OK) return rc;
  u32 length = 0;
  const u8* v = a->GetResidentValue(&length);
  // The fixed part is checked first, since the length byte lies inside it; then two bytes per
  // character must fit in the value.
  if (!v || length < FN_NAME || FN_NAME + 2u * v[FN_NAME_LENGTH] > length) rc = ZK_NEEDS_RESIDENT;
  if (rc == ZK_OK) {
    const u32 n = v[FN_NAME_LENGTH];
    for (u32 i = 0; i < n; ++i) name[i] = static_cast<char16_t>(Get16(v + FN_NAME + 2 * i));
    // The length is one byte, so n is at most 255 and the caller's 256 characters have room for
    // this zero.
    name[n] = 0;
  }
  // The attribute is closed after a bad value too, and the earlier error wins over the close
  // status.
  const ZKSTATUS closed = frs->CloseAttr(&a);
  return rc != ZK_OK ? rc : closed;
}

}  // namespace

// Copies the runs of the given record, then walks the whole MFT and intersects them with those of
// each base record in use. Overlaps are collected in problem->shared, and the overlapping record
// goes into the list with its name. The first failure ends the walk; what was collected until then
// stays in the problem.
ZKSTATUS ntfsFindCrossLinks(NTFS_CROSS_LINK_PROBLEM* problem, u32 record, NTFS_FILESYSTEM* volume) {
  DbgPrintf("ntfsFindCrossLinks: Start\n");
  if (!problem || !volume) return ZK_BAD_PARAMETER;
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = volume->OpenFrs(record, FRS_MODE_IN_USE, &frs);
  if (rc != ZK_OK) return rc;
  RUN_SET own;
  rc = Extents(frs, &own);
  (void)volume->CloseFrs(&frs);  // read only: its extents are copied
  // With no runs of its own the record can share nothing, so the list stays empty and the result
  // is ZK_OK.
  if (rc != ZK_OK || !own.first) return rc;

  const u64 count = volume->GetFrsCount();
  for (u64 i = 0; i < count && rc == ZK_OK; ++i) {
    const u32 n = static_cast<u32>(i);
    // A free record holds no clusters; the MFT bitmap spares reading it.
    if (n >= volume->MftBitmap()->GetBitCount() || volume->MftBitmap()->IsClear(n)) continue;
    NTFS_FRS* other = nullptr;
    ZKSTATUS open = volume->OpenFrs(n, FRS_MODE_ANY | FRS_MODE_EXTENSION_OK, &other);
    // The record can still turn out free when it is opened; that is skipped, while another open
    // failure ends the search.
    if (open == ZK_NOT_IN_USE) continue;
    if (open != ZK_OK) {
      rc = open;
      break;
    }
    const u8* base = other->Base();
    // A base reference of 0 marks a base record. Extension records are passed over, so a file is
    // listed under its base record.
    const bool sound = other->Valid() && base && base[0] == 'F' && base[1] == 'I' && base[2] == 'L' &&
                       base[3] == 'E' && (Get16(base + FRS_FLAGS) & FRS_IN_USE) && Get64(base + FRS_BASE) == 0;
    if (sound) {
      RUN_SET mine, theirs;
      rc = own.first ? mine.Append(own.first, 1) : ZK_OK;
      if (rc == ZK_OK) rc = Extents(other, &theirs);
      // The given record is not excluded here, so it meets itself in the walk and its own runs
      // overlap completely.
      NTFS_RUN* common = (rc == ZK_OK && theirs.first) ? mine.Intersect(theirs) : nullptr;
      if (rc == ZK_OK && common) {
        for (NTFS_RUN* r = common; r; r = r->next) {
          rc = InsertNode(&problem->shared, nullptr, r->cluster, r->count, RUN_INSERT_END);
          if (rc != ZK_OK) break;
        }
        FreeNodes(&common);
        DbgPrintf("ntfsFindCrossLinks: Frs# %lu cross-linked with Frs# %lu\n", static_cast<unsigned long>(record),
                  static_cast<unsigned long>(n));
        char16_t name[256] = {};
        if (rc == ZK_OK) rc = RecordName(other, name);
        if (rc == ZK_OK) rc = problem->AddListed(name, n);
      }
    }
    (void)volume->CloseFrs(&other);  // read only
  }
  DbgPrintf("ntfsFindCrossLinks: End\n");
  return rc;
}

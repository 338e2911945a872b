// Open attributes: sizes, reads and writes of values, the run list in memory,
// clusters added and released, and the run list written back as mapping pairs
// over as many records as it needs.
#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsEntryUpdate.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsNames.h"
#include "fs/ntfs/NtfsPairs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

// Rounds up to a multiple of 8, which is how header, value and pair lengths are laid out in a
// record: 61 becomes 64, and 64 stays 64.
constexpr u32 Round8(u32 n) { return (n + 7) & ~7u; }
// Upper bound of the buffer MakeNonResident fills and writes at a time, so that its memory use
// does not grow with the new length.
constexpr u32 kZeroPiece = 256 * 1024;

// Null for an empty list. AppendRun and AddClusts pass that on as it is and test for it before
// they try to join a new run to the tail.
NTFS_RUN* LastRun(NTFS_RUN* r) {
  while (r && r->next) r = r->next;
  return r;
}

// True for a run that stands for clusters on disk. Holes and other marker values are negative, and
// a null run gives false, so the tail of an empty list can be tested directly.
bool Real(const NTFS_RUN* r) { return r && r->cluster >= 0; }

}  // namespace

// Frees only the nodes in memory. Changed runs reach the records through Close or WriteBackRuns,
// so Close has to come before destruction when changes are to be kept.
NTFS_ATTR::~NTFS_ATTR() { FreeRunList(&runs_); }

// The name length in the form the search functions expect: an unnamed attribute is asked for with
// ATTR_NO_NAME, which is a different question from ATTR_ANY_NAME.
s32 NTFS_ATTR::NameArg() const { return name_.empty() ? ATTR_NO_NAME : static_cast<s32>(name_.size()); }

// ATTR_NO_NAME and 0 both ask for the unnamed attribute, and ATTR_ANY_NAME skips the name test.
// Lengths are compared first, so a name that is only a prefix of the other does not match.
bool NTFS_ATTR::Matches(u32 type, s32 nameLength, const char16_t* name) const {
  if (type != type_) return false;
  if (nameLength == ATTR_ANY_NAME) return true;
  if (nameLength == ATTR_NO_NAME || nameLength == 0) return name_.empty();
  return static_cast<u32>(nameLength) == name_.size() &&
         CompareNames(static_cast<u32>(nameLength), name, static_cast<u32>(name_.size()),
                      name_.data()) == 0;
}

// Searches the base record first and the attribute list second, then loads the runs of a
// nonresident attribute. An inRecord of ~0 allows any record, and a negative instance allows any
// instance. A nonzero flags_ is what marks the object as open, so each failing path has to leave
// it at 0.
ZKSTATUS NTFS_ATTR::Open(NTFS_FRS* frs, u32 mode, u32 type, s32 nameLength, const char16_t* name,
                         s32 instance, u32 inRecord) {
  if (flags_) (void)Close();  // callers pass a fresh object: nothing is open to close
  if (!frs || !frs->Valid()) return ZK_NOT_LOADED;
  const u32 rb = frs->Volume()->RecordBytes();
  u32 at = 0, record = frs->Number();
  ZKSTATUS rc = ZK_NTFS_NOT_FOUND;
  if (inRecord == ~0u || inRecord == record)
    rc = FindAttrInRecord(frs->Base(), rb, type, nameLength, name, instance, 1, &at);
  if (rc == ZK_NTFS_NOT_FOUND && frs->HasList() && type != ATTR_TYPE_ATTRIBUTE_LIST) {
    // The first part through the list: the entry that starts at position 0.
    const std::vector<u8>& list = frs->List();
    // An entry is looked at only when its fixed part lies inside the list. Entries are stepped
    // over by their own length, so a length of 0 has to end the walk or it would never advance.
    for (u32 e = 0; e + LIST_NAME <= list.size(); e += Get16(&list[e + LIST_LENGTH])) {
      const u8* entry = &list[e];
      if (!Get16(entry + LIST_LENGTH)) break;
      // Only the part that starts at position 0 can be opened, because it is the one that carries
      // the sizes; the later parts made by CreateExtensionPart have none.
      if (Get32(entry + LIST_TYPE) != type || Get64(entry + LIST_LOWEST_VCN) != 0) continue;
      if (instance >= 0 && static_cast<s32>(Get16(entry + LIST_INSTANCE)) != instance) continue;
      if (inRecord != ~0u && Get32(entry + LIST_RECORD) != inRecord) continue;
      const u32 n = Get32(entry + LIST_RECORD);
      u8* r = frs->Record(n);
      if (!r) continue;
      u32 found = 0;
      // The entry's name was not compared above. The search in the record does that, with the
      // entry's instance, so an entry of the same type but another name fails here and the walk
      // goes on.
      if (FindAttrInRecord(r, rb, type, nameLength, name, Get16(entry + LIST_INSTANCE), 0, &found) ==
          ZK_OK) {
        rc = ZK_OK;
        record = n;
        at = found;
        break;
      }
    }
  }
  if (rc != ZK_OK) return rc;
  const u8* a = frs->Record(record) + at;
  nonResident_ = a[ATTR_NONRESIDENT] != 0;
  // The mode is checked before frs_ and flags_ are set, so an attribute of the wrong kind leaves
  // the object closed.
  if (mode == ATTR_MODE_NONRESIDENT && !nonResident_) return ZK_NEEDS_NONRESIDENT;
  if (mode == ATTR_MODE_RESIDENT && nonResident_) return ZK_NEEDS_RESIDENT;
  frs_ = frs;
  type_ = type;
  record_ = record;
  instance_ = Get16(a + ATTR_INSTANCE);
  const u32 length = a[ATTR_NAME_LENGTH];
  name_.resize(length);
  if (length) std::memcpy(name_.data(), a + Get16(a + ATTR_NAME_OFFSET), 2 * length);
  // Has to be set before DecodeRuns, which finds the header through Locate, and Locate refuses
  // while flags_ is 0. A failed decode takes it back.
  flags_ = 1;
  if (nonResident_ && (rc = DecodeRuns()) != ZK_OK) {
    flags_ = 0;
    frs_ = nullptr;
    return rc;
  }
  return ZK_OK;
}

// Writes changed runs back, then drops them and closes the object whatever the write-back
// returned, so the status is the caller's only notice of a failure. Closing an object that is not
// open returns ZK_OK.
ZKSTATUS NTFS_ATTR::Close() {
  if (!flags_) return ZK_OK;
  const ZKSTATUS rc = RunsChanged() ? WriteBackRuns() : ZK_OK;
  FreeNodes(&runs_);
  ForgetCachedRun();
  flags_ = 0;
  frs_ = nullptr;
  return rc;
}

// The offset is searched anew on each call, because inserting, resizing or removing attributes
// shifts what lies behind them in the record. The attribute is identified by record_, type_, name_
// and instance_, so code that moves or re-creates it must update record_ and instance_ before the
// next call.
ZKSTATUS NTFS_ATTR::Locate(u32* offset) {
  if (!flags_) return ZK_NOT_LOADED;
  const u8* r = frs_->Record(record_);
  if (!r) return ZK_PART_MISSING;
  return FindAttrInRecord(r, frs_->Volume()->RecordBytes(), type_,
                          name_.empty() ? ATTR_NO_NAME : static_cast<s32>(name_.size()),
                          name_.data(), instance_, 0, offset);
}

// Null when the attribute is closed or not found. The pointer leads into the record's buffer and
// must be fetched again after a change to the layout of that record.
u8* NTFS_ATTR::Header() {
  u32 at = 0;
  if (Locate(&at) != ZK_OK) return nullptr;
  return frs_->Record(record_) + at;
}

// Decodes into a local state and takes the list over only on success, so runs_ stays null after a
// failure. A list already loaded is refused rather than replaced, since it may hold changes not
// yet written.
ZKSTATUS NTFS_ATTR::DecodeRuns() {
  if (runs_) return ZK_RUNS_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  RUN_DECODE state;
  const ZKSTATUS rc = DecodeParts(&state);
  if (rc != ZK_OK) return rc;
  runs_ = state.first;
  ForgetCachedRun();
  return ZK_OK;
}

// The pairs of every part onto state (freed again on failure).
ZKSTATUS NTFS_ATTR::DecodeParts(RUN_DECODE* out) {
  NTFS_FILESYSTEM* v = frs_->Volume();
  const u32 rb = v->RecordBytes();
  const u8* first = Header();
  if (!first) return ZK_PART_MISSING;
  RUN_DECODE& state = *out;
  // The first part comes from record_. The same state is then handed to each later part, so that
  // its runs are added to the end of one list.
  ZKSTATUS rc = DecodePartRuns(first, Get16(first + ATTR_LENGTH), v->ClusterCount(), &state);
  // The later parts in list order, each continuing where the one before ended.
  if (rc == ZK_OK && frs_->HasList() && type_ != ATTR_TYPE_ATTRIBUTE_LIST) {
    const std::vector<u8>& list = frs_->List();
    for (u32 e = 0; rc == ZK_OK && e + LIST_NAME <= list.size(); e += Get16(&list[e + LIST_LENGTH])) {
      const u8* entry = &list[e];
      if (!Get16(entry + LIST_LENGTH)) break;
      // Position 0 marks the first part, whose runs are already in state; decoding it again would
      // double them.
      if (Get32(entry + LIST_TYPE) != type_ || Get64(entry + LIST_LOWEST_VCN) == 0) continue;
      if (entry[LIST_NAME_LENGTH] != name_.size()) continue;
      // The name is copied out of the byte list, where it need not be aligned for char16_t, before
      // it is compared.
      std::vector<char16_t> own(name_.size());
      if (!own.empty()) std::memcpy(own.data(), entry + entry[LIST_NAME_OFFSET], 2 * own.size());
      if (CompareNames(static_cast<u32>(own.size()), own.data(), static_cast<u32>(name_.size()),
                       name_.data()))
        continue;
      const u8* r = frs_->Record(Get32(entry + LIST_RECORD));
      u32 at = 0;
      if (!r || FindAttrInRecord(r, rb, type_, name_.empty() ? ATTR_NO_NAME : static_cast<s32>(name_.size()),
                                 name_.data(), Get16(entry + LIST_INSTANCE), 0, &at) != ZK_OK) {
        // A listed part that cannot be found fails the whole load. Skipping it would shift the
        // runs after it to wrong positions.
        rc = ZK_PART_MISSING;
        break;
      }
      rc = DecodePartRuns(r + at, Get16(r + at + ATTR_LENGTH), v->ClusterCount(), &state);
    }
  }
  if (rc != ZK_OK) FreeNodes(&state.first);
  return rc;
}

// ---- Sizes ----

u64 NTFS_ATTR::GetDataSize() {
  // ~0 reports failure in all three size getters, so callers must test for it before calculating.
  // A resident attribute stores just its value length, and that is returned for each of the three
  // sizes.
  const u8* h = Header();
  if (!h) return ~0ull;
  return nonResident_ ? Get64(h + ATTR_DATA_SIZE) : Get32(h + ATTR_VALUE_LENGTH);
}

u64 NTFS_ATTR::GetAllocatedSize() {
  const u8* h = Header();
  if (!h) return ~0ull;
  return nonResident_ ? Get64(h + ATTR_ALLOCATED_SIZE) : Get32(h + ATTR_VALUE_LENGTH);
}

u64 NTFS_ATTR::GetInitializedSize() {
  const u8* h = Header();
  if (!h) return ~0ull;
  return nonResident_ ? Get64(h + ATTR_INITIALIZED_SIZE) : Get32(h + ATTR_VALUE_LENGTH);
}

// Passing ~0 derives a size: allocated becomes dataSize rounded up to whole clusters, and
// initialized becomes dataSize. With 4096-byte clusters a dataSize of 5000 gives 8192 allocated.
// For a resident value both arguments are ignored. No clusters are added or released here; the
// caller has to match the runs to the sizes.
ZKSTATUS NTFS_ATTR::SetSizes(u64 dataSize, u64 allocated, u64 initialized, u32 force, u32 update) {
  u8* h = Header();
  if (!h) return ZK_NOT_LOADED;
  const u32 cb = frs_->Volume()->ClusterBytes();
  u64 newAllocated = 0;
  if (nonResident_) {
    const u64 a = allocated == ~0ull ? (dataSize + cb - 1) / cb * cb : allocated;
    const u64 i = initialized == ~0ull ? dataSize : initialized;
    if (i > dataSize) return ZK_BAD_PARAMETER;
    Put64(h + ATTR_DATA_SIZE, dataSize);
    // Without force the allocated size can only grow. A caller that shrinks the attribute has to
    // pass force for the smaller value to be stored.
    if (force || a > Get64(h + ATTR_ALLOCATED_SIZE)) Put64(h + ATTR_ALLOCATED_SIZE, a);
    Put64(h + ATTR_INITIALIZED_SIZE, i);
    newAllocated = Get64(h + ATTR_ALLOCATED_SIZE);
  } else {
    // A resident value's length stays inside its record.
    if (dataSize > static_cast<u64>(Get16(h + ATTR_LENGTH) - Get16(h + ATTR_VALUE_OFFSET))) return ZK_NTFS_NO_ROOM;
    Put32(h + ATTR_VALUE_LENGTH, static_cast<u32>(dataSize));
    // For a resident value the file names get the record length less 24 as allocated size, so a
    // record of 48 bytes gives 24.
    newAllocated = Get16(h + ATTR_LENGTH) - 24u;
  }
  frs_->MarkDirty(record_);
  // The unnamed data's sizes also stand in every file name of the file, those in
  // extension records too.
  if (type_ == ATTR_TYPE_DATA && name_.empty()) {
    const u32 rb = frs_->Volume()->RecordBytes();
    for (u32 m : frs_->RecordNumbers()) {
      u8* b = frs_->Record(m);
      u32 at = 0;
      bool named = false;
      for (ZKSTATUS rc = FirstAttrInRecord(b, rb, &at); rc == ZK_OK; rc = NextAttrInRecord(b, rb, &at)) {
        u8* a = b + at;
        // 66 bytes is the part of a file name value before the name itself, so a value this long
        // surely holds the two 8-byte sizes written at 40 and 48.
        if (Get32(a) == ATTR_TYPE_FILE_NAME && !a[ATTR_NONRESIDENT] && Get32(a + ATTR_VALUE_LENGTH) >= 66) {
          u8* value = a + Get16(a + ATTR_VALUE_OFFSET);
          Put64(value + 40, newAllocated);
          Put64(value + 48, dataSize);
          named = true;
        }
      }
      if (named) frs_->MarkDirty(m);
    }
    frs_->MarkDirty(frs_->Number());
    // The file name values inside the records are done at this point. With update set, the copies
    // of the sizes in directory entries are brought in line as well.
    if (update) return UpdateFileNameEntries(frs_, DIR_ENTRY_SIZES);
  }
  return ZK_OK;
}

// ---- Values ----

ZKSTATUS NTFS_ATTR::Read(u64 offset, void* buffer, u32 length, u32* got) {
  // Cleared first, so a failed read reports 0 bytes. A read is cut at the end of the data: with a
  // size of 100, offset 90 and length 50 it returns 10 bytes. An offset equal to the size succeeds
  // with 0 bytes, and one beyond it is ZK_SEEK_ERROR.
  if (got) *got = 0;
  const u8* h = Header();
  if (!h) return ZK_NOT_LOADED;
  if (!nonResident_) {
    const u32 valueLength = Get32(h + ATTR_VALUE_LENGTH);
    if (offset > valueLength) return ZK_SEEK_ERROR;
    const u32 n = valueLength - offset < length ? static_cast<u32>(valueLength - offset) : length;
    if (n) std::memcpy(buffer, h + Get16(h + ATTR_VALUE_OFFSET) + offset, n);
    if (got) *got = n;
    return ZK_OK;
  }
  const u64 size = Get64(h + ATTR_DATA_SIZE);
  const u64 initialized = Get64(h + ATTR_INITIALIZED_SIZE);
  if (offset > size) return ZK_SEEK_ERROR;
  const u32 n = size - offset < length ? static_cast<u32>(size - offset) : length;
  const ZKSTATUS rc = frs_->Volume()->ReadRuns(runs_, initialized, offset, static_cast<u8*>(buffer), n);
  if (rc == ZK_OK && got) *got = n;
  return rc;
}

// Replaces bytes and never changes a size or adds clusters. A resident value can only be replaced
// whole, with exactly its present length; use ResizeResidentValue for another length.
ZKSTATUS NTFS_ATTR::Write(u64 offset, const void* bytes, u32 length) {
  if (!length) return ZK_OK;
  u8* h = Header();
  if (!h) return ZK_NOT_LOADED;
  if (!nonResident_) {
    if (offset != 0 || length != Get32(h + ATTR_VALUE_LENGTH)) return ZK_BAD_PARAMETER;
    std::memcpy(h + Get16(h + ATTR_VALUE_OFFSET), bytes, length);
    frs_->MarkDirty(record_);
    return ZK_OK;
  }
  NTFS_FILESYSTEM* v = frs_->Volume();
  // The limit is the clusters the runs cover, not the data size. MakeNonResident depends on this
  // when it writes zeros up to the end of the last cluster.
  if (offset + length > ClusterCount() * v->ClusterBytes()) return ZK_SEEK_ERROR;
  return v->WriteRuns(runs_, offset, static_cast<const u8*>(bytes), length);
}

// Resizes the attribute record first and touches the value only when that worked. With the value
// at 24 and a newLength of 13 the record becomes 24 + 16 = 40 bytes. The value area is cleared
// before the copy, so bytes must not point into the old value.
ZKSTATUS NTFS_ATTR::ResizeResidentValue(u32 newLength, const void* bytes) {
  u32 at = 0;
  ZKSTATUS rc = Locate(&at);
  if (rc != ZK_OK) return rc;
  if (nonResident_) return ZK_NEEDS_RESIDENT;
  u8* r = frs_->Record(record_);
  const u32 valueAt = Get16(r + at + ATTR_VALUE_OFFSET);
  rc = frs_->ResizeAttrRecord(record_, at, valueAt + Round8(newLength));
  if (rc != ZK_OK) return rc;
  u8* a = r + at;
  std::memset(a + valueAt, 0, Round8(newLength));
  if (newLength) std::memcpy(a + valueAt, bytes, newLength);
  Put32(a + ATTR_VALUE_LENGTH, newLength);
  return SetSizes(newLength, ~0ull, ~0ull, 1);
}

// Turns a resident value into clusters. Space is secured in two steps, first on the volume and
// then in the record, before the resident attribute is removed. A newLength below the present
// value length is raised to it, so no bytes are cut off.
ZKSTATUS NTFS_ATTR::MakeNonResident(u64 newLength) {
  u32 at = 0;
  ZKSTATUS rc = Locate(&at);
  if (rc != ZK_OK) return rc;
  if (nonResident_) return ZK_NEEDS_RESIDENT;
  NTFS_FILESYSTEM* v = frs_->Volume();
  const u32 cb = v->ClusterBytes();
  u8* r = frs_->Record(record_);
  const u8* a = r + at;
  const u32 valueLength = Get32(a + ATTR_VALUE_LENGTH);
  if (newLength < valueLength) newLength = valueLength;
  const u64 clusters = v->BytesToClusters(newLength);
  // AllocateRuns takes a 32-bit count, so a larger number of clusters has to be refused before the
  // cast below.
  if (clusters >= 0x100000000ull) return ZK_PARTITION_FULL;
  // Copied out because removing the attribute takes the value with it, while the clusters are
  // filled only at the end.
  std::vector<u8> old(a + Get16(a + ATTR_VALUE_OFFSET), a + Get16(a + ATTR_VALUE_OFFSET) + valueLength);
  const u16 oldInstance = instance_;
  // The clusters first: a full volume leaves the value as it was.
  NTFS_RUN* got = nullptr;
  if (clusters && (rc = v->AllocateRuns(static_cast<u32>(clusters), nullptr, v->AllocationGranularity(), 0, 1, &got)) != ZK_OK)
    return rc;
  // The record must take the longer header before the value goes.
  const u32 headerBytes = Round8(72 + 2 * static_cast<u32>(name_.size()));
  const u32 residentBytes = Get16(a + ATTR_LENGTH);
  // Only a header longer than the resident attribute needs extra room. If the attribute takes 48
  // bytes and the new header 72, the record must have 24 bytes free.
  if (headerBytes > residentBytes &&
      Get32(r + FRS_BYTES_IN_USE) + headerBytes - residentBytes > v->RecordBytes()) {
    (void)v->ReleaseRuns(got);  // already failing: the first status stands
    FreeNodes(&got);
    return ZK_NTFS_NO_ROOM;
  }
  rc = frs_->RemoveAttrRecord(record_, at);
  if (rc == ZK_OK)
    rc = frs_->InsertNonResidentAttr(record_, type_, static_cast<u32>(name_.size()), name_.data(), &at);
  if (rc != ZK_OK) {
    (void)v->ReleaseRuns(got);  // already failing: the first status stands
    FreeNodes(&got);
    return rc;
  }
  // The new attribute has an instance number of its own. Locate would not find it with the old
  // one, which is needed once more to find the list entry to be changed.
  instance_ = Get16(frs_->Record(record_) + at + ATTR_INSTANCE);
  u32 entry = 0;
  if (frs_->HasList() && type_ != ATTR_TYPE_ATTRIBUTE_LIST &&
      frs_->FindListEntry(type_, name_.empty() ? ATTR_NO_NAME : static_cast<s32>(name_.size()),
                          name_.data(), record_, oldInstance, &entry) == ZK_OK)
    frs_->SetListEntry(entry, record_, instance_, 0);
  nonResident_ = true;
  // The list of runs now belongs to the attribute. The header just inserted does not describe it
  // yet, so the runs are marked changed and Close writes the pairs.
  runs_ = got;
  MarkRunsChanged();
  v->MarkVolumeBitmapChanged();
  rc = SetSizes(newLength, clusters * cb, newLength, 1);
  // The old bytes at 0, zeros after them to the end of the clusters.
  std::vector<u8> piece(kZeroPiece);
  const u64 end = clusters * cb;
  // Fills every allocated cluster, so no earlier disk content shows up in the attribute. With
  // 4096-byte clusters, a 700-byte value and a newLength of 5000, two clusters are written in one
  // piece: 700 old bytes and 7492 zeros.
  for (u64 pos = 0; rc == ZK_OK && pos < end;) {
    const u32 n = end - pos < kZeroPiece ? static_cast<u32>(end - pos) : kZeroPiece;
    std::memset(piece.data(), 0, n);
    if (pos < old.size()) {
      const size_t m = old.size() - pos < n ? old.size() - static_cast<size_t>(pos) : n;
      std::memcpy(piece.data(), old.data() + pos, m);
    }
    rc = Write(pos, piece.data(), n);
    pos += n;
  }
  return rc;
}

// ---- Runs ----

u32 NTFS_ATTR::RunCount() const {
  u32 n = 0;
  for (const NTFS_RUN* r = runs_; r; r = r->next) ++n;
  return n;
}

// Counts holes too, so this is the length of the attribute in clusters, not the space it takes on
// the volume.
u64 NTFS_ATTR::ClusterCount() const {
  u64 n = 0;
  for (const NTFS_RUN* r = runs_; r; r = r->next) n += r->count;
  return n;
}

// Adds a run whose place the caller has chosen and marks its clusters used; whether they were free
// is not checked here. A negative cluster adds a run without clusters on disk and leaves the
// bitmap alone. The bitmap is fetched before the list is changed, so a missing one leaves the runs
// as they were.
ZKSTATUS NTFS_ATTR::AppendRun(s32 cluster, u32 count) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  if (!count) return ZK_BAD_PARAMETER;
  NTFS_FILESYSTEM* v = frs_->Volume();
  if (cluster >= 0 && static_cast<u64>(cluster) + count > v->ClusterCount()) return ZK_CLUSTER_PAST_LIMIT;
  USAGE_BITMAP* bitmap = cluster >= 0 ? v->VolumeBitmap() : nullptr;
  if (cluster >= 0 && !bitmap) return ZK_NO_BITMAP;
  NTFS_RUN* last = LastRun(runs_);
  // A run joins the last one when it continues it on disk or carries the same negative marker.
  // After a run of 8 clusters at 100, cluster 108 joins and cluster 109 gets a node of its own.
  const bool joins = last && ((cluster < 0 && last->cluster == cluster) ||
                              (cluster >= 0 && last->cluster >= 0 &&
                               static_cast<u64>(last->cluster) + last->count == static_cast<u64>(cluster)));
  if (joins) {
    last->count += count;
  } else {
    const ZKSTATUS rc = InsertRunNode(&runs_, last, cluster, count, RUN_INSERT_END);
    if (rc != ZK_OK) {
      DbgPrintf("NTFS_ATTR::AppendRun out of memory\n");
      return rc;
    }
  }
  if (cluster >= 0) {
    bitmap->SetRange(static_cast<u32>(cluster), count);
    v->MarkVolumeBitmapChanged();
  }
  MarkRunsChanged();
  return ZK_OK;
}

// Lets the volume choose the clusters and adds them at the end of the runs. The sizes in the
// header stay as they are, so the caller has to follow with SetSizes.
ZKSTATUS NTFS_ATTR::AddClusts(u32 count) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  if (!count) {
    DbgPrintf("AddClusts [Error] The number of clusters to add to the attribute is 0\n");
    return ZK_BAD_PARAMETER;
  }
  NTFS_FILESYSTEM* v = frs_->Volume();
  NTFS_RUN* last = LastRun(runs_);
  NTFS_RUN* got = nullptr;
  ZKSTATUS rc = v->AllocateRuns(count, last, v->AllocationGranularity(), 0, 1, &got);
  if (rc != ZK_OK) return rc;
  NTFS_RUN* r = got;
  for (; r; r = r->next) {
    // The nodes in got are only read: their clusters go into the last run or into a new node. That
    // is why the whole got list can be freed below, after success and failure alike.
    if (Real(last) && static_cast<u64>(last->cluster) + last->count == static_cast<u64>(r->cluster)) {
      last->count += r->count;
      continue;
    }
    NTFS_RUN* made = nullptr;
    if ((rc = InsertRunNode(&runs_, last, r->cluster, r->count, RUN_INSERT_END, &made)) != ZK_OK) break;
    last = made;
  }
  // Runs already taken stay with the attribute; the rest is given back.
  if (r) (void)v->ReleaseRuns(r);  // left only by a failed insert, whose status stands
  FreeNodes(&got);
  MarkRunsChanged();
  v->MarkVolumeBitmapChanged();
  return rc;
}

// Keeps the first n clusters and gives the rest back to the volume. With runs of 10, 5 and 20
// clusters and n = 12, the second run keeps 2, and its other 3 are released together with the
// third run. The sizes in the header are left to the caller.
ZKSTATUS NTFS_ATTR::TruncateClusters(u64 n) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  const u64 total = ClusterCount();
  if (n > total) return ZK_CLUSTER_PAST_LIMIT;
  if (n == total) return ZK_OK;
  NTFS_FILESYSTEM* v = frs_->Volume();
  NTFS_RUN* released = nullptr;
  u64 pos = 0;
  NTFS_RUN* r = runs_;
  while (r && pos + r->count <= n) {
    pos += r->count;
    r = r->next;
  }
  // r holds position n: it keeps what lies before n, every later run goes.
  const u32 keep = static_cast<u32>(n - pos);
  NTFS_RUN* rest = r;
  ZKSTATUS rc = ZK_OK;
  // n is below the total here, so r is not null. If keep is 0, the cut falls between two runs, or
  // before the first one when n is 0, and then the list becomes empty.
  if (keep) {
    if (r->cluster >= 0) rc = InsertNode(&released, nullptr, r->cluster + static_cast<s32>(keep),
                                          r->count - keep, RUN_INSERT_END);
    r->count = keep;
    rest = r->next;
    r->next = nullptr;
  } else if (r->prev) {
    r->prev->next = nullptr;
  } else {
    runs_ = nullptr;
  }
  // Clusters are gathered into a list of their own before the nodes are freed. Holes are passed
  // over, as they have nothing on disk to give back.
  for (NTFS_RUN* p = rest; p && rc == ZK_OK; p = p->next)
    if (p->cluster >= 0) rc = InsertNode(&released, nullptr, p->cluster, p->count, RUN_INSERT_END);
  if (rest) rest->prev = nullptr;
  FreeNodes(&rest);
  if (rc == ZK_OK) rc = v->ReleaseRuns(released);
  FreeNodes(&released);
  MarkRunsChanged();
  return rc;
}

// Leaves k clusters in run and puts the others in a new node behind it: 10 clusters at 200 split
// at 4 become 4 at 200 and 6 at 204. Both halves of a hole keep its marker. A k of 0 or of the
// full count changes nothing.
ZKSTATUS NTFS_ATTR::SplitRun(NTFS_RUN* run, u32 k) {
  if (!run) return ZK_BAD_PARAMETER;
  if (k > run->count) return ZK_STATUS_955;
  if (k == 0 || k == run->count) return ZK_OK;
  const s32 cluster = run->cluster >= 0 ? run->cluster + static_cast<s32>(k) : run->cluster;
  const ZKSTATUS rc = InsertRunNode(&runs_, run, cluster, run->count - k, RUN_INSERT_AFTER);
  // Shortened only once the new node exists; after a failed insert the run still covers all its
  // clusters.
  if (rc == ZK_OK) run->count = k;
  MarkRunsChanged();
  return rc;
}

// ---- Mapping pairs ----

ZKSTATUS NTFS_ATTR::EncodeRuns(const NTFS_RUN** from, u8* dest, u32 capacity, u32* bytes,
                               u64* clusters) {
  // Encodes as many whole runs as fit. On return *from is the first run left out, or null when all
  // are in, which lets the caller continue with the next part.
  if (!from || !dest || capacity < 1) return ZK_BAD_PARAMETER;
  u32 used = 0;
  u64 covered = 0;
  s64 previous = 0;   // each part counts its clusters from 0 again
  const NTFS_RUN* r = *from;
  for (; r; r = r->next) {
    // A hole is written without a cluster and does not move the reference point: runs at 100, a
    // hole and 130 store 100, no cluster, then 30.
    const bool hole = r->cluster == NTFS_RUN_HOLE;
    const s64 cluster = r->cluster == NTFS_RUN_MINUS1 ? -1 : static_cast<s64>(r->cluster);
    u32 size = 0;
    const u8* pair = EncodePair(r->count, hole ? 0 : cluster - previous, hole ? 1 : 0, &size);
    if (used + size + 1 > capacity) break;   // the closing 0 must fit too
    std::memcpy(dest + used, pair, size);
    used += size;
    covered += r->count;
    if (!hole) previous = cluster;
  }
  dest[used++] = 0;
  *from = r;
  if (bytes) *bytes = used;
  if (clusters) *clusters = covered;
  return ZK_OK;
}

ZKSTATUS NTFS_ATTR::RemoveObsoleteParts(u32 entry, u32 type, s32 nameLength, const char16_t* name,
                                        u32 mode) {
  // Mode 0 removes the later parts from the entry at byte offset entry onward, in the base record
  // as well as outside it. Mode 1 leaves those in the base record and also tries to bring the
  // first part home. Clusters are not released, so runs still wanted must already be in memory.
  if (mode > 1) return ZK_BAD_MODE;
  if (!frs_->HasList() || type == ATTR_TYPE_ATTRIBUTE_LIST) return ZK_OK;
  if (mode == 1) return RemoveExtensionParts(type, nameLength, name);
  const u32 rb = frs_->Volume()->RecordBytes();
  // Each removal changes the list and with it the entry offsets, so the search starts again from
  // entry every time.
  for (;;) {
    // The next part of the attribute after position 0 still listed from entry on.
    const std::vector<u8>& list = frs_->List();
    u32 found = ~0u;
    for (u32 e = entry; e + LIST_NAME <= list.size(); e += Get16(&list[e + LIST_LENGTH])) {
      u32 match = 0;
      if (!Get16(&list[e + LIST_LENGTH])) break;
      if (Get64(&list[e + LIST_LOWEST_VCN]) == 0) continue;
      if (frs_->FindListEntry(type, nameLength, name, Get32(&list[e + LIST_RECORD]),
                              Get16(&list[e + LIST_INSTANCE]), &match) == ZK_OK &&
          match == e) {
        found = e;
        break;
      }
    }
    if (found == ~0u) return ZK_OK;
    // Record and instance are read before the list entry is removed, because they are needed
    // afterwards to find the attribute record itself.
    const u32 record = Get32(&list[found + LIST_RECORD]);
    const u16 instance = Get16(&list[found + LIST_INSTANCE]);
    ZKSTATUS rc = frs_->RemoveListEntries(found, Get16(&list[found + LIST_LENGTH]));
    if (rc != ZK_OK) return rc;
    u8* r = frs_->Record(record);
    u32 at = 0;
    if (r && FindAttrInRecord(r, rb, type, nameLength, name, instance, 0, &at) == ZK_OK) {
      rc = frs_->RemoveAttrRecord(record, at);
      if (rc == ZK_OK) rc = frs_->FreeExtensionIfEmpty(record);
      if (rc != ZK_OK) return rc;
    }
  }
}

// Length of the pairs if all runs went into one part, including the closing 0, so an empty list
// gives 1. WriteBackRuns compares it with the free room before it decides where the parts go.
u32 NTFS_ATTR::PairsBytes() const {
  std::vector<u8> all(static_cast<size_t>(RunCount()) * NTFS_PAIR_MAX_BYTES + 1);
  const NTFS_RUN* walk = runs_;
  u32 bytes = 0;
  (void)EncodeRuns(&walk, all.data(), static_cast<u32>(all.size()), &bytes, nullptr);  // room for every run: it fails only on bad arguments
  return bytes;
}

// Works through the list in three steps: remove the later parts, move the first part if it fits,
// then drop a list that is no longer needed. The name passed in may belong to another attribute
// than this one, which is why the middle step tests Matches.
ZKSTATUS NTFS_ATTR::RemoveExtensionParts(u32 type, s32 nameLength, const char16_t* name) {
  const u32 rb = frs_->Volume()->RecordBytes();
  const u32 base = frs_->Number();
  ZKSTATUS rc = ZK_OK;
  // The later parts outside the base record, one at a time.
  for (;;) {
    const std::vector<u8>& list = frs_->List();
    u32 found = ~0u;
    for (u32 e = 0; e + LIST_NAME <= list.size(); e += Get16(&list[e + LIST_LENGTH])) {
      if (!Get16(&list[e + LIST_LENGTH])) break;
      const u32 n = Get32(&list[e + LIST_RECORD]);
      if (n == base || Get64(&list[e + LIST_LOWEST_VCN]) == 0) continue;
      u32 match = 0;
      if (frs_->FindListEntry(type, nameLength, name, n, Get16(&list[e + LIST_INSTANCE]), &match) == ZK_OK &&
          match == e) {
        found = e;
        break;
      }
    }
    if (found == ~0u) break;
    const u32 record = Get32(&list[found + LIST_RECORD]);
    const u16 instance = Get16(&list[found + LIST_INSTANCE]);
    rc = frs_->RemoveListEntries(found, Get16(&list[found + LIST_LENGTH]));
    if (rc != ZK_OK) return rc;
    u8* r = frs_->Record(record);
    u32 at = 0;
    if (r && FindAttrInRecord(r, rb, type, nameLength, name, instance, 0, &at) == ZK_OK) {
      rc = frs_->RemoveAttrRecord(record, at);
      if (rc == ZK_OK) rc = frs_->FreeExtensionIfEmpty(record);
      if (rc != ZK_OK) return rc;
    }
    MarkRunsChanged();
  }

  // This attribute's first part home, when the base record takes its header and
  // pairs (compressed and sparse headers stay where they are).
  if (flags_ && nonResident_ && record_ != base && Matches(type, nameLength, name)) {
    u32 at = 0;
    rc = Locate(&at);
    if (rc != ZK_OK) return rc;
    const bool plain = !(Get16(frs_->Record(record_) + at + ATTR_FLAGS) & 0x8001);
    const u32 need = Round8(64 + 2 * static_cast<u32>(name_.size())) + Round8(PairsBytes());
    const u8* b = frs_->Base();
    const u32 room = rb - Get32(b + FRS_BYTES_IN_USE);
    // Stays true when this first part is the only thing listed outside the base record. The list
    // can then go, and its own bytes count as room for the part.
    bool alone = true;
    const std::vector<u8>& list = frs_->List();
    for (u32 e = 0; e + LIST_NAME <= list.size(); e += Get16(&list[e + LIST_LENGTH])) {
      if (!Get16(&list[e + LIST_LENGTH])) break;
      const u32 n = Get32(&list[e + LIST_RECORD]);
      if (n != base && !(n == record_ && Get16(&list[e + LIST_INSTANCE]) == instance_)) alone = false;
    }
    u32 listAt = 0;
    if (plain && alone &&
        FindAttrInRecord(b, rb, ATTR_TYPE_ATTRIBUTE_LIST, ATTR_ANY_NAME, nullptr, -1, 1, &listAt) == ZK_OK &&
        need <= room + Get16(b + listAt + ATTR_LENGTH)) {
      // The list has to be removed before the move, since the room just calculated includes the
      // bytes it occupies.
      rc = frs_->RemoveAttrList();
      if (rc == ZK_OK) rc = MoveFirstPart(base);
    } else if (plain && need <= room) {
      rc = MoveFirstPart(base);
    }
    if (rc != ZK_OK) return rc;
  }

  // A list that names nothing outside the base record is no longer needed.
  if (frs_->HasList()) {
    bool onlyBase = true;
    const std::vector<u8>& list = frs_->List();
    for (u32 e = 0; e + LIST_NAME <= list.size(); e += Get16(&list[e + LIST_LENGTH])) {
      if (!Get16(&list[e + LIST_LENGTH])) break;
      if (Get32(&list[e + LIST_RECORD]) != base) onlyBase = false;
    }
    if (onlyBase) rc = frs_->RemoveAttrList();
  }
  return rc;
}

// Moves the header of the first part to toRecord, or to a new extension record for ~0. The pairs
// are not copied: the runs must be loaded, and a write-back has to follow to put them into the new
// place.
ZKSTATUS NTFS_ATTR::MoveFirstPart(u32 toRecord) {
  u32 at = 0;
  ZKSTATUS rc = Locate(&at);
  if (rc != ZK_OK) return rc;
  const u32 from = record_;
  // Compressed and sparse headers are longer; they are not moved here.
  if (Get16(frs_->Record(from) + at + ATTR_FLAGS) & 0x8001) return ZK_NOT_SUPPORTED;
  // The header without its pairs: sizes, flags and compression unit come along.
  const u8* a = frs_->Record(from) + at;
  const u32 nameLength = static_cast<u32>(name_.size());
  const u32 pairsAt = Round8(64 + 2 * nameLength);
  std::vector<u8> header(a, a + 64);
  const u16 oldInstance = instance_;
  u32 entry = ~0u;
  // The list entry is looked up while it still carries the old record and instance; both change
  // below.
  if (frs_->HasList()) {
    u32 e = 0;
    if (frs_->FindListEntry(type_, nameLength ? static_cast<s32>(nameLength) : ATTR_NO_NAME,
                            name_.data(), from, oldInstance, &e) == ZK_OK)
      entry = e;
  }
  if (toRecord == ~0u && (rc = frs_->NewExtensionRecord(&toRecord)) != ZK_OK) return rc;
  u32 to = 0;
  // Eight bytes behind the name are enough for an empty pair list; PlaceFirstPart enlarges the
  // attribute when it stores the real pairs.
  rc = frs_->InsertAttrHeader(toRecord, type_, 1, nameLength, name_.data(), pairsAt + 8, &to);
  if (rc != ZK_OK) {
    (void)frs_->FreeExtensionIfEmpty(toRecord);  // already failing: the first status stands
    return rc;
  }
  u8* b = frs_->Record(toRecord) + to;
  Put16(b + ATTR_FLAGS, Get16(header.data() + ATTR_FLAGS));
  // These 16 bytes are the lowest and highest position; the 24 bytes copied further down are the
  // allocated, data and initialized sizes.
  std::memcpy(b + ATTR_LOWEST_VCN, header.data() + ATTR_LOWEST_VCN, 16);
  Put16(b + ATTR_PAIRS_OFFSET, static_cast<u16>(pairsAt));
  Put16(b + ATTR_COMPRESSION_UNIT, Get16(header.data() + ATTR_COMPRESSION_UNIT));
  std::memcpy(b + ATTR_ALLOCATED_SIZE, header.data() + ATTR_ALLOCATED_SIZE, 24);
  instance_ = Get16(b + ATTR_INSTANCE);
  // The old record goes after the new one is in place.
  u32 old = 0;
  const u8* r = frs_->Record(from);
  rc = FindAttrInRecord(r, frs_->Volume()->RecordBytes(), type_,
                        nameLength ? static_cast<s32>(nameLength) : ATTR_NO_NAME, name_.data(),
                        oldInstance, 0, &old);
  if (rc == ZK_OK) rc = frs_->RemoveAttrRecord(from, old);
  if (rc != ZK_OK) return rc;
  record_ = toRecord;
  if (frs_->HasList()) {
    if (entry != ~0u) frs_->SetListEntry(entry, toRecord, instance_, 0);
    else rc = frs_->InsertListEntry(toRecord, type_, nameLength, name_.data(), 0, instance_,
                                    Get16(frs_->Record(toRecord) + FRS_SEQUENCE));
  }
  if (rc == ZK_OK) rc = frs_->FreeExtensionIfEmpty(from);
  MarkRunsChanged();
  return rc;
}

// Stores as many runs as the record takes and moves *from on to the first one left over. The
// caller has to give that rest to ContinueParts.
ZKSTATUS NTFS_ATTR::PlaceFirstPart(const NTFS_RUN** from) {
  u32 at = 0;
  ZKSTATUS rc = Locate(&at);
  if (rc != ZK_OK) return rc;
  const u32 rb = frs_->Volume()->RecordBytes();
  u8* r = frs_->Record(record_);
  const u32 pairsAt = Get16(r + at + ATTR_PAIRS_OFFSET);
  // The attribute's present length counts as room because it is being replaced. With 1024-byte
  // records, 900 in use and a length of 80, there are 204 bytes; with the pairs at 64, 136 of them
  // can hold pairs.
  const u32 room = rb - Get32(r + FRS_BYTES_IN_USE) + Get16(r + at + ATTR_LENGTH);
  if (room < pairsAt + 8) return ZK_NTFS_NO_ROOM;
  std::vector<u8> pairs((room - pairsAt) & ~7u);
  u32 bytes = 0;
  u64 clusters = 0;
  const NTFS_RUN* start = *from;
  (void)EncodeRuns(from, pairs.data(), static_cast<u32>(pairs.size()), &bytes, &clusters);  // the room was checked above: it fails only on bad arguments
  rc = frs_->ResizeAttrRecord(record_, at, pairsAt + Round8(bytes));
  if (rc != ZK_OK) {
    *from = start;
    return rc;
  }
  u8* a = frs_->Record(record_) + at;
  std::memcpy(a + pairsAt, pairs.data(), bytes);
  Put64(a + ATTR_LOWEST_VCN, 0);
  // An attribute without clusters gets ~0 as its highest position, the value that comes before
  // position 0.
  Put64(a + ATTR_HIGHEST_VCN, clusters ? clusters - 1 : ~0ull);
  frs_->MarkDirty(record_);
  return ZK_OK;
}

// Rebuilds the stored form of the runs from memory: old later parts go, the first part is placed,
// and what does not fit continues in extension records. The order matters, because each step
// measures free room that the step before it may have changed.
ZKSTATUS NTFS_ATTR::WriteBackRuns() {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_ || !RunsChanged()) return ZK_OK;
  NTFS_FILESYSTEM* v = frs_->Volume();
  // Checked before anything is removed, so a missing bitmap leaves the stored parts as they were.
  if (!v->VolumeBitmap() || !v->MftBitmap()) return ZK_NO_BITMAP;
  flags_ &= ~0x200u;
  const u32 rb = v->RecordBytes();
  const u32 base = frs_->Number();
  const bool isList = type_ == ATTR_TYPE_ATTRIBUTE_LIST;
  const u32 nameLength = static_cast<u32>(name_.size());
  ZKSTATUS rc = RemoveObsoleteParts(0, type_, NameArg(), name_.data(), 0);

  // Bytes of every run's pairs, to see where they fit.
  const u32 allBytes = rc == ZK_OK ? PairsBytes() : 0;
  const u32 pairsAt = Round8(64 + 2 * nameLength);

  // A first part in an extension record comes home when it is the only thing the
  // list still keeps out of the base record and the base record takes it whole.
  if (rc == ZK_OK && record_ != base && frs_->HasList()) {
    bool alone = true;
    const std::vector<u8>& list = frs_->List();
    for (u32 e = 0; e + LIST_NAME <= list.size(); e += Get16(&list[e + LIST_LENGTH])) {
      if (!Get16(&list[e + LIST_LENGTH])) break;
      const u32 n = Get32(&list[e + LIST_RECORD]);
      if (n == base) continue;
      if (n == record_ && Get16(&list[e + LIST_INSTANCE]) == instance_) continue;
      alone = false;
    }
    u32 listAt = 0;
    const u8* b = frs_->Base();
    if (alone && FindAttrInRecord(b, rb, ATTR_TYPE_ATTRIBUTE_LIST, ATTR_ANY_NAME, nullptr, -1, 1,
                                  &listAt) == ZK_OK) {
      const u32 freeBytes = rb - Get32(b + FRS_BYTES_IN_USE) + Get16(b + listAt + ATTR_LENGTH);
      if (pairsAt + Round8(allBytes) <= freeBytes) {
        rc = frs_->RemoveAttrList();
        if (rc == ZK_OK) rc = MoveFirstPart(base);
      }
    }
  }

  // Everything in the first part's record when it holds it.
  const NTFS_RUN* from = runs_;
  if (rc == ZK_OK) {
    u32 at = 0;
    rc = Locate(&at);
    if (rc == ZK_OK) {
      const u8* r = frs_->Record(record_);
      const u32 room = rb - Get32(r + FRS_BYTES_IN_USE) + Get16(r + at + ATTR_LENGTH);
      const u32 own = Get16(r + at + ATTR_PAIRS_OFFSET);
      if (own + Round8(allBytes) > room) {
        // Not in this record: the part moves out of the base record first.
        if (isList) {
          // The attribute list is what leads to extension records, so its own runs cannot be moved
          // into one.
          rc = ZK_WRONG_BASE;
        } else if (base == 0 && type_ == ATTR_TYPE_DATA && name_.empty()) {
          rc = PlaceMftFirstPart(&from);
        } else if (record_ == base) {
          rc = CreateExtensionPart(0, nullptr, nullptr);
        }
      }
    }
  }
  if (rc == ZK_OK && from == runs_) rc = PlaceFirstPart(&from);

  // The rest part by part, each in an extension record of its own.
  u64 position = 0;
  // The position where the rest begins is the sum of the runs already placed: after runs of 10 and
  // 5 clusters it is 15.
  for (const NTFS_RUN* r = runs_; r != from; r = r->next) position += r->count;
  if (rc == ZK_OK && from) rc = ContinueParts(from, position);

  // A list that names nothing outside the base record is no longer needed.
  if (rc == ZK_OK && frs_->HasList() && !isList) {
    bool onlyBase = true;
    const std::vector<u8>& list = frs_->List();
    for (u32 e = 0; e + LIST_NAME <= list.size(); e += Get16(&list[e + LIST_LENGTH]))
      if (Get32(&list[e + LIST_RECORD]) != base) onlyBase = false;
    if (onlyBase) rc = frs_->RemoveAttrList();
  }
  if (rc != ZK_OK) {
    // Marks the runs as still to be written, so another WriteBackRuns on the open attribute does
    // the work again. Later parts already made are no obstacle, since that call starts by removing
    // them.
    flags_ |= 0x200;
    return rc;
  }
  frs_->MarkDirty(record_);
  return ZK_OK;
}

ZKSTATUS NTFS_ATTR::PlaceMftFirstPart(const NTFS_RUN** from) {
  // Record 0 keeps exactly the runs of the first 16 records, so that the records
  // holding the later parts can be read while the runs load.
  NTFS_FILESYSTEM* v = frs_->Volume();
  const u64 bytes = 16ull * v->RecordBytes();
  // Rounded up to whole clusters: 16 records of 1024 bytes take 4 clusters of 4096 bytes, or a
  // single cluster of 64 KB.
  const u64 first = (bytes + v->ClusterBytes() - 1) / v->ClusterBytes();
  NTFS_RUN* r = runs_;
  u64 position = 0;
  // Stops at the run that holds the last of the first clusters. If the runs end earlier, the table
  // is shorter than 16 records and is reported as corrupt.
  while (r && position + r->count < first) {
    position += r->count;
    r = r->next;
  }
  if (!r) return ZK_CORRUPT;
  ZKSTATUS rc = ZK_OK;
  if (position + r->count > first) {
    rc = SplitRun(r, static_cast<u32>(first - position));
    flags_ &= ~0x200u;   // the same runs, only cut where the part ends
  }
  if (rc != ZK_OK) return rc;
  NTFS_RUN* rest = r->next;
  r->next = nullptr;   // the first part's runs alone
  *from = runs_;
  rc = PlaceFirstPart(from);
  // Joined again before the status is looked at; otherwise a failure would lose the remaining runs
  // from memory.
  r->next = rest;
  if (rc != ZK_OK) return rc;
  // These runs must all fit in record 0. A leftover would put part of the first 16 records into a
  // part that cannot be reached yet.
  if (*from) return ZK_CORRUPT;
  *from = rest;
  // The list after the pairs shrank, so that it finds room in record 0.
  if (!frs_->HasList()) rc = frs_->CreateAttrList();
  return rc;
}

// A start of 0 moves the existing first part, and any other start makes a new, empty part there.
// The list is created first in both cases, as it is what ties an extension record's part to the
// attribute. Both output pointers may be null.
ZKSTATUS NTFS_ATTR::CreateExtensionPart(u64 start, u32* record, u32* offset) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  ZKSTATUS rc = frs_->HasList() ? ZK_OK : frs_->CreateAttrList();
  if (rc != ZK_OK) return rc;
  if (start == 0) {
    // The first part itself moves: the attribute's header goes along.
    rc = MoveFirstPart(~0u);
    if (rc == ZK_OK && record) *record = record_;
    if (rc == ZK_OK && offset) rc = Locate(offset);
    return rc;
  }
  const u8* first = Header();
  if (!first) return ZK_NOT_LOADED;
  // Flags and unit are copied now, because first points into a record buffer and the calls below
  // change records.
  const u16 flags = Get16(first + ATTR_FLAGS);
  const u16 unit = Get16(first + ATTR_COMPRESSION_UNIT);
  const u32 nameLength = static_cast<u32>(name_.size());
  u32 n = 0, at = 0;
  rc = frs_->NewExtensionRecord(&n);
  if (rc == ZK_OK) rc = frs_->InsertNonResidentAttr(n, type_, nameLength, name_.data(), &at);
  if (rc != ZK_OK) return rc;
  u8* r = frs_->Record(n);
  u8* a = r + at;
  // A later part: no sizes, empty pairs, its positions from start.
  Put16(a + ATTR_FLAGS, flags);
  Put16(a + ATTR_COMPRESSION_UNIT, unit);
  Put64(a + ATTR_LOWEST_VCN, start);
  // Only a placeholder: ContinueParts stores the real end once it knows how many clusters the part
  // holds.
  Put64(a + ATTR_HIGHEST_VCN, start);
  rc = frs_->InsertListEntry(n, type_, nameLength, name_.data(), start, Get16(a + ATTR_INSTANCE),
                             Get16(r + FRS_SEQUENCE));
  if (rc != ZK_OK) return rc;
  if (record) *record = n;
  if (offset) *offset = at;
  return ZK_OK;
}

// Spreads the remaining runs, one new extension record for each pass. EncodeRuns moves from on,
// and position follows by the clusters it took, so the parts join without a gap.
ZKSTATUS NTFS_ATTR::ContinueParts(const NTFS_RUN* runs, u64 start) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  const u8* first = Header();
  if (!first) return ZK_NOT_LOADED;
  // Compressed and sparse parts are longer; they are not spread here.
  if (runs && (Get16(first + ATTR_FLAGS) & 0x8001)) return ZK_NOT_SUPPORTED;
  const u32 rb = frs_->Volume()->RecordBytes();
  const NTFS_RUN* from = runs;
  u64 position = start;
  ZKSTATUS rc = ZK_OK;
  while (rc == ZK_OK && from) {
    u32 n = 0, at = 0;
    rc = CreateExtensionPart(position, &n, &at);
    if (rc != ZK_OK) break;
    u8* r = frs_->Record(n);
    const u32 room = rb - Get32(r + FRS_BYTES_IN_USE) + Get16(r + at + ATTR_LENGTH);
    const u32 own = Get16(r + at + ATTR_PAIRS_OFFSET);
    std::vector<u8> pairs((room - own) & ~7u);
    u32 bytes = 0;
    u64 clusters = 0;
    (void)EncodeRuns(&from, pairs.data(), static_cast<u32>(pairs.size()), &bytes, &clusters);  // too little room shows as no clusters below
    // Not even one run fitted. Going on would create empty parts without end, as from would not
    // move.
    if (!clusters) {
      rc = ZK_NTFS_NO_ROOM;
      break;
    }
    rc = frs_->ResizeAttrRecord(n, at, own + Round8(bytes));
    if (rc != ZK_OK) break;
    u8* a = frs_->Record(n) + at;
    std::memcpy(a + own, pairs.data(), bytes);
    // The highest position is inclusive: a part that starts at 15 and holds 20 clusters ends at
    // 34.
    Put64(a + ATTR_HIGHEST_VCN, position + clusters - 1);
    frs_->MarkDirty(n);
    position += clusters;
  }
  return rc;
}

// Writes the extension record holding the first part if it was changed. The base record and the
// records of later parts are not written here. The dirty mark is cleared only after a successful
// write, so a failed one can be repeated.
ZKSTATUS NTFS_ATTR::WriteExtensionRecord() {
  if (!flags_) return ZK_NOT_LOADED;
  if (record_ == frs_->Number()) return ZK_OK;
  NTFS_FRS::BUFFER* b = frs_->Buffer(record_);
  if (!b || !b->dirty) return ZK_OK;
  const ZKSTATUS rc = frs_->Volume()->WriteFrs(b->number, b->bytes.data());
  if (rc == ZK_OK) b->dirty = 0;
  return rc;
}

// entry is a byte offset into the attribute list, not an index. record and offset are set only on
// success, and either may be null.
ZKSTATUS NTFS_ATTR::LoadPart(u32 entry, u32* record, u32* offset) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!frs_->HasList()) return ZK_LIST_STATE;
  const std::vector<u8>& list = frs_->List();
  if (entry + LIST_NAME > list.size()) return ZK_BAD_PARAMETER;
  const u32 n = Get32(&list[entry + LIST_RECORD]);
  const u8* r = frs_->Record(n);
  if (!r) return ZK_PART_MISSING;
  // An extension record reused since the list was written is not this part.
  if (n != frs_->Number() && Get16(r + FRS_SEQUENCE) != Get16(&list[entry + LIST_SEQUENCE]))
    return ZK_WRONG_BASE;
  u32 at = 0;
  const ZKSTATUS rc = frs_->FindAttrForListEntry(n, entry, &at);
  if (rc != ZK_OK) return rc;
  if (record) *record = n;
  if (offset) *offset = at;
  return ZK_OK;
}

// NTFS files changed by record and path: deletion, moves and renames, attributes
// and times.
#include <cstring>
#include <set>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Memory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatName.h"
#include "fs/ntfs/NtfsEntryUpdate.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsNames.h"
#include "fs/ntfs/NtfsNewRecord.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

// DeleteFile by path and RenameFile refuse a path that leads to a record below this one, before
// anything is changed.
constexpr u32 kFirstUserRecord = 16;
constexpr u32 kUserAttributes = 0x27;   // read-only, hidden, system, archive
// Byte offsets of the four times in the value of $STANDARD_INFORMATION, indexed by TIME_CREATED to
// TIME_ACCESSED. kFnTimes has the same index order for a $FILE_NAME value, so one loop index
// serves both tables; the two must stay in step.
constexpr u32 kSiTimes[4] = {0, 8, 16, 24};
constexpr u32 kFnTimes[4] = {FN_CREATED, FN_MODIFIED, 24, FN_ACCESSED};
const char16_t kI30[] = u"$I30";

// Rounds up to a multiple of 8, the alignment of attributes in a record: 84 gives 88, 88 stays 88.
constexpr u32 Round8(u32 n) { return (n + 7) & ~7u; }
// The low 48 bits of a reference are the record number, the upper 16 its sequence number.
// Comparing under this mask ignores the sequence.
constexpr u64 kRecordMask = (1ull << 48) - 1;

// The reference of an open record, from its base record in memory: record 40 with sequence 3 gives
// 0x0003000000000028. The cast comes before the shift, since a 16-bit value promoted to int cannot
// be shifted by 48.
u64 Reference(NTFS_FRS* frs) {
  return frs->Number() | static_cast<u64>(Get16(frs->Base() + FRS_SEQUENCE)) << 48;
}

// Bare copies of the values, the form NamesIndexed, RemoveNames and EnterNames take. They stay as
// collected when the record buffers change afterwards.
std::vector<std::vector<u8>> Values(const std::vector<FILE_NAME_AT>& names) {
  std::vector<std::vector<u8>> out;
  for (const auto& f : names) out.push_back(f.value);
  return out;
}

// The $FILE_NAME values in the record buffers take a new parent, times or flags.
u8* ValueAt(NTFS_FRS* frs, const FILE_NAME_AT& f) {
  // f.offset is the place found when the names were collected, so the pointer holds while the
  // record is open and no attribute before it has been added, removed or resized.
  u8* a = frs->Record(f.record) + f.offset;
  return a + Get16(a + ATTR_VALUE_OFFSET);
}

// True when directory lies at or below record (walking up by first names).
bool IsAtOrBelow(NTFS_FILESYSTEM* v, u32 directory, u32 record) {
  // The walk starts at directory itself, so moving a record into itself counts too. If 60 lies in
  // 40, asking about 60 and 40 goes from 60 to 40 and answers true. The step limit ends a chain of
  // parents that runs in a circle; that case also answers true, which refuses the move.
  for (u32 n = directory, steps = 0; steps < 1024; ++steps) {
    if (n == record) return true;
    if (n == NTFS_ROOT_RECORD) return false;
    NTFS_FRS* frs = nullptr;
    if (v->OpenFrs(n, FRS_MODE_IN_USE, &frs) != ZK_OK) return false;
    const std::vector<FILE_NAME_AT> names = CollectFileNames(frs);
    (void)v->CloseFrs(&frs);  // read only
    if (names.empty()) return false;
    // The cast leaves the 32-bit record number that OpenFrs takes.
    n = static_cast<u32>(names[0].Parent());
  }
  return true;
}

// Whether a directory's index holds any name.
ZKSTATUS HasEntries(NTFS_FILESYSTEM* v, u32 record, bool* any) {
  NTFS_INDEX* ix = nullptr;
  ZKSTATUS rc = OpenIndex(v, record, 2, &ix, 4, kI30);
  if (rc != ZK_OK) return rc;
  *any = false;
  rc = ntfsBtreeWalk(
      ix,
      [](NTFS_INDEX*, const u8* e, void* user) -> ZKSTATUS {
        // The end entry of an index node carries no name, so it must not count, or an empty
        // directory would look occupied. The callback returns ZK_OK even after a hit, and later
        // entries can only set the flag again.
        if (!(Get16(e + IE_FLAGS) & IE_END)) *static_cast<bool*>(user) = true;
        return ZK_OK;
      },
      nullptr, any);
  (void)CloseIndex(&ix);  // frees a copy in memory: always 0
  return rc;
}

// Whether each name is in the directory's index as an entry of the record: a
// delete checks them all before it removes one, so a name the index lacks leaves
// the volume as it was (1526).
ZKSTATUS NamesIndexed(NTFS_FILESYSTEM* v, u64 reference, u32 directory,
                      const std::vector<std::vector<u8>>& values) {
  // No names means nothing to check: the index is not opened and the result is ZK_OK.
  if (values.empty()) return ZK_OK;
  // Asked here although this function only reads: the caller goes on to remove the names, and an
  // index that cannot be written has to refuse before the first removal.
  ZKSTATUS rc = v->IndexWriteRefusal(directory);
  if (rc != ZK_OK) return rc;
  NTFS_INDEX* ix = nullptr;
  rc = OpenIndex(v, directory, 2, &ix, 4, kI30);
  if (rc != ZK_OK) return rc;
  for (size_t i = 0; rc == ZK_OK && i < values.size(); ++i) {
    const u8* value = values[i].data();
    std::u16string name;
    // The length in the value counts characters, not bytes, so character c lies at FN_NAME + 2 *
    // c.
    for (u32 c = 0; c < value[FN_NAME_LENGTH]; ++c) name.push_back(static_cast<char16_t>(Get16(value + FN_NAME + 2 * c)));
    const u8* entry = nullptr;
    rc = FindEntry(ix, static_cast<u32>(name.size()), name.data(), &entry);
    // FindEntry can succeed without giving an entry, so the pointer is tested as well as the
    // status. An entry of the same name that points to another record is refused too; the sequence
    // numbers are left out of the comparison.
    if (rc == ZK_OK && (!entry || (Get64(entry + IE_REFERENCE) & kRecordMask) != (reference & kRecordMask)))
      rc = ZK_BAD_INDEX_ENTRY;
  }
  (void)CloseIndex(&ix);  // frees a copy in memory: always 0
  if (rc != ZK_OK)
    DbgPrintf("NTFS_FILESYSTEM::DeleteFile: [Error] FRS# %lu has a name its directory's index does not hold\n",
              static_cast<unsigned long>(reference & kRecordMask));
  return rc;
}

}  // namespace

// Works in two passes: the names are grouped by parent directory and each group is checked with
// NamesIndexed, then the groups are removed with RemoveNames. A failed check returns with the
// record and the indexes as they were. With NTFS_NO_RECORD the names under every parent go,
// otherwise those under the given directory. The $FILE_NAME attributes stay in the record; the
// index entries and the link count change.
ZKSTATUS NTFS_FILESYSTEM::DeleteFrsFromIndexes(u32 record, u32 directory) {
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = OpenFrs(record, FRS_MODE_IN_USE, &frs);
  if (rc != ZK_OK) {
    DbgPrintf("NTFS_FILESYSTEM::DeleteFrsFromIndexes: [Error] Result = %d, File = %lu\n", static_cast<int>(rc),
              static_cast<unsigned long>(record));
    return rc;
  }
  // Every name, in the base record or an extension record.
  std::set<u64> parents;
  std::vector<FILE_NAME_AT> names;
  for (auto& f : CollectFileNames(frs))
    if (directory == NTFS_NO_RECORD || f.Parent() == directory) {
      // Parent() reads the value, which the move on the next line takes away, so the parent is
      // noted first.
      parents.insert(f.Parent());
      names.push_back(std::move(f));
    }
  const u64 reference = Reference(frs);
  std::vector<std::vector<std::vector<u8>>> byParent;
  // A std::set is walked in ascending order, so byParent gets its groups in the same order the
  // removal loop below meets the parents; its index i depends on that.
  for (u64 p : parents) {
    byParent.emplace_back();
    for (const auto& f : names)
      if (f.Parent() == p) byParent.back().push_back(f.value);
    if (rc == ZK_OK) rc = NamesIndexed(this, reference, static_cast<u32>(p), byParent.back());
  }
  if (rc != ZK_OK) {
    (void)CloseFrs(&frs);  // nothing changed yet; the check's status stands
    return rc;
  }
  size_t i = 0;
  for (u64 p : parents) {
    // A failure under one parent does not stop the others, and the first failure is the one
    // returned.
    const ZKSTATUS r = RemoveNames(this, reference, static_cast<u32>(p), byParent[i++]);
    if (r != ZK_OK && rc == ZK_OK) rc = r;
  }
  // A record without a matching name gives ZK_FILE_NOT_FOUND. DeleteFile by record takes that as
  // nothing to remove and goes on, which is why it is not logged as an error below.
  if (names.empty()) rc = ZK_FILE_NOT_FOUND;
  AddLinks(frs, -static_cast<int>(names.size()));
  const ZKSTATUS w = frs->Flush();
  (void)CloseFrs(&frs);  // flushed above, whose result is taken
  if (rc == ZK_OK) rc = w;
  if (rc != ZK_OK && rc != ZK_FILE_NOT_FOUND) {
    std::u16string dos;
    (void)GetShortNameInDir(this, record, NTFS_NO_RECORD, &dos);  // for the log line only
    std::string text(dos.begin(), dos.end());
    DbgPrintf("NTFS_FILESYSTEM::DeleteFrsFromIndexes: [Error] Result = %d, File = %s\n", static_cast<int>(rc),
              text.c_str());
  }
  return rc;
}

namespace {

// Type and name are enough to open an attribute again. They are copies, so the list outlives the
// buffers it was gathered from and can be worked through while the attributes are truncated. An
// empty name stands for an unnamed attribute.
struct NAMED_ATTR {
  u32 type;
  std::u16string name;
};

// Every non-resident attribute of the record, whichever records its parts lie in.
ZKSTATUS NonResidentAttrs(NTFS_FILESYSTEM* v, u32 record, std::vector<NAMED_ATTR>* attrs) {
  FRS_VISIT visit;
  visit.volume = v;
  visit.number = record;
  visit.isBase = true;
  ZKSTATUS rc = v->ReadRecordSet(record, &visit.set);
  if (rc != ZK_OK) return rc;
  // The visit points into its own record set, so this can be set only after ReadRecordSet has
  // filled it.
  visit.record = visit.set.base;
  return ForEachAttribute(
      &visit, 0, RESIDENCY_NONRESIDENT,
      [](ATTR_VISIT* a, void* user) -> ZKSTATUS {
        u32 length = 0;
        const u8* name = AttrName(a->Attr(), &length);
        std::u16string n;
        for (u32 i = 0; i < length; ++i) n.push_back(static_cast<char16_t>(Get16(name + 2 * i)));
        static_cast<std::vector<NAMED_ATTR>*>(user)->push_back(NAMED_ATTR{Get32(a->Attr()), n});
        return ZK_OK;
      },
      attrs);
}

// An unnamed attribute is asked for with ATTR_NO_NAME in place of a length, not with a length of
// 0.
ZKSTATUS OpenNamedAttr(NTFS_FRS* frs, const NAMED_ATTR& n, NTFS_ATTR** a) {
  return frs->OpenAttr(ATTR_MODE_NONRESIDENT, n.type, n.name.empty() ? ATTR_NO_NAME : static_cast<s32>(n.name.size()),
                       n.name.data(), 0, a);
}

// What releasing the record's clusters reads, read alone (every run list decoded),
// so a damaged one refuses the delete before its names go. Nothing is written.
ZKSTATUS ReleaseFault(NTFS_FILESYSTEM* v, u32 record) {
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = v->OpenFrs(record, FRS_MODE_IN_USE, &frs);
  if (rc == ZK_NTFS_NOT_FILE || rc == ZK_NOT_IN_USE) return ZK_OK;   // released as it is
  if (rc != ZK_OK) return rc;
  std::vector<NAMED_ATTR> attrs;
  // The same list and the same opening call as in DeleteFrs, so an attribute that would fail to
  // open there fails here, while the names are still in their directories.
  rc = NonResidentAttrs(v, record, &attrs);
  for (const auto& n : attrs) {
    if (rc != ZK_OK) break;
    NTFS_ATTR* a = nullptr;
    rc = OpenNamedAttr(frs, n, &a);
    if (a) (void)frs->CloseAttr(&a);  // read only: runs decoded, nothing changed
  }
  (void)v->CloseFrs(&frs);  // read only
  return rc;
}

}  // namespace

// Works in this order: the clusters are given back while the record can still be opened, then the
// base and extension records are laid out unused and their MFT bits freed, then the bitmaps are
// written. Directory entries are not touched here; DeleteFile by record removes them first. A
// failure stops the later steps.
ZKSTATUS DeleteFrs(NTFS_FILESYSTEM* v, u32 record, u32 release, u32 writeBitmaps) {
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = v->OpenFrs(record, FRS_MODE_IN_USE, &frs);
  // The base record is in the set from the start, so its bit is freed even when the record could
  // not be opened because it was never written or is not in use.
  std::set<u32> records{record};
  if (rc == ZK_OK) {
    for (u32 m : frs->ExtensionRecords()) records.insert(m);
    if (release) {
      std::vector<NAMED_ATTR> attrs;
      rc = NonResidentAttrs(v, record, &attrs);
      for (const auto& n : attrs) {
        if (rc != ZK_OK) break;
        NTFS_ATTR* a = nullptr;
        rc = OpenNamedAttr(frs, n, &a);
        // The attribute is closed even when truncating failed, and the earlier failure is kept
        // over the status of the close.
        if (rc == ZK_OK) rc = a->TruncateClusters(0);
        if (a) {
          const ZKSTATUS c = frs->CloseAttr(&a);
          if (rc == ZK_OK) rc = c;
        }
      }
      v->MarkVolumeBitmapChanged();
    }
    // Taken a second time because truncating can change which extension records the file has. The
    // set joins both lists without duplicates, so a record seen before or after is handled once.
    for (u32 m : frs->ExtensionRecords()) records.insert(m);
    const ZKSTATUS c = v->CloseFrs(&frs);
    if (rc == ZK_OK) rc = c;
  } else if (rc == ZK_NTFS_NOT_FILE || rc == ZK_NOT_IN_USE) {
    rc = ZK_OK;   // never written: only its bit is taken
  }
  // The base and every extension record still naming it, laid out unused.
  std::vector<u8> r(v->RecordBytes());
  for (u32 m : records) {
    if (rc != ZK_OK) break;
    // A record is rewritten only if it reads well, is in use and is either the base or an
    // extension that names this base. That keeps a record that now belongs to another file from
    // being wiped. A record that does not read is left as it is on disk.
    if (v->ReadFrs(m, r.data(), 0) == ZK_OK && std::memcmp(r.data(), "FILE", 4) == 0 &&
        (Get16(&r[FRS_FLAGS]) & FRS_IN_USE) && (m == record || Get32(&r[FRS_BASE]) == record)) {
      // Saved before the buffer is laid out anew and put back after, so the unused record keeps
      // the sequence number it had.
      const u16 sequence = Get16(&r[FRS_SEQUENCE]);
      FormatRecord(r.data(), v->RecordBytes(), 0, m, v->MajorVersion(), v->MinorVersion());
      Put16(&r[FRS_SEQUENCE], sequence);
      rc = v->WriteFrs(m, r.data());
    }
    // The bit is tested first, so a record that is already free in the MFT bitmap is not freed
    // again.
    if (rc == ZK_OK && v->MftBitmap()->IsSet(m)) rc = v->FreeFrs(m);
  }
  // The volume bitmap is written whenever it is marked changed, which release does above, whatever
  // writeBitmaps says. The MFT bitmap and the mirror depend on writeBitmaps.
  if (rc == ZK_OK && v->VolumeBitmapChanged()) rc = v->WriteVolumeBitmap();
  if (rc == ZK_OK && writeBitmaps) {
    rc = v->WriteMftBitmap();
    u32 mirror = 0;
    if (rc == ZK_OK) rc = v->UpdateMftMirror(&mirror);
  }
  return rc;
}

// The checks that can refuse run first, then the names leave their directories, then the record is
// freed. The names go before the record so that a failure between the two leaves no entry pointing
// to a freed record. A record that no directory names is still freed.
ZKSTATUS NTFS_FILESYSTEM::DeleteFile(u32 record, u32 release, u32 writeBitmaps) {
  // Runs that decode, then clusters given back that are the record's own.
  ZKSTATUS rc = release ? ReleaseFault(this, record) : ZK_OK;
  if (rc == ZK_OK && release) rc = ClusterWriteRefusal(record);
  if (rc != ZK_OK) return rc;
  rc = DeleteFrsFromIndexes(record, NTFS_NO_RECORD);
  if (rc == ZK_FILE_NOT_FOUND)
    DbgPrintf("NTFS_FILESYSTEM::DeleteFile: No directories refer to FRS# %lu\n", static_cast<unsigned long>(record));
  else if (rc != ZK_OK)
    return rc;
  return DeleteFrs(this, record, release, writeBitmaps);
}

// Removes the one name the path stands for, with its DOS partner. When no other long name is left
// the whole record goes through DeleteFile by record; otherwise the record and its data stay and
// only the names, their entries and the link count change. A directory must be empty.
ZKSTATUS NTFS_FILESYSTEM::DeleteFile(const char* path) {
  if (!path) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = InitIfNeeded();
  if (rc != ZK_OK) return rc;
  u32 record = 0, parent = 0;
  rc = FindFileByPath(path, &record, &parent, NTFS_ROOT_RECORD);
  if (rc != ZK_OK) {
    DbgPrintf("NTFS_FILESYSTEM::DeleteFile [Error] Could not find %s\n", path);
    return rc;
  }
  // The system files and the root are not the user's to delete.
  if (record < kFirstUserRecord) return ZK_BAD_ENTRY_NAME;
  u32 directory = 0;
  rc = IsDirectory(record, &directory);
  if (rc != ZK_OK) return rc;
  if (directory) {
    bool any = false;
    rc = HasEntries(this, record, &any);
    if (rc != ZK_OK) return rc;
    if (any) return ZK_DIR_NOT_EMPTY;
  }
  // The name as the directory holds it.
  char16_t* wide = nullptr;
  rc = AnsiToUtf16(path, &wide);
  if (rc != ZK_OK) return rc;
  std::u16string normal;
  rc = NormalizePath(wide, &normal);
  (void)zkFreeMemory(&wide);  // frees what AnsiToUtf16 gave
  if (rc != ZK_OK) return rc;
  // The last component: "docs\a.txt" gives "a.txt", and a path without "\" is taken whole.
  const std::u16string last = normal.substr(normal.rfind(u'\\') == std::u16string::npos ? 0 : normal.rfind(u'\\') + 1);
  std::vector<u8> entry;
  rc = ReadDirEntry(this, last.data(), static_cast<u32>(last.size()), parent, &entry);
  if (rc != ZK_OK) return rc;
  // The key of a directory entry is a copy of the $FILE_NAME value, so the FN_ offsets apply from
  // here on.
  const u8* key = entry.data() + IE_KEY;
  std::u16string entryName;
  for (u32 i = 0; i < key[FN_NAME_LENGTH]; ++i) entryName.push_back(static_cast<char16_t>(Get16(key + FN_NAME + 2 * i)));
  NTFS_FRS* frs = nullptr;
  rc = OpenFrs(record, FRS_MODE_IN_USE, &frs);
  if (rc != ZK_OK) return rc;
  const std::vector<FILE_NAME_AT> names = CollectFileNames(frs);
  const std::vector<FILE_NAME_AT> mine = PathNames(names, parent, entryName, key[FN_NAMESPACE]);
  // The entry must name the record by one of its own names; otherwise the index
  // and the record disagree and nothing is removed.
  bool named = false;
  for (const auto& f : mine) {
    const std::u16string n = f.Name();
    // CompareNames gives 0 for names that match. One match among the long name and its DOS partner
    // is enough.
    named |= CompareNames(static_cast<u32>(n.size()), n.data(), static_cast<u32>(entryName.size()),
                          entryName.data()) == 0;
  }
  rc = named ? NamesIndexed(this, Reference(frs), parent, Values(mine)) : ZK_BAD_INDEX_ENTRY;
  if (rc != ZK_OK) {
    if (!named)
      DbgPrintf("NTFS_FILESYSTEM::DeleteFile: [Error] FRS# %lu has no name its directory's entry gives\n",
                static_cast<unsigned long>(record));
    (void)CloseFrs(&frs);  // nothing changed yet; the check's status stands
    return rc;
  }
  // Another long name, here or elsewhere, keeps the record and its data.
  bool others = false;
  for (const auto& f : names) {
    // A DOS name goes with a long name and is no link of its own, so it does not keep the file
    // alive.
    if (f.NameSpace() == FN_DOS) continue;
    bool own = false;
    // Names are told apart by where they lie, the record buffer and the offset, because two links
    // in different directories can have equal text. With "a.txt" in two directories, deleting one
    // leaves the other as not own, and others becomes true.
    for (const auto& m : mine) own |= m.record == f.record && m.offset == f.offset;
    others |= !own;
  }
  if (!others) {
    (void)CloseFrs(&frs);  // nothing changed: the delete by record opens it again
    return DeleteFile(record, 1, 1);
  }
  // The index entries go first, then the $FILE_NAME attributes, then the link count, which falls
  // by the number of names: 2 for a long name with its DOS partner.
  rc = RemoveNames(this, Reference(frs), parent, Values(mine));
  if (rc == ZK_OK) rc = RemoveFileNameRecords(frs, mine);
  if (rc == ZK_OK) AddLinks(frs, -static_cast<int>(mine.size()));
  const ZKSTATUS w = frs->Flush();
  (void)CloseFrs(&frs);  // flushed above, whose result is taken
  return rc != ZK_OK ? rc : w;
}

// Takes the names under oldDirectory, or under every parent for NTFS_NO_RECORD, out of their
// indexes, points them at the new directory and enters them there. The names keep their text and
// name space; links in other directories stay where they are. An open, a lookup or an index
// refusal fails before the first change.
ZKSTATUS NTFS_FILESYSTEM::MoveFileFrs(u32 record, u32 directory, u32 oldDirectory) {
  u32 isDirectory = 0;
  ZKSTATUS rc = IsDirectory(directory, &isDirectory);
  if (rc == ZK_OK && !isDirectory) rc = ZK_NOT_DIRECTORY;
  if (rc != ZK_OK) {
    DbgPrintf("NTFS_FILESYSTEM::MoveFileFrs [Error] Cannot make file %lu a child of a file that is not a directory %lu\n",
              static_cast<unsigned long>(record), static_cast<unsigned long>(directory));
    return rc;
  }
  // A directory cannot go under itself.
  if (IsAtOrBelow(this, directory, record)) return ZK_BAD_ENTRY_NAME;
  rc = IndexWriteRefusal(directory);
  if (rc == ZK_OK && oldDirectory != NTFS_NO_RECORD && oldDirectory != directory)
    rc = IndexWriteRefusal(oldDirectory);
  if (rc != ZK_OK) return rc;
  // The parent field of a $FILE_NAME holds a full reference with the sequence number, so the bare
  // record number is not enough.
  u64 target = 0;
  rc = RecordReference(this, directory, &target);
  if (rc != ZK_OK) return rc;
  NTFS_FRS* frs = nullptr;
  rc = OpenFrs(record, FRS_MODE_IN_USE, &frs);
  if (rc != ZK_OK) return rc;
  std::vector<FILE_NAME_AT> moving;
  std::set<u64> left;
  for (auto& f : CollectFileNames(frs))
    if (oldDirectory == NTFS_NO_RECORD || f.Parent() == oldDirectory) {
      // As in DeleteFrsFromIndexes, the parent is read before the move empties the value.
      left.insert(f.Parent());
      moving.push_back(std::move(f));
    }
  if (moving.empty()) rc = ZK_FILE_NOT_FOUND;
  const u64 reference = Reference(frs);
  for (u64 p : left) {
    if (rc != ZK_OK) break;
    std::vector<std::vector<u8>> values;
    for (const auto& f : moving)
      if (f.Parent() == p) values.push_back(f.value);
    rc = RemoveNames(this, reference, static_cast<u32>(p), values);
  }
  std::vector<std::vector<u8>> values;
  if (rc == ZK_OK) {
    for (auto& f : moving) {
      // The new parent goes both into the record buffer, which the flush writes, and into the
      // copy, which becomes the key in the new directory. The old entries are removed before this,
      // while the copies still hold the old parent.
      Put64(ValueAt(frs, f), target);
      Put64(f.value.data() + FN_PARENT, target);
      frs->MarkDirty(f.record);
      values.push_back(f.value);
    }
    rc = frs->Flush();
    if (rc != ZK_OK) DbgPrintf("NTFS_FILESYSTEM::MoveFileFrs failed writing the FRS. zkRet == %d\n", static_cast<int>(rc));
  }
  u32 done = 0;
  if (rc == ZK_OK) rc = EnterNames(this, reference, directory, values, &done);
  // On success done equals the number of names moved and the count stays the same. If EnterNames
  // stops after 1 of 2 names, the count falls by 1, for the entry that was removed and not made
  // again.
  AddLinks(frs, static_cast<int>(done) - static_cast<int>(rc == ZK_OK || !moving.empty() ? moving.size() : 0));
  const ZKSTATUS w = frs->Flush();
  (void)CloseFrs(&frs);  // flushed above, whose result is taken
  if (rc == ZK_OK) rc = w;
  if (rc != ZK_OK) return rc;
  const u64 now = NtfsTimeNow();
  // SetDateTime takes created, accessed, modified, changed, which is not the order of the TIME_
  // constants. The moved record gets new access and change times; the directories it left get a
  // new modified time as well.
  rc = SetDateTime(record, NTFS_TIME_KEEP, now, NTFS_TIME_KEEP, now, 1);
  for (u64 p : left)
    if (rc == ZK_OK) rc = SetDateTime(static_cast<u32>(p), NTFS_TIME_KEEP, now, now, now, 1);
  return rc;
}

// The parent found on the way to the source is passed on as the old directory, so links of the
// file elsewhere are not moved.
ZKSTATUS MoveFileByPath(NTFS_FILESYSTEM* volume, const char* source, const char* directory) {
  if (!volume || !source || !directory) return ZK_BAD_PARAMETER;
  u32 record = 0, parent = 0, target = 0;
  ZKSTATUS rc = volume->FindFileByPath(source, &record, &parent, NTFS_ROOT_RECORD);
  if (rc == ZK_OK) rc = volume->FindFileByPath(directory, &target, nullptr, NTFS_ROOT_RECORD);
  if (rc == ZK_OK) rc = volume->MoveFileFrs(record, target, parent);
  return rc;
}

// Converts the paths and hands them to RenameFile. A null shortName stays null, and RenameFile
// then makes a DOS name if the new name needs one. The pointers start null, so the cleanup below
// runs on every path, including a conversion that failed halfway.
ZKSTATUS NTFS_FILESYSTEM::Rename(const char* oldPath, const char* newPath, const char* shortName) {
  if (!oldPath || !newPath) return ZK_BAD_PARAMETER;
  char16_t* from = nullptr;
  char16_t* to = nullptr;
  char16_t* dos = nullptr;
  ZKSTATUS rc = AnsiToUtf16(oldPath, &from);
  if (rc == ZK_OK) rc = AnsiToUtf16(newPath, &to);
  if (rc == ZK_OK && shortName) rc = AnsiToUtf16(shortName, &dos);
  if (rc == ZK_OK) rc = RenameFile(from, to, dos);
  // Frees what AnsiToUtf16 gave (or nothing).
  (void)zkFreeMemory(&from);
  (void)zkFreeMemory(&to);
  (void)zkFreeMemory(&dos);
  return rc;
}

// Replaces the long name and its DOS partner by new ones, in the same or another directory. Paths,
// target and index refusals are checked first; under the lock the new names are made, room is
// checked and the records are copied. Then the old names go and the new ones are added, flushed
// and entered. A failure after the first removal leads to the restore branch, and the original
// failure is returned.
ZKSTATUS NTFS_FILESYSTEM::RenameFile(const char16_t* oldPath, const char16_t* newPath,
                                     const char16_t* shortName) {
  if (!oldPath || !newPath) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = InitIfNeeded();
  if (rc != ZK_OK) return rc;
  u32 record = 0, oldDirectory = 0;
  rc = FindFile(this, oldPath, &record, &oldDirectory);
  if (rc != ZK_OK) {
    std::u16string p(oldPath);
    DbgPrintf("NTFS_FILESYSTEM::RenameFile: [Error] Could not find %s\n", std::string(p.begin(), p.end()).c_str());
    return rc;
  }
  if (record < kFirstUserRecord) return ZK_BAD_ENTRY_NAME;
  std::u16string oldNormal, normal;
  (void)NormalizePath(oldPath, &oldNormal);  // FindFile normalized this path above
  rc = NormalizePath(newPath, &normal);
  if (rc != ZK_OK) return rc;
  if (normal == u".") return ZK_BAD_ENTRY_NAME;
  const size_t cut = normal.rfind(u'\\');
  const std::u16string name = cut == std::u16string::npos ? normal : normal.substr(cut + 1);
  if (!IsValidNewName(name) || !IsValidNtfsPath(normal.c_str())) return ZK_BAD_ENTRY_NAME;
  // A new path without a directory part keeps the old directory: "docs\a.txt" renamed to "b.txt"
  // stays in docs.
  u32 directory = oldDirectory;
  if (cut != std::u16string::npos) {
    rc = LookupDirectory(this, normal.substr(0, cut), &directory);
    if (rc != ZK_OK) return rc;
  }
  if (directory != oldDirectory && IsAtOrBelow(this, directory, record)) return ZK_BAD_ENTRY_NAME;
  // The new name must be free there, unless it is this record's own (a change of case).
  std::vector<u8> existing;
  rc = ReadDirEntry(this, name.data(), static_cast<u32>(name.size()), directory, &existing);
  // An entry starts with its reference, whose low 32 bits are compared with the record number.
  // ZK_FILE_NOT_FOUND is the wanted answer here; other failures end the rename.
  if (rc == ZK_OK && static_cast<u32>(Get64(existing.data())) != record) return ZK_FILE_EXISTS;
  if (rc != ZK_OK && rc != ZK_FILE_NOT_FOUND) return rc;
  const std::u16string oldName = oldNormal.substr(oldNormal.rfind(u'\\') == std::u16string::npos ? 0 : oldNormal.rfind(u'\\') + 1);
  std::vector<u8> oldEntry;
  rc = ReadDirEntry(this, oldName.data(), static_cast<u32>(oldName.size()), oldDirectory, &oldEntry);
  if (rc != ZK_OK) return rc;
  const u8* oldKey = oldEntry.data() + IE_KEY;
  std::u16string entryName;
  for (u32 i = 0; i < oldKey[FN_NAME_LENGTH]; ++i) entryName.push_back(static_cast<char16_t>(Get16(oldKey + FN_NAME + 2 * i)));
  // Flags and sizes are carried from the old entry into the new $FILE_NAME values; offset 40 is
  // the allocated size. They are read now, since the entry is gone once the old names are removed.
  const u32 keptFlags = Get32(oldKey + FN_FLAGS);
  const u64 keptAllocated = Get64(oldKey + 40);
  const u64 keptSize = Get64(oldKey + FN_DATA_SIZE);
  u64 times[4] = {};
  // Failing to read the times does not stop the rename; it is only logged.
  if (GetDateTime(record, &times[TIME_CREATED], &times[TIME_ACCESSED], &times[TIME_MODIFIED], &times[TIME_CHANGED]) != ZK_OK)
    DbgPrintf("RenameFile: [Warning] Unable to get file date and time\n");
  // Both indexes the rename changes.
  rc = IndexWriteRefusal(oldDirectory);
  if (rc == ZK_OK && directory != oldDirectory) rc = IndexWriteRefusal(directory);
  if (rc != ZK_OK) return rc;
  u64 target = 0;
  rc = RecordReference(this, directory, &target);
  if (rc != ZK_OK) return rc;
  const ZKSTATUS locked = Lock();
  // A volume that is already locked is accepted, and the end of the function unlocks only when
  // this call took the lock. From here on failures travel in rc instead of returning, so the
  // record is closed and the unlock is reached.
  if (locked != ZK_OK && locked != ZK_ALREADY_LOCKED) return locked;
  NTFS_FRS* frs = nullptr;
  rc = OpenFrs(record, FRS_MODE_IN_USE, &frs);
  std::vector<FILE_NAME_AT> old;
  std::vector<u16> oldInstances;
  std::vector<std::pair<u32, std::vector<u8>>> snapshot;
  if (rc == ZK_OK) {
    old = PathNames(CollectFileNames(frs), oldDirectory, entryName, oldKey[FN_NAMESPACE]);
    if (old.empty()) rc = ZK_NAME_MISSING;
  }
  // The DOS name is made against the new directory, this path's names not counted.
  char16_t dos[13] = {};
  u32 fits = 0;
  bool haveDos = false;
  if (rc == ZK_OK) {
    std::vector<std::u16string> ignore;
    // Within one directory the old names are about to go, so they must not block the new DOS name.
    // In another directory an equal name belongs to someone else and does count as taken.
    if (directory == oldDirectory)
      for (const auto& f : old) ignore.push_back(f.Name());
    u32 given = 0;
    // The caller's short name is used only when it differs from the new name, passes the check and
    // fits unchanged. Otherwise one is derived from the long name, and none is added when the long
    // name itself fits as a DOS name.
    if (shortName && *shortName && std::u16string(shortName) != name &&
        wIsValidShortName(reinterpret_cast<const u16*>(shortName), false) &&
        MakeShortNameExcept(this, dos, sizeof dos, shortName, directory, &given, ignore) == ZK_OK && given) {
      haveDos = true;
    } else {
      rc = MakeShortNameExcept(this, dos, sizeof dos, name.c_str(), directory, &fits, ignore);
      haveDos = rc == ZK_OK && !fits;
    }
  }
  // The record must hold the new names once the old ones are gone.
  if (rc == ZK_OK) {
    const u8* b = frs->Base();
    // Free bytes in the base record once the old names are out. Names in extension records give
    // nothing back here, and the new ones go into the base record.
    s64 free = static_cast<s64>(RecordBytes()) - Get32(b + FRS_BYTES_IN_USE);
    for (const auto& f : old)
      if (f.record == record) free += Get16(frs->Record(f.record) + f.offset + ATTR_LENGTH);
    // 24 bytes of resident header plus the rounded value. With 66 bytes before the name, a name of
    // 9 characters needs 24 + Round8(84) = 112, and a DOS name, counted at its full 12 characters,
    // 24 + Round8(90) = 120.
    s64 need = 24 + Round8(FN_NAME + 2 * static_cast<u32>(name.size()));
    if (haveDos) need += 24 + Round8(FN_NAME + 2 * 12);
    if (need > free) rc = ZK_NTFS_NO_ROOM;
  }
  if (rc == ZK_OK) {
    // The copies must be taken before the first removal, as they are what the restore branch
    // writes back. The instance numbers are kept too, to rebuild attribute list entries.
    snapshot.emplace_back(record, std::vector<u8>(frs->Base(), frs->Base() + RecordBytes()));
    for (u32 m : frs->ExtensionRecords())
      snapshot.emplace_back(m, std::vector<u8>(frs->Record(m), frs->Record(m) + RecordBytes()));
    for (const auto& f : old) oldInstances.push_back(Get16(frs->Record(f.record) + f.offset + ATTR_INSTANCE));
  }
  const u64 reference = frs ? Reference(frs) : 0;
  bool removed = false;
  if (rc == ZK_OK) {
    rc = RemoveNames(this, reference, oldDirectory, Values(old));
    // Set even when RemoveNames failed, because it tries every name and some may already be gone.
    removed = true;
  }
  if (rc == ZK_OK) rc = RemoveFileNameRecords(frs, old);
  std::vector<std::vector<u8>> added;
  // Adds one new name to the base record and keeps its value for EnterNames. Its place is worked
  // out again on each call, since a further insert can shift what was there.
  auto addName = [&](const std::u16string& n, u8 nameSpace) -> ZKSTATUS {
    u32 at = 0;
    ZKSTATUS r = InsertFileName(frs, static_cast<u32>(n.size()), n.data(), keptAllocated, keptSize, keptFlags,
                                nameSpace, directory, times, &at);
    if (r != ZK_OK) {
      DbgPrintf(nameSpace == FN_DOS ? "RenameFile failed adding short file name. zkRet == %d\n"
                                    : "RenameFile failed adding file name. zkRet == %d\n",
                static_cast<int>(r));
      return r;
    }
    u8* a = frs->Base() + at;
    // Byte 22 of a resident attribute header is the indexed flag, which a $FILE_NAME carries
    // because directories index it.
    a[22] = 1;
    u8* value = a + Get16(a + ATTR_VALUE_OFFSET);
    // InsertFileName was given the bare record number; the full reference with its sequence
    // replaces it before the value is copied, so the record and the index entry agree.
    Put64(value + FN_PARENT, target);
    added.emplace_back(value, value + Get32(a + ATTR_VALUE_LENGTH));
    return ZK_OK;
  };
  if (rc == ZK_OK && haveDos) {
    std::u16string d;
    for (u32 i = 0; i < 12 && dos[i]; ++i) d.push_back(dos[i]);
    rc = addName(d, FN_DOS);
  }
  // With a separate DOS name the long one takes the Win32 name space; alone it takes the one that
  // covers both.
  if (rc == ZK_OK) rc = addName(name, haveDos ? FN_WIN32 : FN_WIN32_DOS);
  if (rc == ZK_OK) rc = frs->Flush();
  u32 done = 0;
  if (rc == ZK_OK) rc = EnterNames(this, reference, directory, added, &done);
  if (rc == ZK_OK) {
    // Old and new counts can differ: a long name with a DOS partner replaced by a single name
    // lowers the link count by 1.
    AddLinks(frs, static_cast<int>(added.size()) - static_cast<int>(old.size()));
    rc = frs->Flush();
  } else if (removed) {
    // Put the old names back as they were, as far as that goes: the failure
    // above is the result.
    if (done) {
      // EnterNames stops at its first failure, so the first done values are exactly the entries
      // made, and those are taken out again.
      added.resize(done);
      (void)RemoveNames(this, reference, directory, added);
    }
    for (auto& [m, bytes] : snapshot)
      if (u8* r = frs->Record(m)) {
        std::memcpy(r, bytes.data(), bytes.size());
        frs->MarkDirty(m);
      }
    // Names that lay in extension records also need their attribute list entry. One is added only
    // where a search by record and instance number finds none, so no duplicate arises.
    if (frs->HasList())
      for (size_t i = 0; i < old.size(); ++i) {
        u32 entry = 0;
        if (old[i].record != record &&
            frs->FindListEntry(ATTR_TYPE_FILE_NAME, 0, nullptr, old[i].record, oldInstances[i], &entry) != ZK_OK)
          (void)frs->InsertListEntry(old[i].record, ATTR_TYPE_FILE_NAME, 0, nullptr, 0, oldInstances[i],
                               Get16(frs->Record(old[i].record) + FRS_SEQUENCE));
      }
    (void)frs->Flush();
    (void)EnterNames(this, reference, oldDirectory, Values(old), nullptr);
  }
  if (frs) (void)CloseFrs(&frs);  // flushed above, or already failing
  // Times change when the entry goes to another directory; a rename in place leaves them alone.
  if (rc == ZK_OK && directory != oldDirectory) {
    const u64 now = NtfsTimeNow();
    rc = SetDateTime(record, NTFS_TIME_KEEP, now, NTFS_TIME_KEEP, now, 1);
    if (rc == ZK_OK) rc = SetDateTime(oldDirectory, NTFS_TIME_KEEP, now, now, now, 1);
  }
  if (locked == ZK_OK) (void)Unlock(0);  // an unlock writes nothing: the result stands
  return rc;
}

// Answers 1 only if both the record header and the first $FILE_NAME carry the directory flag; a
// record without names gives 0. The flag is cleared first, so it reads 0 when the record cannot be
// opened.
ZKSTATUS NTFS_FILESYSTEM::IsDirectory(u32 record, u32* flag) {
  if (!flag) return ZK_BAD_PARAMETER;
  *flag = 0;
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = OpenFrs(record, FRS_MODE_IN_USE, &frs);
  if (rc != ZK_OK) {
    DbgPrintf("NTFS_FILESYSTEM::IsDirectory failed opening FRS #%lu. zkRet == %d\n", static_cast<unsigned long>(record),
              static_cast<int>(rc));
    return rc;
  }
  const std::vector<FILE_NAME_AT> names = CollectFileNames(frs);
  const u8* b = frs->Base();
  *flag = (Get16(b + FRS_FLAGS) & FRS_DIRECTORY) && !names.empty() &&
                  (Get32(names[0].value.data() + FN_FLAGS) & NTFS_FLAG_DIRECTORY)
              ? 1
              : 0;
  return CloseFrs(&frs);
}

ZKSTATUS NTFS_FILESYSTEM::GetAttributes(u32 record, u32* attributes) {
  if (!attributes) return ZK_BAD_PARAMETER;
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = OpenFrs(record, FRS_MODE_IN_USE, &frs);
  NTFS_ATTR* si = nullptr;
  if (rc == ZK_OK) rc = frs->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_STANDARD_INFORMATION, ATTR_NO_NAME, nullptr, 0, &si);
  u32 length = 0;
  const u8* value = si ? si->GetResidentValue(&length) : nullptr;
  // The attributes are the 4 bytes at offset 32, so a value shorter than 36 bytes cannot hold
  // them.
  if (rc == ZK_OK && (!value || length < 36)) rc = ZK_NEEDS_RESIDENT;
  if (rc == ZK_OK) {
    *attributes = Get32(value + 32);
    // The directory bit comes from the record header and is added to what $STANDARD_INFORMATION
    // holds.
    if (Get16(frs->Base() + FRS_FLAGS) & FRS_DIRECTORY) *attributes |= NTFS_FLAG_DIRECTORY;
  }
  if (si) (void)frs->CloseAttr(&si);  // read only
  if (frs) (void)CloseFrs(&frs);  // read only
  if (rc != ZK_OK) DbgPrintf("NTFS_FILESYSTEM::GetAttributes failed. zkRet == %d\n", static_cast<int>(rc));
  return rc;
}

// Writes the user attributes to $STANDARD_INFORMATION and to every $FILE_NAME collected, flushes
// the record, and then, with updateIndex, brings the directory entries into line. SetDateTime
// follows last, after the record is closed, since it opens the record itself.
ZKSTATUS NTFS_FILESYSTEM::SetAttributes(u32 record, u32 attributes, u32 updateIndex) {
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = OpenFrs(record, FRS_MODE_IN_USE, &frs);
  // This only logs. The call goes on, and merge keeps the directory bit out because it is not
  // among the user attributes.
  if (rc == ZK_OK && !(Get16(frs->Base() + FRS_FLAGS) & FRS_DIRECTORY) && (attributes & NTFS_FLAG_DIRECTORY))
    DbgPrintf("NTFS_FILESYSTEM::SetAttributes can not set a file to have a directory attribute. File %lu\n",
              static_cast<unsigned long>(record));
  NTFS_ATTR* si = nullptr;
  if (rc == ZK_OK) rc = frs->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_STANDARD_INFORMATION, ATTR_NO_NAME, nullptr, 0, &si);
  u32 length = 0;
  u8* value = si ? si->GetResidentValue(&length) : nullptr;
  if (rc == ZK_OK && (!value || length < 36)) rc = ZK_NEEDS_RESIDENT;
  // Replaces the user bits and keeps the rest: old 0x821 with 0x12 asked gives 0x800 | 0x02 =
  // 0x802.
  const auto merge = [attributes](u32 old) { return (old & ~kUserAttributes) | (attributes & kUserAttributes); };
  std::vector<std::vector<u8>> values;
  if (rc == ZK_OK) {
    Put32(value + 32, merge(Get32(value + 32)));
    si->MarkChanged();
    for (const auto& f : CollectFileNames(frs)) {
      u8* v = ValueAt(frs, f);
      Put32(v + FN_FLAGS, merge(Get32(v + FN_FLAGS)));
      frs->MarkDirty(f.record);
      // Copied from the buffer after the change, so UpdateDirEntry gets the new flags; f.value
      // still holds the old ones.
      values.emplace_back(v, v + f.value.size());
    }
  }
  // Read while the record is open, because the times are set after it is closed.
  const bool directory = frs && (Get16(frs->Base() + FRS_FLAGS) & FRS_DIRECTORY);
  if (si) (void)frs->CloseAttr(&si);  // resident: its close writes nothing; the flush below does
  if (rc == ZK_OK) rc = frs->Flush();
  if (frs) (void)CloseFrs(&frs);  // flushed above, or already failing
  for (const auto& v : values)
    if (rc == ZK_OK && updateIndex)
      rc = UpdateDirEntry(this, v.data(), static_cast<u32>(v.size()), DIR_ENTRY_FLAGS, ~0ull);
  if (rc == ZK_OK) {
    const u64 now = NtfsTimeNow();
    rc = SetDateTime(record, NTFS_TIME_KEEP, now, directory ? now : NTFS_TIME_KEEP, now, updateIndex);
  }
  if (rc != ZK_OK) DbgPrintf("NTFS_FILESYSTEM::SetAttributes failed. zkRet == %d\n", static_cast<int>(rc));
  return rc;
}

// The created pointer is required and the other three may be null. Nothing is written to the
// outputs on failure.
ZKSTATUS NTFS_FILESYSTEM::GetDateTime(u32 record, u64* created, u64* accessed, u64* modified, u64* changed) {
  if (!created) return ZK_BAD_PARAMETER;
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = OpenFrs(record, FRS_MODE_IN_USE, &frs);
  NTFS_ATTR* si = nullptr;
  if (rc == ZK_OK) rc = frs->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_STANDARD_INFORMATION, ATTR_NO_NAME, nullptr, 0, &si);
  u32 length = 0;
  const u8* value = si ? si->GetResidentValue(&length) : nullptr;
  // Four times of 8 bytes each take the first 32 bytes of the value.
  if (rc == ZK_OK && (!value || length < 32)) rc = ZK_NEEDS_RESIDENT;
  if (rc == ZK_OK) {
    *created = Get64(value + kSiTimes[TIME_CREATED]);
    if (modified) *modified = Get64(value + kSiTimes[TIME_MODIFIED]);
    if (changed) *changed = Get64(value + kSiTimes[TIME_CHANGED]);
    if (accessed) *accessed = Get64(value + kSiTimes[TIME_ACCESSED]);
  }
  if (si) (void)frs->CloseAttr(&si);  // read only
  if (frs) (void)CloseFrs(&frs);  // read only
  if (rc != ZK_OK) DbgPrintf("NTFS_FILESYSTEM::GetDateTime failed. zkRet == %d\n", static_cast<int>(rc));
  return rc;
}

// Sets the times that are not NTFS_TIME_KEEP in $STANDARD_INFORMATION and in every $FILE_NAME
// collected, flushes, then updates the directory entries when updateIndex is set. A call that
// keeps all four is refused with ZK_BAD_PARAMETER before the record is opened.
ZKSTATUS NTFS_FILESYSTEM::SetDateTime(u32 record, u64 created, u64 accessed, u64 modified, u64 changed,
                                      u32 updateIndex) {
  if (created == NTFS_TIME_KEEP && accessed == NTFS_TIME_KEEP && modified == NTFS_TIME_KEEP &&
      changed == NTFS_TIME_KEEP) {
    DbgPrintf("SetDateTime [Error] - All times default to -1. No change.\n");
    return ZK_BAD_PARAMETER;
  }
  u64 times[4] = {};
  // The parameters come in another order than the TIME_ constants, so each is placed by name; the
  // offset tables rely on that order.
  times[TIME_CREATED] = created;
  times[TIME_MODIFIED] = modified;
  times[TIME_CHANGED] = changed;
  times[TIME_ACCESSED] = accessed;
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = OpenFrs(record, FRS_MODE_IN_USE, &frs);
  NTFS_ATTR* si = nullptr;
  if (rc == ZK_OK) rc = frs->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_STANDARD_INFORMATION, ATTR_NO_NAME, nullptr, 0, &si);
  u32 length = 0;
  u8* value = si ? si->GetResidentValue(&length) : nullptr;
  if (rc == ZK_OK && (!value || length < 32)) rc = ZK_NEEDS_RESIDENT;
  std::vector<std::vector<u8>> values;
  if (rc == ZK_OK) {
    for (u32 i = 0; i < 4; ++i)
      if (times[i] != NTFS_TIME_KEEP) Put64(value + kSiTimes[i], times[i]);
    si->MarkChanged();
    for (const auto& f : CollectFileNames(frs)) {
      u8* v = ValueAt(frs, f);
      for (u32 i = 0; i < 4; ++i)
        if (times[i] != NTFS_TIME_KEEP) Put64(v + kFnTimes[i], times[i]);
      frs->MarkDirty(f.record);
      // The copy is taken after the new times are in, so it holds all four current times, the kept
      // ones included, and the mask below can name all four.
      values.emplace_back(v, v + f.value.size());
    }
  }
  if (si) (void)frs->CloseAttr(&si);  // resident: its close writes nothing; the flush below does
  if (rc == ZK_OK) rc = frs->Flush();
  if (frs) (void)CloseFrs(&frs);  // flushed above, or already failing
  const u32 mask = DIR_ENTRY_CREATED | DIR_ENTRY_MODIFIED | DIR_ENTRY_CHANGED | DIR_ENTRY_ACCESSED;
  for (const auto& v : values)
    if (rc == ZK_OK && updateIndex) {
      const ZKSTATUS u = UpdateDirEntry(this, v.data(), static_cast<u32>(v.size()), mask, ~0ull);
      // The root's own name has no entry to follow it.
      if (u != ZK_OK && !(record == NTFS_ROOT_RECORD && u == ZK_FILE_NOT_FOUND)) rc = u;
    }
  if (rc != ZK_OK) DbgPrintf("NTFS_FILESYSTEM::SetDateTime failed. zkRet == %d\n", static_cast<int>(rc));
  return rc;
}

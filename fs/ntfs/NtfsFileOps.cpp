// NTFS files by path: lookup, new files and directories with their names, short
// names, the security id of new records and the directory listings.
#include "fs/ntfs/NtfsFileOps.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/fileaccess/FileProfile.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatName.h"
#include "fs/ntfs/NtfsCheck.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsNames.h"
#include "fs/ntfs/NtfsNewRecord.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSecurity.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

// A file reference packs the record number into its low 48 bits and the sequence number into the
// upper 16, as RecordReference builds it; the mask drops the sequence.
constexpr u64 kRecordMask = (1ull << 48) - 1;
const char16_t kI30[] = u"$I30";
constexpr u32 kSecureRecord = 9;

// The length byte counts UTF-16 units, not bytes, and is taken as it stands. The caller must first
// have shown that FN_NAME + 2 * length lies inside the value, as CollectFileNames does before it
// keeps one.
std::u16string KeyName(const u8* key) {
  std::u16string name;
  for (u32 i = 0; i < key[FN_NAME_LENGTH]; ++i) name.push_back(static_cast<char16_t>(Get16(key + FN_NAME + 2 * i)));
  return name;
}

// A path given in the engine's code page, widened.
ZKSTATUS Widen(const char* path, std::u16string* out) {
  char16_t* wide = nullptr;
  const ZKSTATUS rc = AnsiToUtf16(path, &wide);
  if (rc != ZK_OK) return rc;
  *out = wide;
  (void)zkFreeMemory(&wide);  // frees what AnsiToUtf16 gave
  return ZK_OK;
}

// A table that is not empty is indexed by the character itself, so it needs an entry for each of
// the 65536 values. With an empty table the engine's code page mapping stands in.
char16_t Upper(const std::vector<char16_t>& upcase, char16_t c) {
  return upcase.empty() ? static_cast<char16_t>(CpMapCharCase(c, 2)) : upcase[c];
}

// An upper-cased name no longer than a DOS name, held inline: a directory's short
// names are gathered and probed for every new entry, so no heap block each.
struct ShortKey {
  u8 length = 0;
  char16_t c[SHORT_NAME_DOTTED] = {};
  std::u16string_view View() const { return {c, length}; }
  bool operator<(const ShortKey& o) const { return View() < o.View(); }
  bool operator==(const ShortKey& o) const { return View() == o.View(); }
};

// False when the name is too long to be one.
bool MakeShortKey(const std::vector<char16_t>& upcase, const char16_t* name, size_t length,
                  ShortKey* key) {
  // A longer name cannot equal a DOS name, so the caller may drop it instead of cutting it down to
  // a key that would match something else.
  if (length > SHORT_NAME_DOTTED) return false;
  key->length = static_cast<u8>(length);
  for (size_t i = 0; i < length; ++i) key->c[i] = Upper(upcase, name[i]);
  return true;
}

// CpConvertString from the DOS code page for the candidates of one call. A code
// page without double-byte characters maps each byte on its own, so those are
// looked up once and kept; any other goes through the engine each time.
class DosWidener {
 public:
  // single_ stays null for a double-byte code page and also when no code page information is
  // there; Convert takes null as the sign to go through the engine.
  DosWidener() {
    const CODEPAGE_INFO* info = GetCodePageInfo(CP_KIND_DOS);
    if (info && !info->HasDoubleByte()) single_ = info;
  }
  void Convert(const char* bytes, u16* wide, u32 wideBytes) {
    if (!single_) {
      CpConvertString(CP_KIND_UTF16, wide, CP_KIND_DOS, bytes, wideBytes);
      return;
    }
    // Zeroing the whole buffer supplies the terminator, and room keeps the last unit for it: 26
    // bytes give room for 12 characters. The check for less than 2 bytes keeps the subtraction
    // from wrapping.
    std::memset(wide, 0, wideBytes);
    if (wideBytes < 2) return;
    const u32 room = wideBytes / 2 - 1;
    const u8* p = reinterpret_cast<const u8*>(bytes);
    for (u32 i = 0; i < room && p[i]; ++i) {
      const u8 b = p[i];
      // The known_ flag is kept apart from the value, so a byte that maps to 0 is also looked up
      // just once.
      if (!known_[b]) {
        unicode_[b] = single_->ToUnicode(&p[i]);
        known_[b] = true;
      }
      wide[i] = unicode_[b];
    }
  }

 private:
  const CODEPAGE_INFO* single_ = nullptr;
  bool known_[256] = {};
  u16 unicode_[256] = {};
};

// Names of a directory that a candidate short name may collide with, upper-cased
// as the index compares them; sorted and without repeats once gathered.
struct ShortNameScan {
  const std::vector<char16_t>* upcase;
  std::vector<ShortKey> taken;
};

// Callback of the index walk in MakeShortNameExcept. It gathers names of every namespace, since a
// DOS name must not equal a short long name in the directory either. The end entry and keys too
// short to hold a name are passed over without an error.
ZKSTATUS CollectShortCandidates(NTFS_INDEX*, const u8* entry, void* user) {
  auto* scan = static_cast<ShortNameScan*>(user);
  if ((Get16(entry + IE_FLAGS) & IE_END) || Get16(entry + IE_KEY_LENGTH) < FN_NAME) return ZK_OK;
  const u8* key = entry + IE_KEY;
  // Only names as short as a DOS name can equal one.
  const u32 length = key[FN_NAME_LENGTH];
  if (length > 12) return ZK_OK;
  ShortKey k;
  k.length = static_cast<u8>(length);
  for (u32 i = 0; i < length; ++i)
    k.c[i] = Upper(*scan->upcase, static_cast<char16_t>(Get16(key + FN_NAME + 2 * i)));
  scan->taken.push_back(k);
  return ZK_OK;
}

// Rounds up to the next multiple of 8, the alignment of attributes in a record: 13 becomes 16, and
// 16 stays 16.
constexpr u64 Round8(u64 n) { return (n + 7) & ~7ull; }

// The bytes the new entry's first attributes take in its record, laid out as
// BuildNewRecord, CreateFileNameAttributes and MakeEntryRecord put them.
u64 NewEntryBytes(NTFS_FILESYSTEM* v, u32 nameLength, u32 dosLength, bool directory) {
  // A resident attribute is a 24-byte header with its name, rounded up to 8, and then the value,
  // rounded again. The 72-byte value takes 24 + 72 = 96 bytes, the four characters of $I30 make
  // the header 32, and an empty unnamed value takes 24.
  auto resident = [](u32 nameChars, u64 value) { return Round8(24 + 2 * nameChars) + Round8(value); };
  std::vector<u8> r(v->RecordBytes());
  // The record is formatted in memory alone, to learn where its first attribute starts; the 8
  // bytes added below are for the end mark behind the last attribute.
  v->FormatFrs(r.data(), FRS_IN_USE, NTFS_FIRST_USER_RECORD);
  const bool v3 = v->MajorVersion() >= 3;
  u64 need = Get16(&r[FRS_FIRST_ATTR]) + 8;
  need += resident(0, v3 ? 72 : 48);
  need += resident(0, FN_NAME + 2ull * nameLength);
  if (dosLength) need += resident(0, FN_NAME + 2ull * dosLength);
  need += directory ? resident(4, NTFS_EMPTY_ROOT_BYTES) : resident(0, 0);
  // Before version 3 the security descriptor itself sits in the record and takes its full size;
  // from version 3 on the record holds just an id that refers to $Secure.
  if (!v3) {
    std::vector<u8> descriptor;
    DefaultSecurityDescriptor(directory ? SECURITY_FLAGS_DIRECTORY : SECURITY_FLAGS_FILE, &descriptor);
    need += resident(0, descriptor.size());
  }
  return need;
}

// What can refuse a new entry, settled before its first write: its DOS name, both
// its names free in the parent's index (the lookup also reads the nodes the insert
// goes through) and its record's room. The security ids come after the record is
// chosen, as their first use adds the default descriptor to $Secure.
ZKSTATUS PrepareEntry(NTFS_FILESYSTEM* v, const std::u16string& name, u32 parent, bool directory,
                      char16_t dos[13], u32* fits) {
  ZKSTATUS rc = v->MakeShortName(dos, 13 * sizeof(char16_t), name.c_str(), parent, fits);
  if (rc != ZK_OK) return rc;
  u32 dosLength = 0;
  // With fits set the long name serves as its own DOS name. dosLength then stays 0, which skips
  // the second lookup below and leaves the second name out of the space count.
  if (!*fits)
    while (dosLength < 12 && dos[dosLength]) ++dosLength;
  NTFS_INDEX* ix = nullptr;
  rc = OpenIndex(v, parent, 2, &ix, 4, kI30);
  if (rc != ZK_OK) return rc;
  const u8* entry = nullptr;
  rc = FindEntry(ix, static_cast<u32>(name.size()), name.data(), &entry);
  // The DOS name is looked up only when the long name was free, so a hit on the long name is not
  // overwritten by the second search.
  if (rc == ZK_OK && !entry && dosLength) rc = FindEntry(ix, dosLength, dos, &entry);
  (void)CloseIndex(&ix);  // frees a copy in memory: always 0
  if (rc != ZK_OK) return rc;
  // The index is closed by now, so entry may be tested against null here but no longer read
  // through.
  if (entry) return ZK_FILE_EXISTS;
  if (NewEntryBytes(v, static_cast<u32>(name.size()), dosLength, directory) > v->RecordBytes())
    return ZK_NTFS_NO_ROOM;
  return ZK_OK;
}

// Takes the id for files and the one for directories whichever kind is being made. Each is cached
// in the volume, so later calls return at once. Below version 3 there are no ids, and
// GetDefaultSecurityId would refuse with ZK_BAD_PARAMETER.
ZKSTATUS TakeSecurityIds(NTFS_FILESYSTEM* v) {
  if (v->MajorVersion() < 3) return ZK_OK;
  const ZKSTATUS rc = GetDefaultSecurityId(v, 0);
  return rc == ZK_OK ? GetDefaultSecurityId(v, 0x10) : rc;
}

// Judges by the record itself, not by the MFT bitmap. A record that cannot be read or lacks the
// FILE mark counts as not in use.
bool RecordInUse(NTFS_FILESYSTEM* v, u32 n) {
  std::vector<u8> r(v->RecordBytes());
  return v->ReadFrs(n, r.data(), 0) == ZK_OK && std::memcmp(r.data(), "FILE", 4) == 0 &&
         (Get16(&r[FRS_FLAGS]) & FRS_IN_USE);
}

// The new entry of CreateFile and CreateDirectory.
ZKSTATUS MakeEntryRecord(NTFS_FILESYSTEM* v, u32 n, const std::u16string& name, u32 parent,
                         u32 attributes, bool directory, const char16_t* dos, u32 fits) {
  // Fills record n step by step: the base attributes, then the names, then the content. The first
  // failure skips the remaining steps and the flush, but the record is closed on either path. The
  // status of the close counts only when everything before it succeeded.
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = v->OpenFrs(n, FRS_MODE_SYSTEM, &frs);
  if (rc != ZK_OK) return rc;
  const u32 flags = directory ? attributes | NTFS_FLAG_DIRECTORY : attributes;
  rc = BuildNewRecord(frs, 0, nullptr, 0, 0, flags,
                      directory ? SECURITY_FLAGS_DIRECTORY : SECURITY_FLAGS_FILE, n);
  if (rc == ZK_OK)
    rc = CreateFileNameAttributes(frs, name.c_str(), parent, attributes, directory ? 2 : 0, dos, fits);
  // A directory starts with an empty $I30 root, a file with an empty unnamed $DATA held in the
  // record; neither needs a cluster yet. NewEntryBytes counts the same two cases.
  if (rc == ZK_OK)
    rc = directory ? InsertEmptyI30Root(frs)
                   : frs->InsertResidentAttr(ATTR_TYPE_DATA, 0, nullptr, 0, nullptr, nullptr);
  if (rc == ZK_OK) rc = frs->Flush();
  const ZKSTATUS c = v->CloseFrs(&frs);
  return rc != ZK_OK ? rc : c;
}

// Works in a fixed order: check the path, take the lock, find the parent, settle every refusal
// that can be known beforehand, then allocate a record, write the bitmaps, write the record and
// last enter its names in the parent's index. The entry becomes reachable by path with the last
// step, and a failure in either of the last two steps deletes the record again.
ZKSTATUS CreateEntry(NTFS_FILESYSTEM* v, const char* path, u32 attributes, u32* record,
                     u32* parentOut, u16* sequence, bool checkExists, bool directory) {
  const char* what = directory ? "CreateDirectory" : "CreateFile";
  if (!path) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = v->InitIfNeeded();
  if (rc != ZK_OK) return rc;
  if (checkExists) {
    u32 found = 0, in = 0;
    rc = v->FindFileByPath(path, &found, &in, NTFS_ROOT_RECORD);
    if (rc == ZK_OK) {
      if (directory)
        DbgPrintf("NTFS_FILESYSTEM::CreateDirectory [Error] Result=%i, Directory %s, Dir FRS# %lu, Parent Index FRS# %lu\n",
                  static_cast<u32>(ZK_FILE_EXISTS), path, static_cast<unsigned long>(found), static_cast<unsigned long>(in));
      else
        DbgPrintf("NTFS_FILESYSTEM::CreateFile [Error] Result=%i, File Entry FRS# %lu, Index FRS# %lu\n",
                  static_cast<u32>(ZK_FILE_EXISTS), static_cast<unsigned long>(found), static_cast<unsigned long>(in));
      return ZK_FILE_EXISTS;
    }
    // FindFile gives ZK_FILE_NOT_FOUND for a missing directory in the middle of the path as well.
    // Such a path passes here and ends as ZK_PATH_NOT_FOUND when the parent is looked up below.
    if (rc != ZK_FILE_NOT_FOUND) return rc;
  }
  std::u16string wide, normal;
  rc = Widen(path, &wide);
  if (rc != ZK_OK) return rc;
  rc = NormalizePath(wide.c_str(), &normal);
  if (rc != ZK_OK) return rc;
  // NormalizePath turns the root path into ".", and the root cannot be created.
  if (normal == u".") return ZK_BAD_ENTRY_NAME;
  // Splits at the last backslash: dir\sub\a.txt gives the name a.txt in dir\sub. Without a
  // backslash dirPath is empty and the parent is the root.
  const size_t cut = normal.rfind(u'\\');
  const std::u16string name = cut == std::u16string::npos ? normal : normal.substr(cut + 1);
  const std::u16string dirPath = cut == std::u16string::npos ? u"" : normal.substr(0, cut);
  if (!IsValidNewName(name) || !IsValidNtfsPath(normal.c_str())) return ZK_BAD_ENTRY_NAME;
  // A lock that is already held is accepted and left in place at the end. Only a lock taken here
  // sets mine and is released here, so from this point on the code must run through to the Unlock
  // instead of returning early.
  rc = v->Lock();
  const bool mine = rc == ZK_OK;
  if (rc != ZK_OK && rc != ZK_ALREADY_LOCKED) return rc;
  u32 parent = NTFS_ROOT_RECORD;
  u32 n = 0;
  // Both branches replace rc, which may still hold ZK_ALREADY_LOCKED; left standing, it would make
  // every step below be skipped.
  if (!dirPath.empty() && !FindParentDirectory(v, dirPath.c_str(), &parent)) rc = ZK_PATH_NOT_FOUND;
  else rc = ZK_OK;
  if (rc == ZK_OK) {
    // Room for a block of the parent's index as it grows.
    NTFS_INDEX* ix = nullptr;
    rc = OpenIndex(v, parent, 2, &ix, 4, kI30);
    if (rc == ZK_OK) {
      const u32 cb = v->ClusterBytes();
      // With 4096-byte blocks and clusters need is 1, and as 8192 > 4096 two more are added: 3.
      // With 512-byte clusters it is 8 + 2 = 10. With 65536-byte clusters the division gives 0,
      // which is raised to 1, and nothing is added.
      u32 need = ix->blockSize / cb;
      if (!need) need = 1;
      if (2 * ix->blockSize > cb) need += 2;
      (void)CloseIndex(&ix);  // frees a copy in memory: always 0
      if (!v->VolumeBitmap()) {
        rc = ZK_NO_BITMAP;
      } else if (v->VolumeBitmap()->GetTotalClearCount() < need) {
        DbgPrintf("NTFS_FILESYSTEM::%s [Error] Not enough clusters available\n", what);
        rc = ZK_NO_SPACE;
      }
    } else if (rc == ZK_NTFS_NOT_FOUND) {
      rc = ZK_PATH_NOT_FOUND;
    }
  }
  // Asked before a record is allocated, so a refusal leaves nothing to take back.
  if (rc == ZK_OK) rc = v->IndexWriteRefusal(parent);
  char16_t dos[13] = {};
  u32 fits = 0;
  if (rc == ZK_OK) rc = PrepareEntry(v, name, parent, directory, dos, &fits);
  if (rc == ZK_OK) {
    // From here on a failure has to give the record back: with FreeFrs while it is merely
    // allocated, with DeleteFrs once MakeEntryRecord may have written to it.
    rc = v->AllocateFrs(0, &n);
    if (rc != ZK_OK) {
      DbgPrintf("NTFS_FILESYSTEM::%s [Error] Failed to allocate an FRS for use\n", what);
    } else if (RecordInUse(v, n)) {
      // The MFT bitmap has this record free while it holds a file (the check's 1607):
      // writing the new entry over it would lose that file.
      DbgPrintf("NTFS_FILESYSTEM::%s [Error] FRS# %lu is in use but marked free\n", what,
                static_cast<unsigned long>(n));
      (void)v->FreeFrs(n);  // already failing: the first status stands
      rc = ZK_CHK_IN_USE_UNMARKED;
    } else if ((rc = TakeSecurityIds(v)) != ZK_OK) {
      (void)v->FreeFrs(n);  // already failing: the first status stands
    } else {
      // The bitmaps and the mirror go out before the new record and its index entries, so the
      // record is marked as taken on disk before a directory refers to it.
      if (v->VolumeBitmapChanged()) rc = v->WriteVolumeBitmap();
      if (rc == ZK_OK) rc = v->WriteMftBitmap();
      u32 mirror = 0;
      if (rc == ZK_OK) rc = v->UpdateMftMirror(&mirror);
      if (rc == ZK_OK) {
        rc = MakeEntryRecord(v, n, name, parent, attributes, directory, dos, fits);
        if (rc != ZK_OK) {
          DbgPrintf("NTFS_FILESYSTEM::%s [Error] Failed to make FRS %lu a %s FRS.\n", what,
                    static_cast<unsigned long>(n), directory ? "directory" : "file");
          (void)DeleteFrs(v, n, 1, 1);  // already failing: the first status stands
        } else {
          // AddFrsToIndex withdraws the names it had entered when it fails, so what is left to
          // remove here is the record.
          rc = AddFrsToIndex(v, n, parent);
          if (rc != ZK_OK) {
            DbgPrintf("%s: [Error] AddFrsToIndex failed. Result = %d. DeleteFrs called.\n", what,
                      static_cast<int>(rc));
            (void)DeleteFrs(v, n, 1, 1);  // already failing: the first status stands
          }
        }
      }
    }
  }
  // The outputs are set on success alone, and each may be null. On failure the caller's variables
  // keep their values.
  if (rc == ZK_OK) {
    if (record) *record = n;
    if (parentOut) *parentOut = parent;
    if (sequence) *sequence = 1;
  }
  if (mine) (void)v->Unlock(0);  // an unlock writes nothing: the result stands
  return rc;
}

}  // namespace

// ---- Shared helpers ----

u64 FILE_NAME_AT::Parent() const { return Get64(value.data() + FN_PARENT) & kRecordMask; }
std::u16string FILE_NAME_AT::Name() const { return KeyName(value.data()); }
u8 FILE_NAME_AT::NameSpace() const { return value[FN_NAMESPACE]; }

// Goes through the base record and its extension records. The values are copies and stay usable
// later, but record and offset are places in the records as they are now: removing an attribute
// moves those behind it, which RemoveFileNameRecords allows for by its order.
std::vector<FILE_NAME_AT> CollectFileNames(NTFS_FRS* frs) {
  std::vector<FILE_NAME_AT> out;
  const u32 rb = frs->Volume()->RecordBytes();
  for (u32 m : frs->RecordNumbers()) {
    const u8* r = frs->Record(m);
    u32 at = 0;
    for (ZKSTATUS rc = FirstAttrInRecord(r, rb, &at); rc == ZK_OK; rc = NextAttrInRecord(r, rb, &at)) {
      const u8* a = r + at;
      if (Get32(a) != ATTR_TYPE_FILE_NAME || a[ATTR_NONRESIDENT]) continue;
      const u32 offset = Get16(a + ATTR_VALUE_OFFSET);
      const u32 length = Get32(a + ATTR_VALUE_LENGTH);
      // The tests build on each other: the value must hold the fixed part, then lie inside the
      // attribute, and only then is the length byte read and the name itself checked. The sum is
      // made in 64 bits so that a huge length cannot wrap around. KeyName relies on all three.
      if (length < FN_NAME || offset + static_cast<u64>(length) > Get32(a + ATTR_LENGTH) ||
          FN_NAME + 2u * a[offset + FN_NAME_LENGTH] > length)
        continue;
      out.push_back(FILE_NAME_AT{m, at, std::vector<u8>(a + offset, a + offset + length)});
    }
  }
  return out;
}

// Picks the names that belong to one directory entry, at most two: the long name and its DOS
// partner. With hard links, a.txt in directory 40 and b.txt in directory 41, a call for directory
// 41 yields b.txt and leaves a.txt alone.
std::vector<FILE_NAME_AT> PathNames(const std::vector<FILE_NAME_AT>& names, u32 directory,
                                    const std::u16string& entryName, u8 entryNameSpace) {
  std::vector<FILE_NAME_AT> out;
  const FILE_NAME_AT* longName = nullptr;
  for (const auto& f : names) {
    // DOS names are passed over in this loop and picked up by the second one, so longName can
    // never point to one.
    if (f.Parent() != directory || f.NameSpace() == FN_DOS) continue;
    const std::u16string n = f.Name();
    const bool same = entryNameSpace != FN_DOS &&
                      CompareNames(static_cast<u32>(n.size()), n.data(), static_cast<u32>(entryName.size()),
                                   entryName.data()) == 0;
    // Typed as a DOS name: the long name that has a DOS name stands for it.
    if (same || (entryNameSpace == FN_DOS && f.NameSpace() == FN_WIN32 && !longName)) {
      longName = &f;
      if (same) break;
    }
  }
  if (longName) out.push_back(*longName);
  // Only a name of the FN_WIN32 namespace has a separate DOS name beside it; any other long name
  // stands alone. When no long name was found, the directory's DOS name is returned by itself.
  if (!longName || longName->NameSpace() == FN_WIN32)
    for (const auto& f : names)
      if (f.Parent() == directory && f.NameSpace() == FN_DOS) {
        out.push_back(f);
        break;
      }
  return out;
}

// Stops at the first failure, so done tells that exactly the first done values are in the index.
// AddFrsToIndex depends on this when it cuts the list to that length and removes those. An empty
// list succeeds without opening the index.
ZKSTATUS EnterNames(NTFS_FILESYSTEM* volume, u64 reference, u32 directory,
                    const std::vector<std::vector<u8>>& values, u32* done) {
  if (done) *done = 0;
  if (values.empty()) return ZK_OK;
  NTFS_INDEX* ix = nullptr;
  ZKSTATUS rc = OpenIndex(volume, directory, 2, &ix, 4, kI30);
  for (size_t i = 0; rc == ZK_OK && i < values.size(); ++i) {
    std::vector<u8> entry;
    rc = MakeFileNameEntry(reference, values[i].data(), static_cast<u32>(values[i].size()), &entry);
    if (rc == ZK_OK) rc = ntfsBtreeInsertKey(ix, entry.data());
    if (rc != ZK_OK) DbgPrintf("AddFrsToIndex: [Error] Failure adding entry to index\n");
    else if (done) ++*done;
  }
  (void)CloseIndex(&ix);  // frees a copy in memory: always 0
  return rc;
}

// Unlike EnterNames it goes on after a failure, so one missing entry does not keep the others in
// the index. The status returned is that of the first failure.
ZKSTATUS RemoveNames(NTFS_FILESYSTEM* volume, u64 reference, u32 directory,
                     const std::vector<std::vector<u8>>& values) {
  if (values.empty()) return ZK_OK;
  NTFS_INDEX* ix = nullptr;
  ZKSTATUS rc = OpenIndex(volume, directory, 2, &ix, 4, kI30);
  if (rc != ZK_OK) return rc;
  ZKSTATUS first = ZK_OK;
  for (const auto& v : values) {
    std::vector<u8> entry;
    rc = MakeFileNameEntry(reference, v.data(), static_cast<u32>(v.size()), &entry);
    if (rc == ZK_OK) rc = ntfsBtreeDeleteKey(ix, entry.data());
    if (rc != ZK_OK) {
      DbgPrintf("DeleteFrsFromIndexes: [Error] Failure deleting entry from indexes\n");
      if (first == ZK_OK) first = rc;
    }
  }
  (void)CloseIndex(&ix);  // frees a copy in memory: always 0
  return first;
}

// Takes the list by value, as it sorts it. A failure ends the loop, and the names removed before
// it stay removed; the link count and the directory indexes are left to the caller.
ZKSTATUS RemoveFileNameRecords(NTFS_FRS* frs, std::vector<FILE_NAME_AT> names) {
  // From the end of each record first, so the places before stay valid.
  std::sort(names.begin(), names.end(), [](const FILE_NAME_AT& a, const FILE_NAME_AT& b) {
    return a.record != b.record ? a.record < b.record : a.offset > b.offset;
  });
  for (const auto& f : names) {
    u8* r = frs->Record(f.record);
    if (!r) return ZK_NTFS_NOT_FOUND;
    // Must be read before the attribute is removed. The names share one type, so the instance
    // number is what tells their entries in the attribute list apart. A list without the entry is
    // not an error.
    const u16 instance = Get16(r + f.offset + ATTR_INSTANCE);
    if (frs->HasList()) {
      u32 entry = 0;
      if (frs->FindListEntry(ATTR_TYPE_FILE_NAME, 0, nullptr, f.record, instance, &entry) == ZK_OK)
        frs->RemoveListEntry(entry);
    }
    ZKSTATUS rc = frs->RemoveAttrRecord(f.record, f.offset);
    // An extension record left empty is written out unused and given back.
    if (rc == ZK_OK && f.record != frs->Number()) rc = frs->FreeExtensionIfEmpty(f.record);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

// The count stops at 0 instead of wrapping to a large u16: 1 link with a delta of -2 gives 0. The
// record is just marked dirty, so the caller has to flush it.
void AddLinks(NTFS_FRS* frs, int delta) {
  u8* b = frs->Base();
  const int links = static_cast<int>(Get16(b + FRS_LINKS)) + delta;
  Put16(b + FRS_LINKS, static_cast<u16>(links < 0 ? 0 : links));
  frs->MarkDirty(frs->Number());
}

ZKSTATUS NormalizePath(const char16_t* path, std::u16string* out) {
  if (!path || !out) return ZK_BAD_PARAMETER;
  const u16* rest = wSkipPathPrefix(reinterpret_cast<const u16*>(path));
  std::u16string p(reinterpret_cast<const char16_t*>(rest));
  if (p.find(u':') != std::u16string::npos) return ZK_BAD_ENTRY_NAME;
  // The root directory lists itself in its own index under ".", so with this name the root path
  // can be looked up like any other.
  if (p == u"\\") {
    out->assign(1, u'.');
    return ZK_OK;
  }
  if (!p.empty() && p[0] == u'\\') p.erase(0, 1);
  if (p.empty() || p.back() == u'\\') return ZK_BAD_ENTRY_NAME;
  *out = p;
  return ZK_OK;
}

bool IsValidNewName(const std::u16string& name) {
  if (name.empty() || name.size() > NTFS_NAME_MAX_CHARS) return false;
  if (name == u"." || name == u".." || name.find(u'/') != std::u16string::npos) return false;
  // A name made here is a Windows name, which holds no wildcard (every later search
  // would take it for a pattern).
  if (name.find_first_of(u"*?") != std::u16string::npos) return false;
  return IsValidNtfsName(name.c_str()) != 0;
}

// Walks the path one part at a time, opening the index of each directory and taking the next
// record from the entry found. When a part is missing, parent holds the directory of the last part
// that was found: for a\b\c without c it is the record of a, not of b.
ZKSTATUS FindFile(NTFS_FILESYSTEM* volume, const char16_t* path, u32* record, u32* parent, u32 start,
                  bool* inSystemDirectory) {
  FILE_PROFILE_SCOPE timer("NTFS FindFile");
  if (!volume || !path || !record) return ZK_BAD_PARAMETER;
  *record = NTFS_NO_RECORD;
  if (parent) *parent = NTFS_NO_RECORD;
  if (inSystemDirectory) *inSystemDirectory = false;
  std::u16string p;
  ZKSTATUS rc = NormalizePath(path, &p);
  if (rc != ZK_OK) return rc;
  u32 directory = start;
  size_t at = 0;
  for (;;) {
    const size_t end = p.find(u'\\', at);
    const std::u16string part = p.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at);
    if (part.empty() || part.size() > NTFS_NAME_MAX_CHARS) return ZK_BAD_ENTRY_NAME;
    NTFS_INDEX* ix = nullptr;
    rc = OpenIndex(volume, directory, 2, &ix, 4, kI30);
    if (rc != ZK_OK) return rc;
    const u8* entry = nullptr;
    rc = FindEntry(ix, static_cast<u32>(part.size()), part.data(), &entry);
    // Must be taken before the index is closed, as entry points into it. The cast keeps the low 32
    // bits of the reference and so drops the sequence number.
    const u32 found = entry ? static_cast<u32>(Get64(entry + IE_REFERENCE)) : 0;
    (void)CloseIndex(&ix);  // frees a copy in memory: always 0
    if (rc != ZK_OK) return rc;
    if (!entry) return ZK_FILE_NOT_FOUND;
    if (parent) *parent = directory;
    if (end == std::u16string::npos) {
      *record = found;
      return ZK_OK;
    }
    directory = found;
    // Judges the directories passed through, not the last name. A path below $Extend, record 11,
    // sets the flag; \$MFT does not, and IsSystemPath checks that case itself. The root also has a
    // number below 16 but is an ordinary place for files.
    if (inSystemDirectory && directory < NTFS_FIRST_USER_RECORD && directory != NTFS_ROOT_RECORD)
      *inSystemDirectory = true;
    at = end + 1;
  }
}

// Reports a missing name as a missing path. The leading backslash is dropped here, so a path of a
// lone "\" ends as ZK_BAD_ENTRY_NAME instead of finding the root.
ZKSTATUS FindFrsByPath(NTFS_FILESYSTEM* volume, const char16_t* path, u32* record) {
  if (!path || !record) return ZK_BAD_PARAMETER;
  std::u16string p(path);
  if (!p.empty() && p[0] == u'\\') p.erase(0, 1);
  if (p.empty() || p.back() == u'\\') return ZK_BAD_ENTRY_NAME;
  const ZKSTATUS rc = FindFile(volume, p.c_str(), record, nullptr);
  return rc == ZK_FILE_NOT_FOUND ? ZK_PATH_NOT_FOUND : rc;
}

// Returns 1 or 0, not a status, so the reason for a failure is lost; call LookupDirectory where it
// matters. A null path means the root, and record is written on success alone.
u32 FindParentDirectory(NTFS_FILESYSTEM* volume, const char16_t* path, u32* record) {
  u32 n = 0;
  if (LookupDirectory(volume, path ? path : u"", &n) != ZK_OK) return 0;
  if (record) *record = n;
  return 1;
}

// An empty path or "\" is the root, without a walk. A malformed path keeps its ZK_BAD_ENTRY_NAME,
// other walk failures become ZK_PATH_NOT_FOUND, and a path that leads to a file gives
// ZK_NOT_DIRECTORY.
ZKSTATUS LookupDirectory(NTFS_FILESYSTEM* volume, const std::u16string& path, u32* record) {
  u32 n = NTFS_ROOT_RECORD;
  std::u16string p = path;
  if (!p.empty() && p[0] == u'\\') p.erase(0, 1);
  if (!p.empty()) {
    const ZKSTATUS rc = FindFile(volume, p.c_str(), &n, nullptr);
    if (rc == ZK_BAD_ENTRY_NAME) return rc;
    if (rc != ZK_OK) return ZK_PATH_NOT_FOUND;
  }
  u32 directory = 0;
  const ZKSTATUS rc = volume->IsDirectory(n, &directory);
  if (rc != ZK_OK) return rc;
  if (!directory) return ZK_NOT_DIRECTORY;
  if (record) *record = n;
  return ZK_OK;
}

// Hands out a copy of the whole entry, since the found one goes with the index. With a null entry
// it just tells whether the name is there.
ZKSTATUS ReadDirEntry(NTFS_FILESYSTEM* volume, const char16_t* name, u32 nameLength, u32 directory,
                      std::vector<u8>* entry) {
  NTFS_INDEX* ix = nullptr;
  ZKSTATUS rc = OpenIndex(volume, directory, 2, &ix, 4, kI30);
  if (rc != ZK_OK) return rc;
  const u8* e = nullptr;
  rc = FindEntry(ix, nameLength, name, &e);
  if (rc == ZK_OK && !e) rc = ZK_FILE_NOT_FOUND;
  if (rc == ZK_OK && entry) entry->assign(e, e + Get16(e + IE_LENGTH));
  (void)CloseIndex(&ix);  // frees a copy in memory: always 0
  return rc;
}

// Record 0x24 with sequence number 5 gives 0x0005000000000024. The sequence part is what lets a
// reference to an earlier use of the record be told from the present one.
ZKSTATUS RecordReference(NTFS_FILESYSTEM* volume, u32 n, u64* reference) {
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = volume->OpenFrs(n, FRS_MODE_IN_USE, &frs);
  if (rc != ZK_OK) return rc;
  *reference = n | static_cast<u64>(Get16(frs->Base() + FRS_SEQUENCE)) << 48;
  return volume->CloseFrs(&frs);
}

// Enters the record's names for this directory and raises its link count by as many. A file with a
// long and a DOS name gets two entries and two links.
ZKSTATUS AddFrsToIndex(NTFS_FILESYSTEM* volume, u32 record, u32 directory) {
  FILE_PROFILE_SCOPE timer("NTFS AddFrs2Idx");
  NTFS_FRS* frs = nullptr;
  ZKSTATUS rc = volume->OpenFrs(record, FRS_MODE_IN_USE, &frs);
  if (rc != ZK_OK) return rc;
  // Only the names that name this directory belong in its index.
  std::vector<std::vector<u8>> values;
  for (auto& f : CollectFileNames(frs))
    if (f.Parent() == directory) values.push_back(std::move(f.value));
  const u64 reference = record | static_cast<u64>(Get16(frs->Base() + FRS_SEQUENCE)) << 48;
  u32 done = 0;
  rc = EnterNames(volume, reference, directory, values, &done);
  if (rc != ZK_OK && done) {
    // All or none: the names entered before the failure go again.
    values.resize(done);
    (void)RemoveNames(volume, reference, directory, values);  // undo on a failure: its status stands
    done = 0;
  }
  // done is 0 after an undo, so the count matches the entries that really stand in the index. The
  // flush below runs after a failure too, but the failure's status is the one returned.
  AddLinks(frs, static_cast<int>(done));
  const ZKSTATUS w = frs->Flush();
  if (w != ZK_OK) DbgPrintf("AddFrsToIndex: [Error] Could not write file. zkRet == %d\n", static_cast<int>(w));
  (void)volume->CloseFrs(&frs);  // flushed above, whose result is taken
  return rc != ZK_OK ? rc : w;
}

ZKSTATUS GetShortNameInDir(NTFS_FILESYSTEM* volume, u32 record, u32 directory, std::u16string* name) {
  if (!name) return ZK_BAD_PARAMETER;
  // NTFS_NO_RECORD is passed on as 64 set bits; simply widening the u32 would leave the upper half
  // zero.
  const ZKSTATUS rc = GetShortName(volume, record, directory == NTFS_NO_RECORD ? ~0ull : directory, name, nullptr);
  if (rc != ZK_OK) return rc;
  return name->empty() ? ZK_NTFS_NOT_FOUND : ZK_OK;
}

// Builds a DOS name from the long one and raises its numeric tail until no name in the directory
// equals it. Names in ignore count as free. The result is cut to bytes / 2 - 1 characters, so a
// 26-byte buffer takes a full 12-character name and its terminator.
ZKSTATUS MakeShortNameExcept(NTFS_FILESYSTEM* volume, char16_t* buffer, u32 bytes,
                             const char16_t* longName, u32 directory, u32* fits,
                             const std::vector<std::u16string>& ignore) {
  if (!volume || !buffer || !longName || bytes < 2) return ZK_BAD_PARAMETER;
  char basis[SHORT_NAME_DOTTED + 3] = {};
  bool caseDiffers = false, lossy = false;
  ZKSTATUS rc = wBuildBasisName(reinterpret_cast<const u16*>(longName), basis, &caseDiffers, &lossy);
  if (rc != ZK_OK) return rc;
  // Stays 1 only if the basis was made without loss and is free at the first try; a collision
  // clears it below, because the tail makes the name differ from the long one.
  u32 fit = lossy ? 0 : 1;
  // The directory's names read once; each candidate is then looked up in memory.
  NTFS_INDEX* ix = nullptr;
  rc = OpenIndex(volume, directory, 2, &ix, 4, kI30);
  if (rc != ZK_OK) return rc;
  static const std::vector<char16_t> kNoTable;
  // Shares ownership of the table, because the index is closed before the table is last used.
  const std::shared_ptr<const std::vector<char16_t>> table = ix->upcase;
  const std::vector<char16_t>& upcase = table ? *table : kNoTable;
  ShortNameScan scan{&upcase, {}};
  rc = ntfsBtreeWalk(ix, CollectShortCandidates, nullptr, &scan);
  (void)CloseIndex(&ix);  // frees a copy in memory: always 0
  if (rc != ZK_OK) return rc;
  std::vector<ShortKey>& taken = scan.taken;
  // The binary searches below need the order, and without repeats the size is the number of
  // different names, which the limit on tries counts with.
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  for (const auto& n : ignore) {
    ShortKey k;
    if (!MakeShortKey(upcase, n.data(), n.size(), &k)) continue;
    const auto at = std::lower_bound(taken.begin(), taken.end(), k);
    if (at != taken.end() && *at == k) taken.erase(at);
  }
  DosWidener widen;
  // Distinct candidates are distinct upper-cased names, so each taken one uses up a
  // name of the directory; more tries than names means a damaged $UpCase folds them
  // together, and the million tails would only take seconds to fail.
  for (size_t tries = 0;; ++tries) {
    // With 3 different names taken, 4 candidates are tested, of which at least one must be free if
    // they are all different; the fifth round gives up.
    if (tries > taken.size()) {
      DbgPrintf("NTFS_FILESYSTEM::MakeShortName: every candidate folds onto a taken name.\n");
      return ZK_FILE_CREATE_FAILED;
    }
    u16 wide[SHORT_NAME_DOTTED + 1] = {};
    widen.Convert(basis, wide, sizeof wide);
    char16_t candidate[SHORT_NAME_DOTTED] = {};
    u32 length = 0;
    for (; length < SHORT_NAME_DOTTED && wide[length]; ++length) candidate[length] = static_cast<char16_t>(wide[length]);
    ShortKey k;
    MakeShortKey(upcase, candidate, length, &k);
    if (!std::binary_search(taken.begin(), taken.end(), k)) {
      const u32 chars = bytes / 2 - 1;
      std::memset(buffer, 0, bytes);
      for (u32 i = 0; i < length && i < chars; ++i) buffer[i] = candidate[i];
      if (fits) *fits = fit;
      return ZK_OK;
    }
    fit = 0;
    // Changes basis in place, so the next round tests the name with the new tail.
    if (!IncrementNumericTail(basis)) {
      DbgPrintf("NTFS_FILESYSTEM::MakeShortName: Cannot create non-conflicting short name for long name.");
      return ZK_FILE_CREATE_FAILED;
    }
  }
}

namespace {

// State of the search through $SDH. id stays 0 until a stored descriptor matches, so 0 means not
// found. secure points into the open index and is valid until that is closed.
struct SecurityMatch {
  const std::vector<u8>* descriptor;
  u32 hash;
  NTFS_FILESYSTEM* volume;
  const NTFS_FILESYSTEM::RECORD_SET* secure;
  u32 id;
};

ZKSTATUS MatchSecurityEntry(NTFS_INDEX*, const u8* entry, void* user) {
  auto* m = static_cast<SecurityMatch*>(user);
  // Once an id is found the remaining entries are passed over. A key is the hash followed by the
  // id, 4 bytes each, hence the minimum of 8.
  if (m->id || (Get16(entry + IE_FLAGS) & IE_END) || Get16(entry + IE_KEY_LENGTH) < 8) return ZK_OK;
  const u32 dataAt = Get16(entry);
  const u32 dataLength = Get16(entry + 2);
  if (dataLength < SDS_HEADER_BYTES || dataAt + dataLength > Get16(entry + IE_LENGTH)) return ZK_OK;
  const u8* data = entry + dataAt;
  const u32 length = Get32(data + 16);
  // The hash and the length sort out nearly all entries without a disk read. Different descriptors
  // can share a hash, so the stored bytes are compared as well before the id is taken.
  if (Get32(entry + IE_KEY) != m->hash || length != m->descriptor->size() + SDS_HEADER_BYTES) return ZK_OK;
  std::vector<u8> stored(length);
  u32 got = 0;
  // A descriptor that cannot be read in full counts as no match, and the walk goes on.
  if (m->volume->ReadData(*m->secure, ATTR_TYPE_DATA, 4, u"$SDS", Get64(data + 8), stored.data(), length,
                          &got, nullptr) != ZK_OK || got != length)
    return ZK_OK;
  if (std::memcmp(stored.data() + SDS_HEADER_BYTES, m->descriptor->data(), m->descriptor->size()) == 0)
    m->id = Get32(entry + IE_KEY + 4);
  return ZK_OK;
}

}  // namespace

// Fills the volume's slot for files, or for directories when flags has 0x10, and returns at once
// if it is already filled. As 0 marks an empty slot, a failed attempt is made again at the next
// call.
ZKSTATUS GetDefaultSecurityId(NTFS_FILESYSTEM* volume, u32 flags) {
  if (!volume) return ZK_BAD_PARAMETER;
  if (volume->MajorVersion() < 3) return ZK_BAD_PARAMETER;
  u32* slot = (flags & 0x10) ? &volume->directorySecurityId : &volume->fileSecurityId;
  if (*slot) return ZK_OK;
  return SecurityIdForDefault(volume, (flags & 0x10) ? SECURITY_FLAGS_DIRECTORY : SECURITY_FLAGS_FILE, slot);
}

// Looks for the default descriptor in $Secure and reuses its id; only when there is none is it
// added, which writes to the volume. slot is set on success alone.
ZKSTATUS SecurityIdForDefault(NTFS_FILESYSTEM* volume, u32 securityFlags, u32* slot) {
  if (!volume || !slot) return ZK_BAD_PARAMETER;
  if (volume->MajorVersion() < 3) return ZK_BAD_PARAMETER;
  std::vector<u8> descriptor;
  DefaultSecurityDescriptor(securityFlags, &descriptor);
  const u32 length = static_cast<u32>(descriptor.size());
  NTFS_INDEX* sdh = nullptr;
  NTFS_INDEX* sii = nullptr;
  ZKSTATUS rc = OpenIndex(volume, kSecureRecord, 2, &sdh, 4, u"$SDH");
  SecurityMatch match{&descriptor, SecurityHash(descriptor.data(), length), volume, nullptr, 0};
  if (rc == ZK_OK) {
    match.secure = &sdh->set;
    rc = ntfsBtreeWalk(sdh, MatchSecurityEntry, nullptr, &match);
  }
  // $SII is opened just for an addition. ScanSecurityIds must run first, as it supplies the id and
  // the offset that AddSecurityDescriptor stores the descriptor under.
  if (rc == ZK_OK && !match.id) {
    u32 id = 0;
    u64 offset = 0, placed = 0;
    rc = OpenIndex(volume, kSecureRecord, 2, &sii, 4, u"$SII");
    if (rc == ZK_OK) rc = ScanSecurityIds(sii, volume->MajorVersion(), &id, &offset);
    if (rc == ZK_OK) rc = AddSecurityDescriptor(sii, sdh, descriptor.data(), length, id, offset, &placed);
    if (rc == ZK_OK) match.id = id;
  }
  (void)CloseIndex(&sii);  // frees a copy in memory: always 0
  (void)CloseIndex(&sdh);  // frees a copy in memory: always 0
  if (rc == ZK_OK) *slot = match.id;
  return rc;
}

// ---- The volume's operations ----

ZKSTATUS NTFS_FILESYSTEM::FindFileByPath(const char* path, u32* record, u32* parent, u32 start,
                                         bool* inSystemDirectory) {
  if (inSystemDirectory) *inSystemDirectory = false;
  if (!path || !record) return ZK_BAD_PARAMETER;
  // A search asks for its directory twice (is it one, then its entries): a walk
  // found on this mount with no write since reads the same bytes again.
  PATH_MEMO& m = pathMemo_;
  // The remembered walk holds for exactly the same path text and start record, and any physical
  // write since then discards it, since the write may have changed a directory on the way.
  if (m.held && Mounted() && m.writes == phyWriteCount() && !zkLogRemapOn() && m.start == start &&
      m.path == path) {
    *record = m.record;
    if (parent) *parent = m.parent;
    if (inSystemDirectory) *inSystemDirectory = m.inSystem;
    return ZK_OK;
  }
  std::u16string wide;
  ZKSTATUS rc = Widen(path, &wide);
  if (rc != ZK_OK) return rc;
  // Taken before the walk and compared after it, so a result is not kept if something was written
  // in between.
  const u64 writes = phyWriteCount();
  u32 in = NTFS_NO_RECORD;
  bool system = false;
  rc = FindFile(this, wide.c_str(), record, &in, start, &system);
  if (parent) *parent = in;
  if (inSystemDirectory) *inSystemDirectory = system;
  // Only a found path is kept: a failed walk goes again, with its log lines.
  m.held = rc == ZK_OK && writes == phyWriteCount() && !zkLogRemapOn();
  if (m.held) {
    m.path = path;
    m.start = start;
    m.record = *record;
    m.parent = in;
    m.inSystem = system;
    m.writes = writes;
  }
  return rc;
}

// Covers both ways to be a system path: FindFile sets the flag for a system directory on the way,
// and the record found is tested afterwards. \$MFT, record 0, is one; the root is not; a new name
// below $Extend is one although it is not found.
ZKSTATUS NTFS_FILESYSTEM::IsSystemPath(const char* path, bool* system) {
  if (!path || !system) return ZK_BAD_PARAMETER;
  *system = false;
  std::u16string wide;
  ZKSTATUS rc = Widen(path, &wide);
  if (rc != ZK_OK) return rc;
  u32 record = NTFS_NO_RECORD;
  rc = FindFile(this, wide.c_str(), &record, nullptr, NTFS_ROOT_RECORD, system);
  if (rc == ZK_OK && record < NTFS_FIRST_USER_RECORD && record != NTFS_ROOT_RECORD) *system = true;
  // A missing last name is what a new entry's path has; its directories were judged.
  return rc == ZK_FILE_NOT_FOUND ? ZK_OK : rc;
}

// With checkExists 0 the early lookup is left out, yet an existing name is still refused with
// ZK_FILE_EXISTS, because PrepareEntry searches the parent's index.
ZKSTATUS NTFS_FILESYSTEM::CreateFile(const char* path, u32 attributes, u32* record, u32* parent,
                                     u32 checkExists) {
  return CreateEntry(this, path, attributes, record, parent, nullptr, checkExists != 0, false);
}

ZKSTATUS NTFS_FILESYSTEM::CreateDirectory(const char* path, u32 attributes, u32* record, u32* parent,
                                          u16* sequence) {
  return CreateEntry(this, path, attributes, record, parent, sequence, true, true);
}

ZKSTATUS NTFS_FILESYSTEM::MakeShortName(char16_t* buffer, u32 bytes, const char16_t* longName,
                                        u32 directory, u32* fits) {
  return MakeShortNameExcept(this, buffer, bytes, longName, directory, fits, {});
}

// Fails with ZK_NTFS_NOT_FOUND when the file has no short name. bytes is the size of buffer in
// bytes, in the engine's API code page.
ZKSTATUS NTFS_FILESYSTEM::GetShortName(const char* path, u32 bytes, char* buffer) {
  if (!path || !buffer) return ZK_BAD_PARAMETER;
  u32 record = 0, parent = 0;
  ZKSTATUS rc = FindFileByPath(path, &record, &parent, NTFS_ROOT_RECORD);
  if (rc != ZK_OK) {
    DbgPrintf("NTFS_FILESYSTEM::GetShortName: [Error] Could not find %s\n", path);
    return rc;
  }
  std::u16string name;
  rc = GetShortNameInDir(this, record, parent, &name);
  if (rc != ZK_OK) return rc;
  u16 wide[NTFS_NAME_MAX_CHARS + 1] = {};
  for (size_t i = 0; i < name.size() && i < NTFS_NAME_MAX_CHARS; ++i) wide[i] = name[i];
  CpConvertString(CpGetApiKind(), buffer, CP_KIND_UTF16, wide, bytes);
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::ReadDirectory(DIR_LIST* list, const char* path, u32 flags) {
  if (!list || !path) return ZK_BAD_PARAMETER;
  return ReadDirectory(path, flags, AddListedToDirList, list);
}

ZKSTATUS NTFS_FILESYSTEM::ReadDirectory(const char* path, u32 flags, NTFS_LIST_SINK sink, void* user) {
  if (!path || !sink) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = InitIfNeeded();
  if (rc != ZK_OK) return rc;
  u32 record = 0;
  rc = FindFileByPath(path, &record, nullptr, NTFS_ROOT_RECORD);
  // Here the path names the directory to list, so a missing last name is a missing path.
  if (rc == ZK_FILE_NOT_FOUND) return ZK_PATH_NOT_FOUND;
  if (rc != ZK_OK) return rc;
  std::vector<u8> r(RecordBytes());
  rc = ReadFrs(record, r.data(), 0);
  if (rc != ZK_OK) return rc;
  // The record is checked before its index is opened: it must be in use, a base record and a
  // directory. A path to a plain file therefore gives ZK_PATH_NOT_FOUND as well.
  if (std::memcmp(r.data(), "FILE", 4) != 0 || !(Get16(&r[FRS_FLAGS]) & FRS_IN_USE) ||
      IsExtensionRecord(r.data()) || !(Get16(&r[FRS_FLAGS]) & FRS_DIRECTORY))
    return ZK_PATH_NOT_FOUND;
  NTFS_INDEX* ix = nullptr;
  rc = OpenIndex(this, record, 2, &ix, 4, kI30);
  if (rc == ZK_OK) rc = TraverseIndex(ix, flags, sink, user);
  (void)CloseIndex(&ix);  // frees a copy in memory: always 0
  return rc;
}

// All bits set in flags asks for the default listing, the one with short names; other values are
// passed on unchanged.
ZKSTATUS NTFS_FILESYSTEM::GetDirList(DIR_LIST* list, const char* path, u32 flags) {
  return ReadDirectory(list, path, flags == ~0u ? LIST_WITH_SHORT_NAMES : flags);
}

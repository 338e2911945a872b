// Names of existing FAT entries, by directory place, open file or path.
#include "fs/fat/FatEntryName.h"

#include <cstring>
#include <new>

#include "engine/core/CodePage.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatNamespaceWalk.h"
#include "fs/fat/FatOpenFile.h"

namespace fatfs {

namespace {

constexpr u32 kPathChars = 1024;   // UTF-16 places of a converted path

// Which ASCII bytes a DOS table maps to themselves, one byte a character; asked of
// the table once.
struct ASCII_SAME {
  // The cache key is the pair of table pointer and code page number. A slot whose info is still
  // null never matches, so the first call fills it.
  const CODEPAGE_INFO* info = nullptr;
  u32 codePage = 0;
  // Entry 0 stays false because the fill loop starts at 1; AsciiLength stops at the terminator
  // before it would look there.
  bool same[128] = {};
};

// Each thread has two slots, one for CP_KIND_DOS and one shared by all other kinds, so alternating
// between two of those refills the second slot each time. The returned pointer refers to the slot,
// and its contents change when a later call on the same thread refills it. Null means the kind has
// no table, and ConvertName then takes the general conversion.
const bool* AsciiSame(u32 kind) {
  const CODEPAGE_INFO* info = GetCodePageInfo(kind);
  if (!info) return nullptr;
  thread_local ASCII_SAME known[2];
  ASCII_SAME& k = known[kind == CP_KIND_DOS ? 0 : 1];
  if (k.info != info || k.codePage != info->GetCodePageNumber()) {
    k.info = info;
    k.codePage = info->GetCodePageNumber();
    for (u32 b = 1; b < 128; ++b) {
      const u8 c[2] = {static_cast<u8>(b), 0};
      // Both tests are needed: the byte must map to its own value and must also be a whole
      // character, so a byte that starts a longer character is refused.
      k.same[b] = info->ToUnicode(c) == b && info->NextChar(c) == c + 1;
    }
  }
  return k.same;
}

// Units of a text that may lie at any address.
u32 UnitAt(const u8* p, size_t i, bool wide) {
  if (!wide) return p[i];
  u16 v;
  // Copied bytewise because a u16 read through a pointer at an odd address is undefined.
  std::memcpy(&v, p + 2 * i, 2);
  return v;
}

// The length of a text of units (bytes, or UTF-16 when wide) below 0x80 that `same`
// allows (all when none), at most max; max + 1 when longer or not such a text.
size_t AsciiLength(const u8* p, bool wide, size_t max, const bool* same) {
  size_t n = 0;
  for (u32 c; (c = UnitAt(p, n, wide)) != 0; ++n) {
    // The 0x80 test comes first and keeps same[c] inside its 128 entries. The limit is tested only
    // on a non-zero unit, so a text of exactly max units passes: with max 3, "abc" gives 3 and
    // "abcd" gives 4.
    if (c >= 0x80 || (same && !same[c]) || n == max) return max + 1;
  }
  return n;
}

// out must have room for kPathChars units; the size handed over is in bytes.
void ToWide(const char* text, u16* out) {
  CpConvertString(CP_KIND_UTF16, out, CpGetApiKind(), text, kPathChars * sizeof(u16));
}

bool IsShortEntry(const u8* e) {
  return e[0] != 0 && e[0] != FAT_DELETED_MARK && (e[11] & 0x3F) != FAT_ATTR_LONG_NAME;
}

// The open file's index in its directory; all ones when its place is not there.
u32 IndexOf(FAT_FILESYSTEM* fs, const FAT_OPEN_FILE* f) {
  return GetEntryIndex(fs, f->directory, f->entryCluster, static_cast<u32>(f->sectorIndex),
                       static_cast<u32>(f->entryIndex));
}

// The long name of an open entry; without a readable one, the 8.3 name as listings
// show it.
void LongNameOf(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* f, u16* name) {
  u8 pieces[LFN_ENTRIES_BYTES];
  u32 n = 0;
  name[0] = 0;
  // Any result but ZK_OK, including a name that is incomplete or fails the checksum, falls through
  // to the 8.3 name, so the caller always gets some name.
  if (ReadLfnEntries(fs, f, pieces, &n) == ZK_OK && n) {
    u32 ordinal = 1;
    // Starts at the last piece read, the one directly before the short entry, which carries
    // ordinal 1, and walks towards the start of the buffer.
    if (ReadLfnBackward(pieces, static_cast<s32>(n) - 1, &ordinal, name, LfnChecksum(f->entry)) ==
        ZK_OK)
      return;
  }
  char oem[SHORT_NAME_DOTTED + 1];
  MakeDisplayName(f->entry, oem);
  CpConvertString(CP_KIND_UTF16, name, CP_KIND_DOS, oem, LFN_NAME_BUFFER * sizeof(u16));
}

}  // namespace

// sectorOrdinal counts sectors from the start of the directory and entryIndex is the short entry's
// place within that sector. On every failure after the parameter check the name is left empty.
// ordinal is written only once the sectors have been read, even if no name is found.
ZKSTATUS ReadLfnAcross(FAT_FILESYSTEM* fs, u32 directory, u32 sectorOrdinal, u32 entryIndex,
                       u16* name, u32* ordinal) {
  if (!fs || !fs->volumeInfo || !name || entryIndex >= DIR_ENTRIES_PER_BLOCK)
    return ZK_BAD_PARAMETER;
  name[0] = 0;
  if (sectorOrdinal == 0 && entryIndex == 0) return ZK_NO_NAME;
  // The sector of the short entry and the two before it, slot = ordinal % 3.
  u8* sectors = new (std::nothrow) u8[3 * FAT_SECTOR_BYTES];
  if (!sectors) return ZK_NO_MEMORY;
  // A ring of three buffers: for sectorOrdinal 7 the sectors 5, 6 and 7 land in slots 2, 0 and 1,
  // so none overwrites another.
  auto slot = [&](u32 s) { return sectors + (s % 3) * FAT_SECTOR_BYTES; };
  FAT_DIR_CURSOR cur(fs, directory);
  const u32 firstKept = sectorOrdinal >= 2 ? sectorOrdinal - 2 : 0;
  ZKSTATUS rc = ZK_OK;
  u32 sector = 0;
  // The cursor only moves forward, so the walk begins at the directory's first sector; sectors
  // before firstKept are passed over without being read.
  for (u32 s = 0; s <= sectorOrdinal; ++s) {
    if (!cur.Next(&sector)) {
      rc = cur.status != ZK_OK ? cur.status : ZK_FILE_NOT_FOUND;
      break;
    }
    if (s >= firstKept) rc = ReadDirSectors(fs, slot(s), sector, 1);
    if (rc != ZK_OK) break;
  }
  if (rc == ZK_OK) {
    const u8* entry = slot(sectorOrdinal) + entryIndex * FAT_DIR_ENTRY_BYTES;
    const u8 sum = LfnChecksum(entry);
    u32 k = 1;
    if (!IsShortEntry(entry)) {
      rc = ZK_NO_NAME;
    } else {
      // A short entry at index 0 has no pieces in its own sector, so the search goes straight to
      // the one before.
      rc = entryIndex == 0 ? ZK_PREVIOUS_SECTOR
                           : ReadLfnBackward(slot(sectorOrdinal), static_cast<s32>(entryIndex) - 1,
                                             &k, name, sum);
      // The name goes on in the sectors before, at most two of them.
      for (u32 back = 1; rc == ZK_PREVIOUS_SECTOR && back <= 2; ++back) {
        // Also keeps sectorOrdinal - back from wrapping below zero.
        if (back > sectorOrdinal) {
          rc = ZK_NO_NAME;   // the pieces run out before the directory's start
          break;
        }
        // k, name and sum carry over, so the walk resumes at the ordinal where the later sector
        // stopped. A name has at most 20 pieces; with 16 entries a sector and the short entry at
        // index 0, they take 16 and 4 places in the two sectors before.
        rc = ReadLfnBackward(slot(sectorOrdinal - back), DIR_ENTRIES_PER_BLOCK - 1, &k, name, sum);
      }
    }
    if (ordinal) *ordinal = k;
  }
  if (rc != ZK_OK) name[0] = 0;
  delete[] sectors;
  return rc;
}

ZKSTATUS ReadLfnAcrossInKind(FAT_FILESYSTEM* fs, u32 directory, u32 sectorOrdinal,
                             u32 entryIndex, char* name, u32* ordinal) {
  if (!name) return ZK_BAD_PARAMETER;
  u16 wide[LFN_NAME_BUFFER];
  ZKSTATUS rc = ReadLfnAcross(fs, directory, sectorOrdinal, entryIndex, wide, ordinal);
  if (rc == ZK_OK)
    CpConvertString(CpGetApiKind(), name, CP_KIND_UTF16, wide, LFN_KIND_BYTES);
  else
    name[0] = 0;
  return rc;
}

ZKSTATUS ReadLfnEntries(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* file, u8* buffer, u32* count) {
  if (!fs || !file || !buffer || !count) return ZK_BAD_PARAMETER;
  *count = 0;
  const u32 n = GetLfnEntryCount(fs, file);
  if (n == 0) return ZK_OK;
  const u32 index = IndexOf(fs, file);
  // With fewer than n entries before it, index - n would wrap. For index 5 and n 2, entries 3 and
  // 4 are read.
  if (index == 0xFFFFFFFF || index < n) return ZK_IMAGE_NOT_VALID;
  ZKSTATUS rc = ReadDirEntries(fs, file->directory, index - n, n, buffer);
  // The count is set only after a good read; ZK_OK with count 0 means the entry has no long name.
  if (rc == ZK_OK) *count = n;
  return rc;
}

ZKSTATUS wReadLfnEntriesByPath(FAT_FILESYSTEM* fs, const u16* path, u8* buffer, u32* count) {
  if (!fs || !path || !buffer || !count) return ZK_BAD_PARAMETER;
  *count = 0;
  FAT_OPEN_FILE* f = nullptr;
  ZKSTATUS rc = wOpenFile(fs, path, &f, 0);
  if (rc != ZK_OK) return rc;
  rc = ReadLfnEntries(fs, f, buffer, count);
  delete f;
  return rc;
}

ZKSTATUS ReadLfnEntriesByPath(FAT_FILESYSTEM* fs, const char* path, u8* buffer, u32* count) {
  if (!path) return ZK_BAD_PARAMETER;
  u16 wide[kPathChars];
  ToWide(path, wide);
  return wReadLfnEntriesByPath(fs, wide, buffer, count);
}

// Returns 0 both for an entry without long-name pieces and for a path that cannot be opened.
u32 wGetLfnEntryCountByPath(FAT_FILESYSTEM* fs, const u16* path) {
  if (!fs || !path) return 0;
  FAT_OPEN_FILE* f = nullptr;
  if (wOpenFile(fs, path, &f, 0) != ZK_OK) return 0;
  const u32 n = GetLfnEntryCount(fs, f);
  delete f;
  return n;
}

u32 GetLfnEntryCountByPath(FAT_FILESYSTEM* fs, const char* path) {
  if (!path) return 0;
  u16 wide[kPathChars];
  ToWide(path, wide);
  return wGetLfnEntryCountByPath(fs, wide);
}

// An entry without a readable long name still gives ZK_OK, with its 8.3 name; name needs
// LFN_NAME_BUFFER units.
ZKSTATUS GetLongNameByPathW(FAT_FILESYSTEM* fs, const char* path, u16* name) {
  if (!fs || !path || !name) return ZK_BAD_PARAMETER;
  name[0] = 0;
  FAT_OPEN_FILE* f = nullptr;
  ZKSTATUS rc = OpenFile(fs, path, &f, 0);
  if (rc != ZK_OK) return rc;
  LongNameOf(fs, f, name);
  delete f;
  return ZK_OK;
}

ZKSTATUS GetLongNameByPath(FAT_FILESYSTEM* fs, const char* path, char* name) {
  if (!name) return ZK_BAD_PARAMETER;
  name[0] = 0;
  u16 wide[LFN_NAME_BUFFER];
  ZKSTATUS rc = GetLongNameByPathW(fs, path, wide);
  if (rc == ZK_OK) CpConvertString(CpGetApiKind(), name, CP_KIND_UTF16, wide, LFN_KIND_BYTES);
  return rc;
}

ZKSTATUS wGetShortName(FAT_FILESYSTEM* fs, const u16* path, u16* name) {
  if (!fs || !path || !name) return ZK_BAD_PARAMETER;
  name[0] = 0;
  FAT_OPEN_FILE* f = nullptr;
  ZKSTATUS rc = wOpenFile(fs, path, &f, 0);
  if (rc != ZK_OK) return rc;
  char oem[SHORT_NAME_DOTTED + 1];
  MakeDottedName(f->entry, oem);
  CpConvertString(CP_KIND_UTF16, name, CP_KIND_DOS, oem, SHORT_NAME_DOTTED * sizeof(u16));
  delete f;
  return ZK_OK;
}

ZKSTATUS GetBasisNameFromLFN(FAT_FILESYSTEM* fs, const char* longName, char* shortName,
                             u32 directory) {
  if (!longName || !shortName) return ZK_BAD_PARAMETER;
  u16 wide[kPathChars];
  ToWide(longName, wide);
  // Measured after conversion, because the limit counts UTF-16 units and not the bytes of the
  // caller's text.
  if (WideStrLen(wide) > LFN_MAX_CHARS) return ZK_BAD_PARAMETER;
  return wGetBasisNameFromLFN(fs, wide, shortName, directory, nullptr, nullptr);
}

// Plain ASCII text is copied directly; everything else goes to CpConvertString. destSize is in
// bytes, also for a UTF-16 destination.
void* ConvertName(u32 destKind, void* dest, u32 sourceKind, const void* source, u32 destSize) {
  if (dest && source && destSize > 1) {
    const bool toUtf8 = destKind == CP_KIND_UTF8;
    const bool toWide = destKind == CP_KIND_UTF16 && sourceKind == CP_KIND_UTF8;
    const bool* same = nullptr;
    bool fast = toWide || (toUtf8 && sourceKind == CP_KIND_UTF16);
    // A code page source needs its table asked first, since it may map some bytes below 0x80 to
    // other characters. UTF-8 and UTF-16 sources need no table there.
    if (toUtf8 && sourceKind != CP_KIND_UTF16 && sourceKind != CP_KIND_UTF8) {
      same = AsciiSame(sourceKind);
      fast = same != nullptr;
    }
    if (fast) {
      // Room without the terminator, in the destination's units.
      const size_t room = toWide ? destSize / 2 - 1 : destSize - 1;
      const bool wideSource = sourceKind == CP_KIND_UTF16;
      const u8* s = static_cast<const u8*>(source);
      const u8* d = static_cast<const u8*>(dest);
      const size_t n = AsciiLength(s, wideSource, room, same);
      const size_t bytes = (n + 1) * (wideSource ? 2 : 1);
      // A text that is not ASCII or too long came back as room + 1 and fails here. The buffers
      // must not overlap, because the destination is cleared before the source is read; the
      // source's extent includes its terminator.
      if (n <= room && (s >= d + destSize || d >= s + bytes)) {
        // Clearing the whole destination also supplies the terminator, which the copies below do
        // not write.
        std::memset(dest, 0, destSize);
        u8* out = static_cast<u8*>(dest);
        if (toWide) {
          for (size_t i = 0; i < n; ++i) {
            const u16 c = s[i];
            std::memcpy(out + 2 * i, &c, 2);
          }
        } else if (wideSource) {
          for (size_t i = 0; i < n; ++i) out[i] = static_cast<u8>(UnitAt(s, i, true));
        } else {
          std::memcpy(out, s, n);
        }
        return dest;
      }
    }
  }
  return CpConvertString(destKind, dest, sourceKind, source, destSize);
}

}  // namespace fatfs

// Fields of FAT directory entries.
#include "fs/fat/FatDirIo.h"

#include <cstring>

#include "engine/core/CodePage.h"
#include "engine/core/DateTime.h"
#include "fs/fat/FatName.h"

u16 GetU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 GetU32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}
void PutU16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void PutU32(u8* p, u32 v) {
  PutU16(p, static_cast<u16>(v));
  PutU16(p + 2, static_cast<u16>(v >> 16));
}

static bool InUse(const u8* e) { return e && e[0] != 0 && e[0] != FAT_DELETED_MARK; }

bool IsFileEntry(const u8* e) { return InUse(e) && (e[11] & (FAT_ATTR_LABEL | FAT_ATTR_DIRECTORY)) == 0; }
bool IsDirectoryEntry(const u8* e) { return InUse(e) && (e[11] & FAT_ATTR_DIRECTORY) != 0; }
bool IsVolumeLabelEntry(const u8* e) {
  return InUse(e) && (e[11] & static_cast<u8>(~FAT_ATTR_ARCHIVE)) == FAT_ATTR_LABEL;
}

void ClearEntryExtras(u8* e) {
  if (!e || e[11] == FAT_ATTR_LONG_NAME) return;
  std::memset(e + 12, 0, 10);
}

u32 GetEntryStartCluster(const u8* e, u8 fatType) {
  if (!e || (e[11] & FAT_ATTR_LABEL)) return 0;
  u32 low = GetU16(e + 26);
  return fatType == 3 ? (static_cast<u32>(GetU16(e + 20)) << 16) | low : low;
}

void SetEntryStartCluster(u8* e, u32 cluster, u8 fatType) {
  if (!e || (e[11] & FAT_ATTR_LABEL)) return;
  PutU16(e + 26, static_cast<u16>(cluster));
  if (fatType == 3) PutU16(e + 20, static_cast<u16>(cluster >> 16));
}

// The lower-case form of an OEM byte, through the code page beyond ASCII; the byte
// itself when the code page holds no single-byte lower form of it.
static u8 LowerOem(u8 c) {
  if (c >= 'A' && c <= 'Z') return static_cast<u8>(c - 'A' + 'a');
  if (c < 0x80) return c;
  const char in[2] = {static_cast<char>(c), 0};
  u16 wide[2] = {};
  CpConvertString(CP_KIND_UTF16, wide, CP_KIND_DOS, in, sizeof wide);
  if (!wide[0] || wide[1]) return c;
  const u16 lower[2] = {CpMapCharLower(wide[0]), 0};
  if (lower[0] == wide[0]) return c;
  char out[4] = {};
  CpConvertString(CP_KIND_DOS, out, CP_KIND_UTF16, lower, sizeof out);
  if (!out[0] || out[1]) return c;
  // A character the code page lacks may come back as a stand-in: only a true
  // round trip counts.
  u16 again[2] = {};
  CpConvertString(CP_KIND_UTF16, again, CP_KIND_DOS, out, sizeof again);
  return again[0] == lower[0] && !again[1] ? static_cast<u8>(out[0]) : c;
}

static void Dotted(const u8* e, char* out, bool lowerBase, bool lowerExt) {
  u32 o = 0;
  for (u32 i = 0; i < 8 && e[i] != ' '; ++i) {
    u8 c = (i == 0 && e[0] == FAT_E5_STORED) ? FAT_DELETED_MARK : e[i];
    if (lowerBase) c = LowerOem(c);
    out[o++] = static_cast<char>(c);
  }
  if (e[8] != ' ') {
    out[o++] = '.';
    for (u32 i = 8; i < 11 && e[i] != ' '; ++i) {
      u8 c = e[i];
      if (lowerExt) c = LowerOem(c);
      out[o++] = static_cast<char>(c);
    }
  }
  out[o] = 0;
}

void MakeDottedName(const u8* e, char* out) {
  if (!out) return;
  out[0] = 0;
  if (e) Dotted(e, out, false, false);
}

void MakeDisplayName(const u8* e, char* out) {
  if (!out) return;
  out[0] = 0;
  if (!e) return;
  const u8 nt = e[DIRENT_NT_BYTE];
  Dotted(e, out, (nt & DIRENT_NT_LOWER_NAME) != 0, (nt & DIRENT_NT_LOWER_EXT) != 0);
}

u16 FatDate(u32 year, u32 month, u32 day) {
  u32 y = year >= 1980 ? year - 1980 : 0;
  return static_cast<u16>(y * 512 + month * 32 + day);
}

u16 FatTime(u32 hour, u32 minute, u32 second) {
  return static_cast<u16>((hour * 64 + minute) * 32 + second / 2);
}

void FatDateDecode(u16 date, u32* day, u32* month, u32* year) {
  if (day) *day = date & 31;
  if (month) *month = (date >> 5) & 15;
  if (year) *year = 1980 + (date >> 9);
}

// ---- Time stamps of an entry, the clock's local time ----

namespace {

// The UTC clock: FileTimeToDosDateTime makes it local (the local clock would be
// shifted a second time).
void NowDos(u16* date, u16* time, u8* centis) {
  const u64 now = GetSystemTimeAsFileTime();
  FileTimeToDosDateTime(now, date, time);
  // 10 ms units within the two seconds that the time word cannot tell apart.
  if (centis) *centis = static_cast<u8>((now / 100000) % 200);
}

}  // namespace

void StampWriteTime(u8* e) {
  if (!e) return;
  u16 date = 0, time = 0;
  NowDos(&date, &time, nullptr);
  PutU16(e + 22, time);
  PutU16(e + 24, date);
}

void StampWriteAndAccess(u8* e) {
  if (!e) return;
  StampWriteTime(e);
  PutU16(e + 18, GetU16(e + 24));
}

void StampCreation(u8* e) {
  if (!e) return;
  u16 date = 0, time = 0;
  u8 centis = 0;
  NowDos(&date, &time, &centis);
  e[13] = centis;
  PutU16(e + 14, time);
  PutU16(e + 16, date);
  PutU16(e + 18, GetU16(e + 24));
}

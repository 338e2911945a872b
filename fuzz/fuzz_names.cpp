// Names: the input read three ways. As directory entries: long-name pieces and
// short entries, assembled forwards and read backwards. As a text in each code
// page kind: converted to every other kind, upper-cased, compared, checked as a
// short name and put in the 11-byte form; as an ext2 name, shown and read back. As UTF-16: checked as a long name, a
// basis name with numeric tails made from it, and its long-name entries built and
// read back, which must give the same name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "fs/ext2/Ext2Internal.h"
#include "fs/fat/FatName.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr u32 kKinds[] = {CP_KIND_BIOS, CP_KIND_DOS, CP_KIND_WIN, CP_KIND_UNIX, CP_KIND_MAC,
                          CP_KIND_UTF16, CP_KIND_UTF8};

void Entries(const uint8_t* data, size_t size) {
  const size_t count = size / FAT_DIR_ENTRY_BYTES < 64 ? size / FAT_DIR_ENTRY_BYTES : 64;
  LFN_ASSEMBLER assembler;
  for (size_t i = 0; i < count; ++i) {
    const u8* e = data + i * FAT_DIR_ENTRY_BYTES;
    if (e[11] == FAT_ATTR_LONG_NAME) {
      assembler.FeedLongEntry(e);
      continue;
    }
    u16 name[LFN_NAME_BUFFER] = {};
    (void)assembler.TakeName(e, name);
    if (i == 0) continue;
    const u8 sum = LfnChecksum(e);
    u16 back[LFN_NAME_BUFFER] = {};
    u32 ordinal = 1;
    (void)ReadLfnBackward(data, static_cast<s32>(i) - 1, &ordinal, back, sum);
    char inKind[256] = {};
    ordinal = 1;
    (void)ReadLfnBackwardInKind(data, static_cast<s32>(i) - 1, &ordinal, inKind, sum);
  }
}

void Texts(const uint8_t* data, size_t size) {
  std::vector<u8> text(data, data + (size < 300 ? size : 300));
  text.push_back(0);
  text.push_back(0);
  for (u32 from : kKinds) {
    if (from == CP_KIND_UTF16 && (text.size() & 1)) text.push_back(0);
    for (u32 to : kKinds) {
      for (u32 room : {1u, 2u, 13u, 600u}) {
        std::vector<u8> out(room);
        CpConvertString(to, out.data(), from, text.data(), room);
      }
    }
    // The code page's own character steps and mappings, where the kind has a table.
    if (const CODEPAGE_INFO* info = GetCodePageInfo(from)) {
      const u8* start = text.data();
      const u8* p = start;
      for (int n = 0; *p && n < 400; ++n) {
        const u16 u = info->ToUnicode(p);
        (void)info->GetCharCode(p);
        u8 back[4];
        u32 written = 0;
        (void)info->AppendFromUnicode(u, back, &written, sizeof back);
        (void)info->UnicodeToCode(u);
        (void)info->CodeToUnicode(static_cast<u16>(*p));
        const u8* next = info->NextChar(p);
        if (next <= p) break;
        p = next;
      }
      for (int n = 0; p > start && n < 400; ++n) p = info->PrevChar(start, p);
    }
    std::vector<u8> upper(text);
    CpStrUpr(from, upper.data());
    (void)CpStrICmp(from, text.data(), upper.data());
    (void)CpStrNICmp(from, text.data(), upper.data(), 8);
  }
  const char* name = reinterpret_cast<const char*>(text.data());
  (void)IsShortNameChar(text[0]);
  (void)IsValidShortNameChars(name);
  (void)IsValidShortName(name, false);
  (void)IsValidShortName(name, true);
  u8 out11[16];
  (void)MakeDirEntryName(name, out11, 0);
  (void)MakeDirEntryName(name, out11, 0x08);
  (void)DbcsStrChr(name, '.');
  (void)DbcsStrRChr(name, '\\');
  // An ext2 name as shown reads back as the same bytes.
  const std::string raw(name);
  if (raw.find_first_of("/\\") == std::string::npos) {
    const std::string shown = ext2ShowName(raw.data(), raw.size());
    std::string bytes;
    if (!CpIsUtf8(shown.c_str()) || !ext2VolumePath(shown.c_str(), bytes) || bytes != raw) std::abort();
  }
  for (const u8& c : text) {
    (void)CpIsLeadByte(c, 932);
    (void)CpIsTrailByte(c, 932);
  }
}

void Wide(const uint8_t* data, size_t size) {
  std::vector<u16> name;
  for (size_t i = 0; i + 1 < size && name.size() < 300; i += 2) {
    const u16 c = static_cast<u16>(data[i] | data[i + 1] << 8);
    if (!c) break;
    name.push_back(c);
    for (u32 mode = 0; mode < 3; ++mode) (void)CpMapCharCase(c, mode);
    (void)CpMapCharLower(c);
    (void)CpCharUpper(CP_KIND_WIN, c);
    (void)CpCharUpper(CP_KIND_DOS, c);
    (void)IsLongNameChar(c);
  }
  name.push_back(0);
  (void)WideStrLen(name.data());
  (void)WideStrRChr(name.data(), u'.');
  (void)wIsValidShortName(name.data(), false);
  const bool valid = wIsValidLongName(name.data());

  char basis[SHORT_NAME_DOTTED + 8] = {};
  bool caseDiffers = false, lossy = false;
  if (wBuildBasisName(name.data(), basis, &caseDiffers, &lossy) != ZK_OK) return;
  for (int i = 0; i < 12 && IncrementNumericTail(basis); ++i) {
  }
  u8* entries = nullptr;
  u32 count = 0;
  if (BuildLfnEntries(name.data(), basis, &entries, &count) != ZK_OK) return;
  // The entries and their short entry read back give the name again.
  std::vector<u8> dir(entries, entries + count * FAT_DIR_ENTRY_BYTES);
  delete[] entries;
  u8 shortEntry[FAT_DIR_ENTRY_BYTES] = {};
  std::memset(shortEntry, ' ', 11);
  (void)MakeDirEntryName(basis, shortEntry, 0);
  dir.insert(dir.end(), shortEntry, shortEntry + FAT_DIR_ENTRY_BYTES);
  LFN_ASSEMBLER assembler;
  for (u32 i = 0; i < count; ++i) assembler.FeedLongEntry(dir.data() + i * FAT_DIR_ENTRY_BYTES);
  u16 forward[LFN_NAME_BUFFER] = {};
  const bool got = assembler.TakeName(dir.data() + count * FAT_DIR_ENTRY_BYTES, forward);
  u16 backward[LFN_NAME_BUFFER] = {};
  u32 ordinal = 1;
  const ZKSTATUS rc = ReadLfnBackward(dir.data(), static_cast<s32>(count) - 1, &ordinal, backward,
                                      LfnChecksum(shortEntry));
  if (valid && (!got || rc != ZK_OK || std::memcmp(forward, name.data(), name.size() * 2) != 0 ||
                std::memcmp(backward, name.data(), name.size() * 2) != 0)) {
    std::fprintf(stderr, "==zkfuzz== long name does not read back (%u entries, basis %s)\n",
                 count, basis);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitWithEngineGlobals();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Entries(data, size);
  Texts(data, size);
  Wide(data, size);
  return 0;
}

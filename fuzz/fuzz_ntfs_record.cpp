// One MFT record as read from disk: its fix-ups removed, checked as a base record
// and as an extension record, its attributes walked and searched, every
// non-resident part decoded into runs and a resident attribute list checked and
// walked. The input is the record (1024 bytes, or 4096 when longer), padded with
// zeros; a record that passes the checks must walk without leaving its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsSupport.h"
#include "fuzz/FuzzSupport.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "==zkfuzz== %s\n", what);
  std::abort();
}

void Walk(const std::vector<u8>& r, u32 bytes) {
  const u32 inUse = Get32(&r[FRS_BYTES_IN_USE]);
  u32 d = 0;
  int n = 0;
  RUN_DECODE runs;
  for (ZKSTATUS rc = FirstAttrInRecord(r.data(), bytes, &d); rc == ZK_OK && n < 256;
       rc = NextAttrInRecord(r.data(), bytes, &d), ++n) {
    const u32 length = Get16(&r[d + ATTR_LENGTH]);
    if (d + length > inUse) Fail("checked attribute past the bytes in use");
    if (r[d + ATTR_NONRESIDENT]) {
      RUN_DECODE part;
      (void)DecodePartRuns(&r[d], length, 1u << 20, &part);
      FreeNodes(&part.first);
      // Parts one after another onto one list, as for an attribute list's parts.
      (void)DecodePartRuns(&r[d], length, 0xFFFFFFFFull, &runs);
    } else if (Get32(&r[d]) == ATTR_TYPE_ATTRIBUTE_LIST) {
      const u32 offset = Get16(&r[d + ATTR_VALUE_OFFSET]);
      const u32 value = Get32(&r[d + ATTR_VALUE_LENGTH]);
      if (offset + static_cast<u64>(value) > length) Fail("checked value past its attribute");
      std::vector<u8> list(r.begin() + d + offset, r.begin() + d + offset + value);
      if (CheckAttrList(list.data(), value) == ZK_OK && value) {
        u32 at = 0;
        for (int k = 0; k < 256 && NextListEntryIn(list.data(), value, &at) == ZK_OK; ++k) {
        }
      }
    }
  }
  FreeNodes(&runs.first);
  const char16_t names[][6] = {u"", u"$I30", u"$Bad", u"$SDS"};
  for (u32 type : {0x10u, 0x20u, 0x30u, 0x80u, 0x90u, 0xA0u, 0xB0u, 0x100u}) {
    for (const char16_t* name : names) {
      u32 len = 0;
      while (name[len]) ++len;
      (void)FindAttrInRecord(r.data(), bytes, type, static_cast<s32>(len), name, -1, 1, &d);
    }
    (void)FindAttrInRecord(r.data(), bytes, type, ATTR_ANY_NAME, nullptr, 2, 0, &d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitWithEngineGlobals();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const u32 bytes = size > 1024 ? 4096 : 1024;
  std::vector<u8> r(bytes, 0);
  std::memcpy(r.data(), data, size < bytes ? size : bytes);
  if (RecordFromDisk(r.data(), bytes, 0) != ZK_OK) return 0;
  // An unchecked record is only walked: the walk keeps inside the record by itself.
  u32 d = 0;
  for (ZKSTATUS rc = FirstAttrInRecord(r.data(), bytes, &d); rc == ZK_OK;
       rc = NextAttrInRecord(r.data(), bytes, &d)) {
  }
  u32 list = 0;
  const RECORD_BASE base{Get32(&r[FRS_BASE]), Get16(&r[FRS_BASE + 6])};
  if (CheckRecord(r.data(), bytes, nullptr, &list) == ZK_OK ||
      CheckRecord(r.data(), bytes, &base, nullptr) == ZK_OK)
    Walk(r, bytes);
  // Whatever it holds, the record goes back to disk and returns as it was.
  std::vector<u8> copy(r);
  if (RecordForDisk(r.data(), bytes) == ZK_OK) {
    RecordAfterWrite(r.data(), bytes);
    const u32 usa = Get16(&r[FRS_USA_OFFSET]);
    r[usa] = copy[usa];
    r[usa + 1] = copy[usa + 1];
    if (r != copy) Fail("record changed by its write");
  }
  return 0;
}

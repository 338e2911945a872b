// The NT 4 disk registry value (see DiskRegistry.h).
#include "engine/windows/DiskRegistry.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/windows/DriveLayout.h"
#include "engine/windows/OsVersion.h"
#include "platform/Platform.h"

namespace {

// Reads and writes of the value go byte by byte in little-endian order, so offsets need no
// alignment. None of these helpers checks a bound; the caller must know that the bytes are there,
// which for a whole value means that DiskInfoCheck has passed it.
u16 R16(const u8* v, u32 at) { return static_cast<u16>(v[at] | v[at + 1] << 8); }
// The top byte is widened to u32 before its shift, because as a promoted int a byte of 0x80 or
// more would be shifted into the sign bit.
u32 R32(const u8* v, u32 at) {
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<u32>(v[at + 3]) << 24;
}
u64 R64(const u8* v, u32 at) { return R32(v, at) | static_cast<u64>(R32(v, at + 4)) << 32; }
// Stores the low 16 bits only and drops the rest: 0x12345 is stored as 0x2345.
void W16(u8* v, u32 at, u32 x) {
  v[at] = static_cast<u8>(x);
  v[at + 1] = static_cast<u8>(x >> 8);
}
void W32(u8* v, u32 at, u32 x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<u8>(x >> (8 * i));
}
void W64(u8* v, u32 at, u64 x) {
  W32(v, at, static_cast<u32>(x));
  W32(v, at + 4, static_cast<u32>(x >> 32));
}

// Header fields.
constexpr u32 H_VERSION = 0, H_CHECKSUM = 4, H_DIRTY = 8, H_DISK_OFF = 12, H_DISK_SIZE = 16,
              H_FT_OFF = 20, H_FT_SIZE = 24, H_STRIPE = 28, H_POOL = 32, H_NAME_OFF = 36,
              H_NAME_SIZE = 40;
// Entry fields.
constexpr u32 E_TYPE = 0, E_STATE = 4, E_START = 8, E_LENGTH = 16, E_FTLENGTH = 24,
              E_LETTER = 40, E_ASSIGN = 41, E_LOGICAL = 42, E_GROUP = 44, E_MEMBER = 46,
              E_MODIFIED = 48;
// Sizes of the fixed parts. A disk description starts with count, reserved word and signature; a
// component with member count, type, reserved and state; a member holds state, reserved word,
// signature, entry offset and logical number. A component with two members takes 12 + 2 * 16 = 44
// bytes.
constexpr u32 DESC_HEAD = 8, COMP_HEAD = 12, MEMBER_SIZE = 16;

// The one loaded copy of the value, owned here; null means not loaded. ntDiskInfoRead hands out
// this very vector, so pointers from it end with ntDiskInfoDiscard, and pointers into its bytes
// also end when an edit resizes it.
std::vector<u8>* g_cache = nullptr;
// The set-entry edits change the cache only: the next rebuild must store the
// value even when it builds the same bytes as the edited cache.
bool g_cacheEdited = false;

// Walks the disk descriptions of a checked value: f(disk index, description offset,
// signature, first entry offset, entry count).
template <class F>
void ForEachDisk(const u8* v, F f) {
  u32 off = R32(v, H_DISK_OFF);
  // Without room for the count word there are no descriptions, as in the empty value that
  // ntDiskInfoRead makes.
  if (R32(v, H_DISK_SIZE) < 4) return;
  u32 n = R16(v, off);
  u32 p = off + 4;
  for (u32 d = 0; d < n; ++d) {
    u32 count = R16(v, p);
    // The callback returns false to end the walk. Descriptions have no fixed size, so the next one
    // can only be reached by stepping over all entries of this one.
    if (!f(d, p, R32(v, p + 4), p + DESC_HEAD, count)) return;
    p += DESC_HEAD + DR_ENTRY_SIZE * count;
  }
}

// Walks the members of a checked value's fault-tolerance part: f(component index,
// component offset, member offset).
template <class F>
void ForEachMember(const u8* v, F f) {
  if (R32(v, H_FT_SIZE) == 0) return;
  u32 q = R32(v, H_FT_OFF);
  u32 n = R16(v, q);
  q += 4;
  for (u32 c = 0; c < n; ++c) {
    // The member count is read before the callbacks run, and read again for the step below, so a
    // callback may change member fields but must leave the component head alone.
    u32 m = R16(v, q);
    for (u32 j = 0; j < m; ++j) f(c, q, q + COMP_HEAD + MEMBER_SIZE * j);
    q += COMP_HEAD + MEMBER_SIZE * m;
  }
}

// Entry of disk index d starting at byte offset start; 0 when none.
u32 EntryByStart(const u8* v, u32 disk, u64 start) {
  // Zero can stand for "none" because entries lie behind the header, never at offset 0. The disk
  // is given by its position in the value, which is not the DiskNumber of a record, and start is
  // in bytes, not sectors.
  u32 found = 0;
  ForEachDisk(v, [&](u32 d, u32, u32, u32 first, u32 count) {
    if (d != disk) return true;
    for (u32 i = 0; i < count; ++i) {
      if (R64(v, first + DR_ENTRY_SIZE * i + E_START) == start) {
        found = first + DR_ENTRY_SIZE * i;
        break;
      }
    }
    // The wanted description has been searched, so the walk ends here whether or not an entry was
    // found.
    return false;
  });
  return found;
}

// The entry that starts at offset, with its disk index and signature.
bool EntryAt(const u8* v, u32 offset, u32* disk, u32* signature) {
  bool found = false;
  ForEachDisk(v, [&](u32 d, u32, u32 sig, u32 first, u32 count) {
    // The offset must hit the first byte of an entry. One that points into the middle of an entry,
    // or at a description head, is refused, since reading fields from there would give mixed-up
    // data.
    if (offset >= first && offset < first + DR_ENTRY_SIZE * count &&
        (offset - first) % DR_ENTRY_SIZE == 0) {
      if (disk) *disk = d;
      if (signature) *signature = sig;
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

// Gives the offset of the first description with this signature, or 0 when there is none.
u32 DescBySignature(const u8* v, u32 signature) {
  u32 found = 0;
  ForEachDisk(v, [&](u32, u32 desc, u32 sig, u32, u32) {
    if (sig != signature) return true;
    found = desc;
    return false;
  });
  return found;
}

DISK_INFO* DiskBySignature(u32 signature) {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    if (di->NtSignature == signature) return di;
  return nullptr;
}

// Accepts a null disk, so the result of a failed lookup can be passed on. PK_FREE records are
// passed over even when their start is the one looked for.
PART_INFO* PartByStart(DISK_INFO* di, u32 start) {
  for (PART_INFO* pi = di ? di->FirstPi : nullptr; pi; pi = pi->Next)
    if (pi->StartSect == start && pi->Kind != PK_FREE) return pi;
  return nullptr;
}

// Counts local disks only, as ntDiskInfoRebuild does when it numbers its descriptions, so the
// result can be used as a disk index in the value. For a list of local, remote, local the last
// disk gets 1. The value 0xFFFFFFFF for an unlisted disk matches no description, because their
// count has 16 bits.
u32 LocalIndexOf(const DISK_INFO* target) {
  u32 i = 0;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next) {
    if (di->Flags & DI_REMOTE) continue;
    if (di == target) return i;
    ++i;
  }
  return 0xFFFFFFFF;
}

bool AcceptedType(u8 type) {
  // With the top bit set, only the low six bits count: 0x86 becomes 0x06 and 0xC7 becomes 0x07,
  // both accepted. Without it the type is taken whole, so 0x46 is refused.
  u8 base = (type & 0x80) ? (type & 0x3F) : type;
  switch (base) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E: return true;
    default: return false;
  }
}
// All four types also pass AcceptedType, so the rebuild can filter with that first and still meet
// every set member.
bool SetMemberType(u8 type) { return type == 0x86 || type == 0x87 || type == 0xC6 || type == 0xC7; }

ZKSTATUS RegError(LSTATUS e) { return ConvertOsError(static_cast<u32>(e)); }

// The value loaded now and checked; 85 for one that does not hold together.
ZKSTATUS CheckedValue(std::vector<u8>** value) {
  // A value that fails the check stays in the cache and *value points to it, so callers must go by
  // the status. The read also refreshes the DI_NT_SIGNATURE flags through ntDiskInfoShow.
  ZKSTATUS rc = ntDiskInfoRead(value);
  if (rc != ZK_OK) return rc;
  if (!DiskInfoCheck((*value)->data(), static_cast<u32>((*value)->size()))) {
    DbgPrintf("\nHKLM\\SYSTEM\\DISK\\Information does not hold together; it is not used.\n");
    return ZK_BAD_VALUE;
  }
  return ZK_OK;
}

}  // namespace

// Adds up the header with any gap, the disk part and the fault-tolerance part. With a disk offset
// of 64, 100 bytes of disks and 48 bytes of sets the length is 212. The sum is right only when the
// parts touch, which DiskInfoCheck demands.
u32 DiskInfoLength(const u8* v) {
  return R32(v, H_DISK_OFF) + R32(v, H_DISK_SIZE) + R32(v, H_FT_SIZE);
}

// Proves that the walks above stay inside len bytes: the header first, then both areas, then each
// count before it is used to step on. The other functions read the value without bounds checks on
// the strength of this result.
bool DiskInfoCheck(const u8* v, u32 len) {
  if (!v || len < DR_HEADER_SIZE) return false;
  // Held in 64 bits so that sums cannot wrap. In 32 bits an offset of 0xFFFFFFF0 plus a size of
  // 0x20 would come out as 0x10 and pass the comparison.
  u64 diskOff = R32(v, H_DISK_OFF), diskSize = R32(v, H_DISK_SIZE);
  u64 ftOff = R32(v, H_FT_OFF), ftSize = R32(v, H_FT_SIZE);
  if (diskOff < DR_HEADER_SIZE || diskOff + diskSize > len) return false;
  if (diskOff + diskSize + ftSize > len) return false;
  u64 diskEnd = diskOff + diskSize;
  if (diskSize != 0) {
    if (diskSize < 4) return false;
    u32 n = R16(v, static_cast<u32>(diskOff));
    u64 p = diskOff + 4;
    for (u32 d = 0; d < n; ++d) {
      // The head must fit before its count is read, and the entries must fit before the walk goes
      // on; the order of the two tests matters.
      if (p + DESC_HEAD > diskEnd) return false;
      u64 count = R16(v, static_cast<u32>(p));
      p += DESC_HEAD + DR_ENTRY_SIZE * count;
      if (p > diskEnd) return false;
    }
  }
  // With no fault-tolerance part its offset is not looked at, so a header with 0 there is
  // accepted.
  if (ftSize == 0) return true;
  // The FT information follows the disk information directly: the value's length
  // (DiskInfoLength) and every edit count on it.
  if (ftSize < 4 || ftOff != diskEnd || ftOff + ftSize > len) return false;
  u64 ftEnd = ftOff + ftSize;
  u32 n = R16(v, static_cast<u32>(ftOff));
  u64 q = ftOff + 4;
  for (u32 c = 0; c < n; ++c) {
    if (q + COMP_HEAD > ftEnd) return false;
    u64 m = R16(v, static_cast<u32>(q));
    if (q + COMP_HEAD + MEMBER_SIZE * m > ftEnd) return false;
    for (u32 j = 0; j < m; ++j) {
      u64 entry = R32(v, static_cast<u32>(q + COMP_HEAD + MEMBER_SIZE * j + 8));
      // An offset that lands on no entry is a phantom member; one outside the
      // disk information cannot be an entry at all.
      if (entry < diskOff || entry + DR_ENTRY_SIZE > diskEnd) return false;
    }
    q += COMP_HEAD + MEMBER_SIZE * m;
  }
  return true;
}

// Edits not yet written by a rebuild are lost here, and the next ntDiskInfoRead goes back to the
// registry. Safe to call with nothing loaded.
void ntDiskInfoDiscard() {
  delete g_cache;
  g_cache = nullptr;
  g_cacheEdited = false;
}

// Loads the value on the first call and hands out the same vector afterwards, edits included. The
// bytes are not checked here; CheckedValue does that for the functions that interpret them.
ZKSTATUS ntDiskInfoRead(std::vector<u8>** value) {
  DbgPrintf("\nntDiskInfoRead ...");
  if (!g_cache) {
    HKEY key = nullptr;
    LSTATUS e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\DISK", 0, KEY_ALL_ACCESS, &key);
    // When the key cannot be opened it is created, so a system without it ends up with the empty
    // value below, not with an error.
    if (e != ERROR_SUCCESS)
      e = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\DISK", 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, &key, nullptr);
    if (e != ERROR_SUCCESS) {
      DbgPrintf("\nntDiskInfoRead error %lu: Unable to open HKLM\\SYSTEM\\DISK.\n", e);
      return RegError(e);
    }
    DWORD size = 0, type = 0;
    // A missing value gets the default size. The second query then fails as well, and that failure
    // builds the empty value.
    if (RegQueryValueExA(key, "Information", nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
      size = DR_DEFAULT_SIZE;
    DbgPrintf("\nntDiskInfoRead ... (ValueLength == %lu)", size);
    // The buffer follows the value: inserts grow it as they go.
    auto* v = new (std::nothrow) std::vector<u8>();
    bool ok = v != nullptr;
    if (ok) {
      // The size comes from the registry, so a failed allocation is caught here and becomes
      // ZK_NO_MEMORY. The cache is set only at the end, so it stays null on failure.
      try {
        v->assign(size, 0);
      } catch (const std::bad_alloc&) {
        ok = false;
      }
    }
    if (!ok) {
      delete v;
      RegCloseKey(key);
      DbgPrintf("\nntDiskInfoRead: Error allocating memory for the HKLM\\SYSTEM\\DISK\\Information.");
      return ZK_NO_MEMORY;
    }
    DWORD got = size;
    if (RegQueryValueExA(key, "Information", nullptr, &type, v->data(), &got) != ERROR_SUCCESS) {
      // An empty value: the disk part begins right after the header and both sizes are 0, which
      // the walks take as no disks and no sets.
      v->assign(DR_DEFAULT_SIZE, 0);
      W32(v->data(), H_VERSION, 3);
      W32(v->data(), H_DISK_OFF, DR_HEADER_SIZE);
    } else {
      v->resize(got);
    }
    RegCloseKey(key);
    g_cache = v;
  }
  *value = g_cache;
  // Runs on every call, also when the cache was already there. It is more than a trace, because
  // showing the value reads the MBR signatures again.
  ntDiskInfoShow(*g_cache);
  return ZK_OK;
}

void ntDiskInfoShow(const std::vector<u8>& value) {
  DbgPrintf("\n\nntDiskInfoShow ...\n--------------\n");
  // The returned signatures are dropped; what counts is the side effect on DI_NT_SIGNATURE.
  // ntDiskInfoRebuild relies on it to tell which disks need a new signature, so this loop cannot
  // be removed as mere output.
  for (DISK_INFO* di = g_DiskList; di; di = di->Next) ntReadMbrDiskSignature(di);
  const u8* v = value.data();
  u32 len = static_cast<u32>(value.size());
  if (len < DR_HEADER_SIZE) {
    DbgPrintf("\n\nDisk Registry Information Size........ %lu\n", len);
    return;
  }
  // The header alone is enough for this sum, so it can be shown before the value has been checked.
  DbgPrintf("\n\nDisk Registry Information Size........ %lu", DiskInfoLength(v));
  DbgPrintf("\nOperating System Version.............. %lu", R32(v, H_VERSION));
  DbgPrintf("\nChecksum.............................. 0x%X", R32(v, H_CHECKSUM));
  DbgPrintf("\nDirty Shutdown?....................... %lu", v[H_DIRTY]);
  DbgPrintf("\n<reserved 1>.......................... 0x%X", v[9]);
  DbgPrintf("\n<reserved 2>.......................... 0x%X", v[10]);
  DbgPrintf("\n<reserved 3>.......................... 0x%X", v[11]);
  DbgPrintf("\nDisk Info Offset...................... 0x%X", R32(v, H_DISK_OFF));
  DbgPrintf("\nDisk Info Size........................ %lu", R32(v, H_DISK_SIZE));
  DbgPrintf("\nFT Info Offset........................ 0x%X", R32(v, H_FT_OFF));
  DbgPrintf("\nFT Info Size.......................... %lu", R32(v, H_FT_SIZE));
  DbgPrintf("\nFT Stripe Width....................... %lu", R32(v, H_STRIPE));
  DbgPrintf("\nFT Pool Size.......................... %lu", R32(v, H_POOL));
  DbgPrintf("\nName Offset <not implemented>......... 0x%X", R32(v, H_NAME_OFF));
  DbgPrintf("\nName Size <not implemented>........... %lu\n", R32(v, H_NAME_SIZE));
  // The rest only of a value whose parts lie inside it.
  if (!DiskInfoCheck(v, len)) {
    DbgPrintf("\n");
    return;
  }
  static const char* const kTypes[] = {"Mirror", "Stripe", "Stripe with Parity", "Volume Set",
                                       "Not a Fault Tolerance Partition", "Entire Disk"};
  static const char* const kStates[] = {"Healthy", "Orphaned", "Regenerating", "Initializing",
                                        "Synchronizing"};
  // Types and states come from the registry, so a number beyond the table gets a fixed text
  // instead of an index out of range.
  auto typeName = [](u32 t) { return t <= 5 ? kTypes[t] : "Unrecognized"; };
  auto stateName = [](u32 s) { return s <= 4 ? kStates[s] : "Unrecognized"; };
  u32 diskOff = R32(v, H_DISK_OFF);
  if (R32(v, H_DISK_SIZE) >= 4) {
    DbgPrintf("\nGeneral Disk Information:");
    DbgPrintf("\nNumber of Disks....................... %lu", R16(v, diskOff));
    DbgPrintf("\n<reserved>............................ %lu", R16(v, diskOff + 2));
  }
  ForEachDisk(v, [&](u32 d, u32 desc, u32 sig, u32 first, u32 count) {
    DbgPrintf("\n\n Disk #%lu:", d);
    DbgPrintf("\n    Number Of Partitions.......... %lu", count);
    DbgPrintf("\n    <reserved>.................... 0x%X", R16(v, desc + 2));
    DbgPrintf("\n    Signature..................... 0x%X\n", sig);
    for (u32 i = 0; i < count; ++i) {
      u32 e = first + DR_ENTRY_SIZE * i;
      DbgPrintf("\n    Partition #%lu:", i + 1);
      DbgPrintf("\n        FT Type............... %s", typeName(R32(v, e + E_TYPE)));
      DbgPrintf("\n        FT State.............. %s", stateName(R32(v, e + E_STATE)));
      DbgPrintf("\n        Starting Offset....... 0x%I64X", R64(v, e + E_START));
      DbgPrintf("\n        Length................ %I64u", R64(v, e + E_LENGTH));
      DbgPrintf("\n        FtLength.............. %I64u", R64(v, e + E_FTLENGTH));
      DbgPrintf("\n        <reserved 1>.......... 0x%X", R32(v, e + 32));
      DbgPrintf("\n        <reserved 2>.......... 0x%X", R32(v, e + 36));
      DbgPrintf("\n        Drive Letter.......... %c", v[e + E_LETTER]);
      DbgPrintf("\n        Assign Drive Letter?.. %s", v[e + E_ASSIGN] == 1 ? "Yes" : "No");
      DbgPrintf("\n        Logical Number........ %lu", R16(v, e + E_LOGICAL));
      if (R16(v, e + E_GROUP) == 0xFFFF) {
        DbgPrintf("\n        Ft Group.............. Not an FT Partition");
      } else {
        DbgPrintf("\n        Ft Group.............. %lu", R16(v, e + E_GROUP));
        DbgPrintf("\n        Ft Member............. %lu", R16(v, e + E_MEMBER));
      }
      DbgPrintf("\n        Modified?............. %s", v[e + E_MODIFIED] ? "Yes" : "No");
      DbgPrintf("\n        <reserved char 0>..... 0x%X", v[e + 49]);
      DbgPrintf("\n        <reserved char 1>..... 0x%X", v[e + 50]);
      DbgPrintf("\n        <reserved char 2>..... 0x%X", v[e + 51]);
    }
    return true;
  });
  if (R32(v, H_FT_SIZE) != 0) {
    u32 ftOff = R32(v, H_FT_OFF);
    DbgPrintf("\n\nDisk Fault Tolerance Information:");
    DbgPrintf("\nNumber of FT Components............... %lu", R16(v, ftOff));
    DbgPrintf("\n<reserved>............................ %lu", R16(v, ftOff + 2));
    u32 lastComp = 0xFFFFFFFF, memberNo = 0;
    u32 q = ftOff + 4;
    u32 n = R16(v, ftOff);
    // Walked by hand because ForEachMember reports members only: a component without members would
    // not be shown at all.
    for (u32 c = 0; c < n; ++c) {
      u32 m = R16(v, q);
      DbgPrintf("\n\n Component #%lu:", c);
      DbgPrintf("\n    Number Of Members....... %lu", m);
      DbgPrintf("\n    Type.................... %s", typeName(R16(v, q + 2)));
      DbgPrintf("\n    <reserved>.............. 0x%X", R32(v, q + 4));
      DbgPrintf("\n    State.............. %s\n", stateName(R32(v, q + 8)));
      for (u32 j = 0; j < m; ++j) {
        u32 mo = q + COMP_HEAD + MEMBER_SIZE * j;
        DbgPrintf("\n    Member #%lu: ", j);
        DbgPrintf("\n        FT State......................... %s", stateName(R16(v, mo)));
        DbgPrintf("\n        <reserved>....................... 0x%X", R16(v, mo + 2));
        DbgPrintf("\n        Signature........................ 0x%X", R32(v, mo + 4));
        DbgPrintf("\n        Offset to Partition Information.. 0x%X", R32(v, mo + 8));
        DbgPrintf("\n        Logical Number................... %lu", R32(v, mo + 12));
      }
      q += COMP_HEAD + MEMBER_SIZE * m;
    }
    (void)lastComp;
    (void)memberNo;
  }
  DbgPrintf("\n");
}

// Stores exactly DiskInfoLength bytes and leaves out whatever follows them in the vector. Only the
// sizes are tested here, not the structure, so the caller must pass a well-formed value. The cache
// is not touched; a caller that wants both to agree must update it.
ZKSTATUS ntDiskInfoWrite(const std::vector<u8>& value, u32 isVirtual) {
  DbgPrintf("\nntDiskInfoWrite ...");
  if (value.size() < DR_HEADER_SIZE) return ZK_BAD_VALUE;
  u32 len = DiskInfoLength(value.data());
  if (len > value.size()) return ZK_BAD_VALUE;
  HKEY key = nullptr;
  LSTATUS e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\DISK", 0, KEY_SET_VALUE, &key);
  if (e != ERROR_SUCCESS) {
    DbgPrintf("\nntDiskInfoWrite error %lu: Unable to open HKLM\\SYSTEM\\DISK.\n", e);
    return RegError(e);
  }
  e = RegSetValueExA(key, isVirtual ? "VirtualInfo" : "Information", 0, REG_BINARY, value.data(),
                     len);
  RegCloseKey(key);
  if (e != ERROR_SUCCESS) {
    DbgPrintf("\nntDiskInfoWrite error %lu: Unable to write HKLM\\SYSTEM\\DISK.\n", e);
    return RegError(e);
  }
  ntDiskInfoShow(value);
  DbgPrintf(" %lu bytes successfully written to the registry.", len);
  return ZK_OK;
}

// Takes the middle 32 bits of the system time and adds 1; the disk itself plays no part. A low
// word of 0xABCD1234 and a high word of 0x01DA5678 give 0x5678ABCD, so 0x5678ABCE is returned.
u32 ntFormDiskSignature(DISK_INFO*) {
  DbgPrintf("\nntFormDiskSignature ...");
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return ((ft.dwLowDateTime >> 16) | (ft.dwHighDateTime << 16)) + 1;
}

u32 ntReadMbrDiskSignature(DISK_INFO* di) {
  if (!di) return 0;
  // Cleared before the read, so a disk whose MBR cannot be read counts as having no signature,
  // just like one with 0 stored there.
  di->Flags &= ~DI_NT_SIGNATURE;
  u8 mbr[SECTOR_SIZE];
  if (phyRead(di, 0, mbr, 1) != ZK_OK) return 0;
  // Byte 440 of the MBR is where Windows keeps the disk signature. It is returned, not copied into
  // NtSignature.
  u32 sig = R32(mbr, 440);
  DbgPrintf("\nntReadMbrDiskSignature ... (Physical Disk %lu, Signature 0x%X)", di->DiskNumber, sig);
  if (sig != 0) di->Flags |= DI_NT_SIGNATURE;
  return sig;
}

// Reads the sector, replaces four bytes and writes it back, because the boot code and the
// partition table share it. The DI_NT_SIGNATURE flag is left to the caller.
ZKSTATUS ntWriteMbrDiskSignature(DISK_INFO* di, u32 signature) {
  DbgPrintf("\nntWriteMbrDiskSignature ...");
  if (!di) return ZK_BAD_PARAMETER;
  // With this switch set, success is reported without reading or writing the disk.
  if (SwIsSet(SW_FDSP)) return ZK_OK;
  u8 mbr[SECTOR_SIZE];
  ZKSTATUS rc = phyRead(di, 0, mbr, 1);
  if (rc != ZK_OK) {
    DbgPrintf("\nntWriteMbrDiskSignature: Error %lu reading the mbr.\n", static_cast<u32>(rc));
    return rc;
  }
  W32(mbr, 440, signature);
  rc = phyWrite(di, 0, mbr, 1);
  if (rc != ZK_OK) DbgPrintf("\nntWriteMbrDiskSignature: Error %lu writing the mbr.\n", static_cast<u32>(rc));
  return rc;
}

// Fills one entry from sector numbers. Some fields keep what they had: the logical number when
// logical is negative, group and member when a set type comes with group 0, and the modified mark
// in every case. Callers that start from a zeroed entry must set those themselves.
void ntSetFtPartitionEntry(u8* e, const PART_INFO* pi, u32 start, u32 length, s32 logical,
                           u32 ftType, u32 ftGroup, u32 ftMember) {
  // Widened before the multiplication: with 512-byte sectors, sector 8388608 is already at 4 GiB
  // and would not fit in 32 bits.
  W64(e, E_START, static_cast<u64>(start) * SECTOR_SIZE);
  W64(e, E_LENGTH, static_cast<u64>(length) * SECTOR_SIZE);
  e[E_ASSIGN] = 0;
  e[E_LETTER] = ' ';
  if (pi && pi->DriveLetter != PI_NO_LETTER && pi->DriveLetter != 0) {
    e[E_LETTER] = static_cast<u8>(pi->DriveLetter);
    // A volume set has one letter for all its members. A later member still records it, but only
    // the first one asks for it to be assigned.
    bool laterMember = (pi->MemberFlags & PIM_SET_MEMBER) && pi->MemberIndex != 0;
    e[E_ASSIGN] = laterMember ? 0 : 1;
  }
  W64(e, E_FTLENGTH, 0);
  if (logical >= 0) W16(e, E_LOGICAL, static_cast<u32>(logical));
  W32(e, E_STATE, 0);
  W32(e, E_TYPE, ftType);
  if (ftType == FT_NOT_FT) {
    W16(e, E_GROUP, 0);
    W16(e, E_MEMBER, 0);
  } else if (ftGroup > 0) {
    // Group 0 is a real set number, yet it does not get here, so for the first set the caller has
    // to see to both fields, as ntReplaceFtSeg does.
    W16(e, E_GROUP, ftGroup);
    W16(e, E_MEMBER, ftMember);
  }
}

// Builds the value anew from the disks' present layouts, carries over what only the old value
// knows (set members, absent disks, the fault-tolerance part), and stores it when it differs or
// the cache was edited. Missing MBR signatures are written last. With discardCache set, or on
// failure, the cache is dropped.
ZKSTATUS ntDiskInfoRebuild(u32 discardCache) {
  DbgPrintf("\nntDiskInfoRebuild ...");
  if (IsWin2000OrLater()) return ZK_OK;
  std::vector<u8>* cached = nullptr;
  ZKSTATUS rc = CheckedValue(&cached);
  if (rc != ZK_OK) {
    if (rc == ZK_BAD_VALUE && discardCache) ntDiskInfoDiscard();
    DbgPrintf("\nntDiskInfoRebuild complete (zkRet == %lu).", static_cast<u32>(rc));
    return rc;
  }
  // A copy of its own, since the old bytes serve as the source for lookups and for the comparison
  // at the end.
  const std::vector<u8> old = *cached;
  const u8* o = old.data();
  // Members found again by position: entry offset -> start sector, disk index in the
  // reserved word.
  std::vector<u8> oldFt = old;
  // Entry offsets lose their meaning once the disk part is rebuilt, so each is swapped for the
  // start sector: with 512-byte sectors an entry at byte 32256 becomes 63. Lookups read the
  // untouched bytes in o while the changes go into oldFt.
  ForEachMember(oldFt.data(), [&](u32, u32, u32 mo) {
    u32 disk = 0;
    u32 entry = R32(o, mo + 8);
    if (EntryAt(o, entry, &disk, nullptr) && R32(o, entry + E_TYPE) != FT_NOT_FT) {
      W32(oldFt.data(), mo + 8, static_cast<u32>(R64(o, entry + E_START) / SECTOR_SIZE));
      W16(oldFt.data(), mo + 2, disk);
    } else {
      DbgPrintf("Error in FT part of HKLM\\SYSTEM\\DISK.\n");
      W32(oldFt.data(), mo + 8, 0);
      W16(oldFt.data(), mo + 2, 0);
    }
  });

  std::vector<u8> disks(4, 0);  // count, reserved, then the descriptions
  u32 diskCount = 0;
  std::vector<u32> newSignatures;
  for (DISK_INFO* di = g_DiskList; di && rc == ZK_OK; di = di->Next) {
    if (di->Flags & DI_REMOTE) continue;
    u32 index = diskCount;
    // The new signature lives only in the record for now, and the flag stays off, which is how the
    // loop after the write finds the disks whose MBR still needs it.
    if (!(di->Flags & DI_NT_SIGNATURE)) di->NtSignature = ntFormDiskSignature(di);
    DRIVE_LAYOUT_INFORMATION* layout = nullptr;
    u32 layoutLen = 0;
    rc = ntGetDriveLayout(di->hDisk, &layout, &layoutLen);
    if (rc != ZK_OK) {
      DbgPrintf("\nntDiskInfoRebuild: Error %lu getting the drive layout\n", static_cast<u32>(rc));
      break;
    }
    u32 n = layout->PartitionCount;
    // The count is limited to what the buffer can hold. Eight bytes of count and signature come
    // before the entries, so 104 bytes with 32-byte entries have room for (104 - 8) / 32 = 3.
    u32 room = (layoutLen - 8) / sizeof(PARTITION_INFORMATION);
    if (n > room) n = room;
    // Copied out so that the layout can be freed at once; the early exits below then have nothing
    // to release.
    std::vector<PARTITION_INFORMATION> parts(layout->PartitionEntry, layout->PartitionEntry + n);
    ntFreeDriveLayout(layout);
    // Entries are stored in order of their start. ntAddDiskInformation depends on this order when
    // it looks for the place of a new entry.
    std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) {
      return a.StartingOffset.QuadPart < b.StartingOffset.QuadPart;
    });
    std::vector<u8> desc(DESC_HEAD, 0);
    W32(desc.data(), 4, di->NtSignature);
    u32 entries = 0, members = 0;
    for (const auto& p : parts) {
      if (!AcceptedType(p.PartitionType)) continue;
      u8 entry[DR_ENTRY_SIZE] = {};
      u64 start = static_cast<u64>(p.StartingOffset.QuadPart);
      if (SetMemberType(p.PartitionType)) {
        // The drive layout knows nothing of groups, member numbers or set types, so a set member's
        // old entry is taken over whole. Without one the set cannot be described, and the rebuild
        // is given up.
        u32 at = EntryByStart(o, index, start);
        if (!at) {
          DbgPrintf("Inconsistency between PI and HKLM\\SYSTEM\\DISK for FT part.\n");
          rc = ZK_BAD_VALUE;
          break;
        }
        std::memcpy(entry, o + at, DR_ENTRY_SIZE);
        ++members;
      } else {
        W32(entry, E_TYPE, FT_NOT_FT);
        W64(entry, E_START, start);
        W64(entry, E_LENGTH, static_cast<u64>(p.PartitionLength.QuadPart));
        PART_INFO* pi = PartByStart(di, static_cast<u32>(start / SECTOR_SIZE));
        if (pi && pi->DriveLetter != PI_NO_LETTER && pi->DriveLetter != 0) {
          entry[E_LETTER] = static_cast<u8>(pi->DriveLetter);
          entry[E_ASSIGN] = 1;
        }
        // Set members met so far on this disk are left out of the numbering: PartitionNumber 3
        // behind one member is stored as 2.
        W16(entry, E_LOGICAL, p.PartitionNumber - members);
        W16(entry, E_GROUP, 0xFFFF);
        entry[E_MODIFIED] = 1;
      }
      desc.insert(desc.end(), entry, entry + DR_ENTRY_SIZE);
      ++entries;
    }
    if (rc != ZK_OK) break;
    W16(desc.data(), 0, entries);
    disks.insert(disks.end(), desc.begin(), desc.end());
    newSignatures.push_back(di->NtSignature);
    ++diskCount;
  }
  if (rc == ZK_OK) {
    // Descriptions of disks that are not here now stay as they were.
    ForEachDisk(o, [&](u32, u32 descAt, u32 sig, u32, u32 count) {
      // A signature of 0 identifies no disk, so such a description is not kept.
      if (sig != 0 && std::find(newSignatures.begin(), newSignatures.end(), sig) ==
                          newSignatures.end()) {
        disks.insert(disks.end(), o + descAt, o + descAt + DESC_HEAD + DR_ENTRY_SIZE * count);
        ++diskCount;
      }
      return true;
    });
    // Filled in last, when both the present disks and the kept descriptions have been counted.
    W16(disks.data(), 0, diskCount);
  }
  std::vector<u8> fresh;
  if (rc == ZK_OK) {
    u64 ftSize = R32(o, H_FT_SIZE);
    // Summed in 64 bits and tested before anything is built, so the 32-bit sizes and offsets
    // written below cannot overflow.
    u64 total = DR_HEADER_SIZE + static_cast<u64>(disks.size()) + ftSize;
    if (total > DR_MAX_VALUE) rc = ZK_NO_MEMORY;
    if (rc != ZK_OK) {
      DbgPrintf("\nntDiskInfoRebuild: #1 Out of memory error trying to update HKLM\\SYSTEM\\DISK.\n");
    } else {
      // Starting from the old header keeps the fields that are not rewritten here, such as
      // version, dirty mark, stripe width and pool size.
      fresh.assign(o, o + DR_HEADER_SIZE);
      W32(fresh.data(), H_CHECKSUM, 0);
      W32(fresh.data(), H_DISK_OFF, DR_HEADER_SIZE);
      W32(fresh.data(), H_DISK_SIZE, static_cast<u32>(disks.size()));
      W32(fresh.data(), H_FT_OFF, DR_HEADER_SIZE + static_cast<u32>(disks.size()));
      fresh.insert(fresh.end(), disks.begin(), disks.end());
      if (ftSize) {
        u32 ftOld = R32(o, H_FT_OFF);
        u32 ftNew = static_cast<u32>(fresh.size());
        fresh.insert(fresh.end(), oldFt.begin() + ftOld, oldFt.begin() + ftOld + ftSize);
        // The walk of the copied part, at its new place.
        u32 walked = 4;
        u32 nComp = R16(fresh.data(), ftNew);
        u32 q = ftNew + 4;
        for (u32 c = 0; c < nComp; ++c) {
          u32 m = R16(fresh.data(), q);
          for (u32 j = 0; j < m; ++j) {
            u32 mo = q + COMP_HEAD + MEMBER_SIZE * j;
            u32 disk = R16(fresh.data(), mo + 2);
            // The way back: sector 63 becomes byte 32256 again and is looked up among the new
            // entries. The disk index was parked in the reserved word, which is cleared once it
            // has been used.
            u64 start = static_cast<u64>(R32(fresh.data(), mo + 8)) * SECTOR_SIZE;
            u32 at = EntryByStart(fresh.data(), disk, start);
            if (!at || R32(fresh.data(), at + E_TYPE) == FT_NOT_FT) {
              DbgPrintf("Error in FT part of new HKLM\\SYSTEM\\DISK.\n");
              at = 0;
            }
            W32(fresh.data(), mo + 8, at);
            W16(fresh.data(), mo + 2, 0);
          }
          q += COMP_HEAD + MEMBER_SIZE * m;
          walked += COMP_HEAD + MEMBER_SIZE * m;
        }
        // The size is taken from the walk, so bytes behind the last component are cut off. One
        // component with two members gives 4 + 12 + 32 = 48.
        W32(fresh.data(), H_FT_SIZE, walked);
        fresh.resize(ftNew + walked);
      } else {
        W32(fresh.data(), H_FT_SIZE, 0);
      }
    }
  }
  if (rc == ZK_OK) {
    u32 oldLen = DiskInfoLength(o);
    bool same = fresh.size() == oldLen && std::memcmp(fresh.data(), o, oldLen) == 0;
    if (!same || g_cacheEdited) {
      rc = ntDiskInfoWrite(fresh, 0);
      if (rc == ZK_OK) g_cacheEdited = false;
      // Signatures go into the MBRs only once the value that names them is stored.
      for (DISK_INFO* di = g_DiskList; di && rc == ZK_OK; di = di->Next) {
        // Only disks without a signature of their own are written. The first failure ends the loop
        // and, through rc, drops the cache.
        if ((di->Flags & DI_REMOTE) || (di->Flags & DI_NT_SIGNATURE)) continue;
        rc = ntWriteMbrDiskSignature(di, di->NtSignature);
        if (rc == ZK_OK) di->Flags |= DI_NT_SIGNATURE;
      }
    }
  }
  // A rebuild that failed part-way leaves no half-made value in the cache.
  if (discardCache || rc != ZK_OK) {
    ntDiskInfoDiscard();
  } else if (g_cache) {
    *g_cache = fresh;
  }
  DbgPrintf("\nntDiskInfoRebuild complete (zkRet == %lu).", static_cast<u32>(rc));
  return rc;
}

// Links the partition records of each volume set into a chain, from the stored components. A
// component that does not match the records is undone and skipped while the others are still
// built, so one broken set does not keep the disks from being opened.
ZKSTATUS ntBuildFtSets() {
  std::vector<u8>* value = nullptr;
  ZKSTATUS rc = CheckedValue(&value);
  if (rc == ZK_BAD_VALUE) return ZK_OK;  // no links; the open goes on
  if (rc != ZK_OK) return rc;
  const u8* v = value->data();
  if (R32(v, H_FT_SIZE) == 0) return ZK_OK;
  u32 q = R32(v, H_FT_OFF) + 4;
  u32 nComp = R16(v, R32(v, H_FT_OFF));
  for (u32 c = 0; c < nComp; ++c) {
    u32 m = R16(v, q);
    u32 compType = R16(v, q + 2);
    // What is needed to undo a component that fails half-way: the record and its size before the
    // set was summed into it.
    struct Touched {
      PART_INFO* pi;
      u32 volumeSects;
    };
    std::vector<Touched> chain;
    PART_INFO* first = nullptr;
    PART_INFO* prev = nullptr;
    u64 total = 0;
    bool failed = false;
    for (u32 j = 0; j < m && !failed; ++j) {
      u32 mo = q + COMP_HEAD + MEMBER_SIZE * j;
      u32 entry = R32(v, mo + 8);
      u32 sig = 0;
      const char* why = nullptr;
      PART_INFO* pi = nullptr;
      if (!EntryAt(v, entry, nullptr, &sig)) {
        why = "Phantom FT entry in HKLM\\SYSTEM\\DISK.\n";
      } else if (R32(v, entry + E_TYPE) == FT_NOT_FT) {
        why = "Non-FT partition in FT part of HKLM\\SYSTEM\\DISK.\n";
      } else {
        // The disk comes from the signature of the description that holds the entry, not from the
        // signature word in the member.
        DISK_INFO* di = DiskBySignature(sig);
        u64 start = R64(v, entry + E_START) / SECTOR_SIZE;
        if (!di) {
          DbgPrintf("Unmatched disk signature: 0x%08lX.\n", sig);
          failed = true;
        } else if (start > 0xFFFFFFFFull || !(pi = PartByStart(di, static_cast<u32>(start)))) {
          why = "Mismatch between NT and ZK partition information.\n";
        }
      }
      if (why) {
        DbgPrintf("%s", why);
        failed = true;
      }
      if (failed) break;
      u8 letter = v[entry + E_LETTER];
      if (compType == FT_VOLUME_SET) {
        // Must come before the changes below, since the first member's VolumeSects is about to
        // become the total.
        chain.push_back({pi, pi->VolumeSects});
        pi->MemberFlags |= PIM_SET_MEMBER;
        pi->MemberIndex = static_cast<u8>(j);
        pi->SetNumber = static_cast<u16>(c);
        if (!first) first = pi;
        pi->FirstMember = first;
        // The sectors in front of this member. For members of 1000 and 500 sectors the second gets
        // offset 1000, and the first member's VolumeSects grows to 1500.
        pi->MemberOffset = static_cast<u32>(total);
        pi->NextMember = nullptr;
        if (prev) prev->NextMember = pi;
        total += pi->VolumeSects;
        // The first member stands for the whole set and carries its size, held at 0xFFFFFFFF when
        // the sum no longer fits in 32 bits.
        first->VolumeSects = total > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<u32>(total);
        prev = pi;
        if (pi->Type == 0x86 || pi->Type == 0x87) pi->Kind = 0;
      } else {
        // Only volume sets are chained. Members of the other types get their links cleared and
        // stay single records.
        pi->MemberIndex = 0;
        pi->FirstMember = nullptr;
        pi->NextMember = nullptr;
        pi->Kind = 0;
      }
      // Entries without a letter hold a blank, which must not replace the letter in the record.
      if (letter >= 'A' && letter <= 'Z') pi->DriveLetter = static_cast<char>(letter);
    }
    if (failed) {
      for (const Touched& t : chain) {
        t.pi->MemberFlags &= ~PIM_SET_MEMBER;
        t.pi->MemberIndex = 0;
        t.pi->NextMember = nullptr;
        t.pi->FirstMember = nullptr;
        t.pi->MemberOffset = 0;
      }
      // Only the first member's size was changed by the summing, so only that one is put back.
      if (!chain.empty()) chain.front().pi->VolumeSects = chain.front().volumeSects;
    }
    q += COMP_HEAD + MEMBER_SIZE * m;
  }
  return ZK_OK;
}

// Finds the entry by its old disk index and start sector, then gives it the place and size now in
// pi. The change stays in the cache until a rebuild stores it. Without a fault-tolerance part
// there is nothing to change, and ZK_UNKNOWN_FS is returned.
ZKSTATUS ntChangeFtSeg(u32 diskIndex, u32 startSect, const PART_INFO* pi) {
  std::vector<u8>* value = nullptr;
  ZKSTATUS rc = CheckedValue(&value);
  if (rc != ZK_OK) return rc;
  u8* v = value->data();
  if (R32(v, H_FT_SIZE) == 0) return ZK_UNKNOWN_FS;
  u32 at = EntryByStart(v, diskIndex, static_cast<u64>(startSect) * SECTOR_SIZE);
  if (!at || !pi) {
    DbgPrintf("ntChangeFtSeg: Error finding the partition by starting byte.\n");
    return ZK_BAD_VALUE;
  }
  // The -1 keeps the logical number, and type, group and member are passed back in from the entry
  // itself.
  ntSetFtPartitionEntry(v + at, pi, pi->StartSect, pi->NumSects, -1, R32(v, at + E_TYPE),
                        R16(v, at + E_GROUP), R16(v, at + E_MEMBER));
  g_cacheEdited = true;
  return ZK_OK;
}

// Sets a new length, in sectors, and leaves start, letter and set fields as they are. No bytes
// move, so member offsets stay right.
ZKSTATUS ntEnlargeFtSeg(u32 diskIndex, u32 startSect, u32 newLength) {
  std::vector<u8>* value = nullptr;
  ZKSTATUS rc = CheckedValue(&value);
  if (rc != ZK_OK) return rc;
  u8* v = value->data();
  if (R32(v, H_FT_SIZE) == 0) return ZK_UNKNOWN_FS;
  u32 at = EntryByStart(v, diskIndex, static_cast<u64>(startSect) * SECTOR_SIZE);
  if (!at) {
    DbgPrintf("ntEnlargeFtSeg: Error finding the partition by starting byte.\n");
    return ZK_BAD_VALUE;
  }
  W64(v, at + E_LENGTH, static_cast<u64>(newLength) * SECTOR_SIZE);
  g_cacheEdited = true;
  return ZK_OK;
}

// Inserts one plain entry into the caller's value and repairs all that the shift disturbs: the
// description's count, the disk size, the fault-tolerance offset and the member offsets. All
// refusals come before the first change, so on failure the value is untouched.
ZKSTATUS ntAddDiskInformation(const PART_INFO* pi, std::vector<u8>& value, u32* entry) {
  if (!pi || !pi->Disk) return ZK_BAD_PARAMETER;
  if (!DiskInfoCheck(value.data(), static_cast<u32>(value.size()))) return ZK_BAD_VALUE;
  u8* v = value.data();
  u32 desc = DescBySignature(v, pi->Disk->NtSignature);
  if (!desc) {
    DbgPrintf("ntAddDiskInformation: Error finding the disk by Signature.\n");
    return ZK_BAD_VALUE;
  }
  if (value.size() + DR_ENTRY_SIZE > DR_MAX_VALUE) return ZK_NO_MEMORY;
  u32 count = R16(v, desc);
  u64 start = static_cast<u64>(pi->StartSect) * SECTOR_SIZE;
  u32 at = desc + DESC_HEAD;
  // Goes past entries that start at or before the new one. With starts 63, 2000 and 5000, a new
  // start of 3000 lands in front of 5000; an equal start lands behind the existing entry.
  for (u32 i = 0; i < count && R64(v, at + E_START) <= start; ++i) at += DR_ENTRY_SIZE;
  u32 len = DiskInfoLength(v);
  // Whatever follows the value's own length is not part of it.
  value.resize(len);
  value.insert(value.begin() + at, DR_ENTRY_SIZE, 0);
  // The insert may have moved the bytes, so the pointer is taken again. desc is an offset in front
  // of the insertion and still holds.
  v = value.data();
  W16(v, desc, count + 1);
  W32(v, H_DISK_SIZE, R32(v, H_DISK_SIZE) + DR_ENTRY_SIZE);
  if (R32(v, H_FT_SIZE) != 0) {
    // Must be moved before ForEachMember runs, because that walk finds the components through this
    // field.
    W32(v, H_FT_OFF, R32(v, H_FT_OFF) + DR_ENTRY_SIZE);
    ForEachMember(v, [&](u32, u32, u32 mo) {
      // An entry that was exactly at the insertion point has moved too, hence "at or behind" and
      // not just "behind".
      if (R32(v, mo + 8) >= at) W32(v, mo + 8, R32(v, mo + 8) + DR_ENTRY_SIZE);
    });
  } else {
    W32(v, H_FT_OFF, R32(v, H_DISK_OFF) + R32(v, H_DISK_SIZE));
  }
  ntSetFtPartitionEntry(v + at, pi, pi->StartSect, pi->NumSects, 0xFFFF, FT_NOT_FT, 0, 0);
  W16(v, at + E_GROUP, 0xFFFF);  // not in a set
  if (entry) *entry = at;
  return ZK_OK;
}

// The reverse of ntAddDiskInformation. Members that point at the removed entry itself are not
// changed, so the caller has to point them elsewhere first, as ntReplaceFtSeg does.
ZKSTATUS ntDeletePartInformation(u32 entry, u32 signature, std::vector<u8>& value) {
  if (!DiskInfoCheck(value.data(), static_cast<u32>(value.size()))) return ZK_BAD_VALUE;
  u8* v = value.data();
  u32 desc = DescBySignature(v, signature);
  if (!desc) {
    DbgPrintf("ntDeletePartInformation: Error finding the disk by Signature.\n");
    return ZK_BAD_VALUE;
  }
  u32 count = R16(v, desc);
  // The entry must belong to this very description and start on an entry boundary. Testing the
  // lower end first keeps the unsigned subtraction from wrapping.
  if (entry < desc + DESC_HEAD || entry >= desc + DESC_HEAD + DR_ENTRY_SIZE * count ||
      (entry - desc - DESC_HEAD) % DR_ENTRY_SIZE != 0)
    return ZK_BAD_VALUE;
  value.resize(DiskInfoLength(v));
  value.erase(value.begin() + entry, value.begin() + entry + DR_ENTRY_SIZE);
  v = value.data();
  W16(v, desc, count - 1);
  W32(v, H_DISK_SIZE, R32(v, H_DISK_SIZE) - DR_ENTRY_SIZE);
  if (R32(v, H_FT_SIZE) != 0) {
    W32(v, H_FT_OFF, R32(v, H_FT_OFF) - DR_ENTRY_SIZE);
    ForEachMember(v, [&](u32, u32, u32 mo) {
      if (R32(v, mo + 8) > entry) W32(v, mo + 8, R32(v, mo + 8) - DR_ENTRY_SIZE);
    });
  } else {
    W32(v, H_FT_OFF, R32(v, H_DISK_OFF) + R32(v, H_DISK_SIZE));
  }
  return ZK_OK;
}

// Moves one volume set member to another partition: adds an entry for the new place, points the
// member at it, copies the set fields across and turns the old entry into a plain one or removes
// it. The result reaches the cache only when every step has worked.
ZKSTATUS ntReplaceFtSeg(PART_INFO* oldPi, PART_INFO* newPi, u32 newStart, u32 deleteOld) {
  if (!oldPi || !newPi || !oldPi->Disk || !newPi->Disk) return ZK_BAD_PARAMETER;
  std::vector<u8>* value = nullptr;
  ZKSTATUS rc = CheckedValue(&value);
  if (rc != ZK_OK) return rc;
  if (R32(value->data(), H_FT_SIZE) == 0) return ZK_UNKNOWN_FS;
  // The edits are made on a copy: a failure leaves the cache as it was.
  std::vector<u8> work = *value;
  u32 fresh = 0;
  rc = ntAddDiskInformation(newPi, work, &fresh);
  if (rc != ZK_OK) return rc;
  u8* v = work.data();
  // Looked up after the insert, which may have shifted the old entry. If both start at the same
  // sector of one disk, the old entry is still found, because the new one was put behind it.
  u32 old = EntryByStart(v, LocalIndexOf(oldPi->Disk),
                         static_cast<u64>(oldPi->StartSect) * SECTOR_SIZE);
  if (!old) {
    DbgPrintf("ntReplaceFtSeg: Error finding the partition by starting byte.\n");
    return ZK_BAD_VALUE;
  }
  u32 ftOff = R32(v, H_FT_OFF);
  u32 nComp = R16(v, ftOff);
  u32 q = ftOff + 4;
  u32 comp = 0;
  // Components vary in size, so the way to number SetNumber leads over all earlier ones.
  for (u32 c = 0; c < nComp && c < oldPi->SetNumber; ++c) q += COMP_HEAD + MEMBER_SIZE * R16(v, q);
  if (oldPi->SetNumber >= nComp || R16(v, q + 2) != FT_VOLUME_SET) return ZK_UNKNOWN_FS;
  comp = q;
  u32 m = R16(v, comp);
  for (u32 j = 0; j < m; ++j) {
    u32 mo = comp + COMP_HEAD + MEMBER_SIZE * j;
    if (R32(v, mo + 8) == old) {
      W32(v, mo + 8, fresh);
      // The member also names its disk by signature, which has to follow when the new partition is
      // on another disk.
      W32(v, mo + 4, newPi->Disk->NtSignature);
    }
  }
  u32 length = newPi->VolumeSects ? newPi->VolumeSects : newPi->NumSects;
  ntSetFtPartitionEntry(v + fresh, newPi, newStart, length, R16(v, old + E_LOGICAL),
                        FT_VOLUME_SET, R16(v, old + E_GROUP), R16(v, old + E_MEMBER));
  // Copied by hand because ntSetFtPartitionEntry leaves group and member alone for group 0. The
  // letter fields come from the old entry too, replacing what was taken from newPi.
  W16(v, fresh + E_GROUP, R16(v, old + E_GROUP));
  W16(v, fresh + E_MEMBER, R16(v, old + E_MEMBER));
  v[fresh + E_LETTER] = v[old + E_LETTER];
  v[fresh + E_ASSIGN] = v[old + E_ASSIGN];
  v[fresh + E_MODIFIED] = v[old + E_MODIFIED];
  W16(v, old + E_LOGICAL, 0xFFFF);
  v[old + E_ASSIGN] = 0;
  v[old + E_LETTER] = ' ';
  W32(v, old + E_TYPE, FT_NOT_FT);
  if (deleteOld) {
    // Comes last, as it shifts the entries behind the old one and makes the offsets in old and
    // fresh stale.
    rc = ntDeletePartInformation(old, oldPi->Disk->NtSignature, work);
    if (rc != ZK_OK) return rc;
  }
  *value = work;
  g_cacheEdited = true;
  return ZK_OK;
}

// Removes a volume set's component from the cache, edited in place. Later components move up by
// one, so the groups in their entries must follow. The removed set's own entries are not changed
// here.
ZKSTATUS ntDeleteFtComponent(const PART_INFO* pi) {
  if (!pi) return ZK_BAD_PARAMETER;
  std::vector<u8>* value = nullptr;
  ZKSTATUS rc = CheckedValue(&value);
  if (rc != ZK_OK) return rc;
  std::vector<u8>& work = *value;
  u8* v = work.data();
  if (R32(v, H_FT_SIZE) == 0) return ZK_UNKNOWN_FS;
  u32 ftOff = R32(v, H_FT_OFF);
  u32 nComp = R16(v, ftOff);
  u32 group = pi->SetNumber;
  if (group >= nComp) return ZK_UNKNOWN_FS;
  u32 q = ftOff + 4;
  for (u32 c = 0; c < group; ++c) q += COMP_HEAD + MEMBER_SIZE * R16(v, q);
  if (R16(v, q + 2) != FT_VOLUME_SET) return ZK_UNKNOWN_FS;
  u32 size = COMP_HEAD + MEMBER_SIZE * R16(v, q);
  // For the last component there is no later group to renumber.
  if (group + 1 < nComp) {
    ForEachDisk(v, [&](u32, u32, u32, u32 first, u32 count) {
      for (u32 i = 0; i < count; ++i) {
        u32 e = first + DR_ENTRY_SIZE * i;
        u32 g = R16(v, e + E_GROUP);
        // With sets 0, 1 and 2 and set 1 removed, entries of group 2 become group 1. Plain entries
        // and the mark 0xFFFF are left out.
        if (R32(v, e + E_TYPE) != FT_NOT_FT && g != 0xFFFF && g > group) W16(v, e + E_GROUP, g - 1);
      }
      return true;
    });
  }
  work.resize(DiskInfoLength(v));
  work.erase(work.begin() + q, work.begin() + q + size);
  v = work.data();
  // The header and the component count lie in front of the erased bytes, so their offsets still
  // hold.
  W32(v, H_FT_SIZE, R32(v, H_FT_SIZE) - size);
  W16(v, ftOff, nComp - 1);
  // With the last component gone its 4-byte head goes as well, since a size of 0 is what marks a
  // value without sets. Start value 4 is a disabled driver in Windows. If that write fails its
  // error is returned, but the cache edit stands.
  if (nComp - 1 == 0) {
    W32(v, H_FT_SIZE, 0);
    work.resize(DiskInfoLength(v));
    rc = ntSetFtDiskStart(4);
  }
  g_cacheEdited = true;
  return rc;
}

// Sets the start type in the FTDISK service key at once, unlike the edits above, which wait in the
// cache. The key is only opened, never created, so a system without this service gets the
// converted error.
ZKSTATUS ntSetFtDiskStart(u32 value) {
  DbgPrintf("\nntSetFtDiskStart ...");
  HKEY key = nullptr;
  LSTATUS e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CURRENTCONTROLSET\\SERVICES\\FTDISK", 0,
                            KEY_SET_VALUE, &key);
  if (e != ERROR_SUCCESS) return RegError(e);
  DWORD v = value;
  e = RegSetValueExA(key, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(key);
  if (e != ERROR_SUCCESS) {
    DbgPrintf("\nntSetFtDiskStart error %lu writing HKLM\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\FTDISK.\n", e);
    return RegError(e);
  }
  return ZK_OK;
}

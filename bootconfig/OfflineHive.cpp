/*
 * Reads and edits a Windows registry hive file directly, without the registry API. One hive at a
 * time is held in g_hive: ntregOpenKey checks the base block and the chain of bins, and the other
 * ntreg calls work on it until ntregCloseKey. Handles index a fixed array of nodes; a node stands
 * either on a key, for listing subkeys, or on a value found by name or pattern, for reading and
 * setting it. Cells are reached through ReadCell, which checks their bounds, and new data gets its
 * room from ntregFindFree. The UTF-8 and UTF-16 helpers at the end need no open hive.
 */
#include "bootconfig/OfflineHive.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/fileaccess/FileAccess.h"

namespace {

// Offsets in the 512 bytes of the base block that are kept in memory.
constexpr u32 BASE_ROOT = 36;
constexpr u32 BASE_BIN_DATA = 40;
constexpr u32 BASE_NAME = 48;
constexpr u32 BASE_NAME_BYTES = 64;
// The last word of those 512 bytes; HiveChecksum covers the 127 words before it.
constexpr u32 BASE_CHECKSUM = 508;
// The first cell of a bin starts after this many bytes.
constexpr u32 BIN_HEADER = 32;

// Key cell fields (offsets in the cell data).
constexpr u32 NK_SUBKEYS = 20;
constexpr u32 NK_SUBKEY_LIST = 28;
constexpr u32 NK_VALUES = 36;
constexpr u32 NK_VALUE_LIST = 40;
constexpr u32 NK_CLASS = 48;
constexpr u32 NK_NAME_LEN = 72;
constexpr u32 NK_CLASS_LEN = 74;
constexpr u32 NK_NAME = 76;
// Value cell fields.
constexpr u32 VK_NAME_LEN = 2;
constexpr u32 VK_DATA_LEN = 4;
constexpr u32 VK_DATA = 8;
constexpr u32 VK_TYPE = 12;
constexpr u32 VK_NAME = 20;
// Set in the length field when the data, at most 4 bytes, sits in the VK_DATA field itself instead
// of in a cell of its own.
constexpr u32 VK_INLINE = 0x80000000;

// NODE_FREE has to be 0, because ntregOpenKey clears the node array with memset to make the nodes
// free.
constexpr u32 NODE_FREE = 0, NODE_KEY = 1, NODE_VALUE = 2;

u32 R16(const u8* p, u32 at) { return p[at] | (p[at + 1] << 8); }
u32 R32(const u8* p, u32 at) {
  return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<u32>(p[at + 3]) << 24);
}
void W32(u8* p, u32 at, u32 v) {
  p[at] = static_cast<u8>(v);
  p[at + 1] = static_cast<u8>(v >> 8);
  p[at + 2] = static_cast<u8>(v >> 16);
  p[at + 3] = static_cast<u8>(v >> 24);
}
// Folds ASCII letters and nothing else; other characters in names must match exactly.
char Up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// One handle. list holds the subkey list while the state is NODE_KEY and the array of value
// offsets while it is NODE_VALUE. value also serves as scratch space for subkey cells, so that key
// and list survive a search.
struct Node {
  u32 state;
  u8 key[HIVE_CELL_BUFFER];     // the cells as read, size field first
  u8 list[HIVE_CELL_BUFFER];
  u8 value[HIVE_CELL_BUFFER];
  u32 keyLength;
  u32 keyOffset;
  u32 listCount;                // subkeys, or values after a value open
  u32 listOffset;
  // Index of the list entry to be read next, not of the one currently open.
  u32 position;
  u32 listSignature;
  char pattern[HIVE_MAX_PATTERN + 1];
  bool byPattern;
  // The open value.
  u32 valueOffset;
  char valueName[HIVE_CELL_BUFFER];
  u32 valueNameLength;
  u32 valueType;
  u32 dataLength;
  u64 dataLocation;             // file offset
};

// Offsets stored in the hive count from the first bin, so HIVE_BASE_SIZE is added for a file
// position.
struct OpenHive {
  FILE_BASE* file = nullptr;
  bool write = false;
  u32 binData = 0;
  u32 root = 0;
  u32 nodeCount = 0;
  Node* nodes = nullptr;
  // Kept after the open because ntregFindFree changes the bin data size in it and writes it back
  // with a new checksum.
  u8 base[512] = {};
  std::vector<u32> bins;        // cell offset of each bin, in file order
};
OpenHive g_hive;

// Key data, list entries and names read from a cell.
const u8* Data(const u8* cell) { return cell + 4; }

ZKSTATUS ReadAt(u64 at, void* buffer, u32 count) {
  ZKSTATUS rc = zkFileSeek(g_hive.file, static_cast<u32>(at), static_cast<s32>(at >> 32),
                           FILE_SEEK_BEGIN);
  if (rc != ZK_OK) return rc;
  u32 got = 0;
  rc = zkFileRead(g_hive.file, buffer, count, &got);
  // A read past the end of the file is reported as a damaged hive, not as a file error.
  if (rc == ZK_FILE_SHORT_READ || (rc == ZK_OK && got != count)) return ZK_BAD_VALUE;
  return rc;
}

ZKSTATUS WriteAt(u64 at, const void* buffer, u32 count) {
  // Stops a hive opened for reading from being changed, whichever function asks.
  if (!g_hive.write) return ZK_ACCESS;
  ZKSTATUS rc = zkFileSeek(g_hive.file, static_cast<u32>(at), static_cast<s32>(at >> 32),
                           FILE_SEEK_BEGIN);
  if (rc != ZK_OK) return rc;
  u32 done = 0;
  rc = zkFileWrite(g_hive.file, buffer, count, &done);
  if (rc == ZK_OK && done != count) rc = ZK_FILE_SHORT_WRITE;
  return rc;
}

// The bin holding cell offset `offset`: its start and end, false when none does.
bool BinOf(u32 offset, u32* start, u32* end) {
  // upper_bound finds the first bin beyond the offset, and the bin before it is the candidate.
  // With bins at 0, 4096 and 12288, offset 5000 gives 4096 to 12288. An offset beyond the last
  // bin's end still gets that bin, so ReadCell compares it with end.
  auto it = std::upper_bound(g_hive.bins.begin(), g_hive.bins.end(), offset);
  if (it == g_hive.bins.begin()) return false;
  *end = it == g_hive.bins.end() ? g_hive.binData : *it;
  *start = *(it - 1);
  return true;
}

// Reads the cell at `offset` into buffer (at most HIVE_CELL_BUFFER bytes). The cell
// must lie whole inside one bin, be in use and hold at least minData bytes after its
// size field. *length: the cell length from the size field.
ZKSTATUS ReadCell(u32 offset, u8* buffer, u32 minData, u32* length) {
  u32 start = 0, end = 0;
  if (!BinOf(offset, &start, &end) || offset < start + BIN_HEADER || offset >= end ||
      end - offset < 4) {
    DbgPrintf("ntregReadCell: cell offset 0x%X outside the bins\n", offset);
    return ZK_BAD_VALUE;
  }
  u8 size[4];
  ZKSTATUS rc = ReadAt(u64(offset) + HIVE_BASE_SIZE, size, 4);
  if (rc != ZK_OK) return rc;
  s32 raw = static_cast<s32>(R32(size, 0));
  // A cell in use stores its length as a negative number: -96 means 96 bytes. A free cell gets
  // length 0 here and fails the next test. Negating in 64 bits keeps the smallest s32 from
  // overflowing.
  u64 len = raw < 0 ? u64(-static_cast<s64>(raw)) : 0;
  if (len < 4 + u64(minData) || len > end - offset) {
    DbgPrintf("ntregReadCell: bad cell at 0x%X (size %d)\n", offset, raw);
    return ZK_BAD_VALUE;
  }
  // A cell larger than the buffer is cut short while *length still gives its full size, so callers
  // must check their fields against both.
  u32 bytes = static_cast<u32>(std::min<u64>(len, HIVE_CELL_BUFFER));
  DbgPrintf("ulOffset=%d\n", offset);
  rc = ReadAt(u64(offset) + HIVE_BASE_SIZE, buffer, bytes);
  if (rc != ZK_OK) return rc;
  DbgPrintf("ulBytesRead = %d\n", bytes);
  *length = static_cast<u32>(len);
  return ZK_OK;
}

// A key cell whose name lies inside the cell and the buffer.
ZKSTATUS ReadKeyCell(u32 offset, u8* buffer, u32* length, const char* message) {
  ZKSTATUS rc = ReadCell(offset, buffer, NK_NAME, length);
  if (rc != ZK_OK) return rc;
  const u8* d = Data(buffer);
  u32 nameLen = R16(d, NK_NAME_LEN);
  // The name is tested against the cell and also against the buffer, as ReadCell may have copied
  // just the front of the cell.
  if (d[0] != 'n' || d[1] != 'k' || NK_NAME + nameLen > *length - 4 ||
      NK_NAME + nameLen > HIVE_CELL_BUFFER - 4) {
    DbgPrintf("%s", message);
    return ZK_BAD_VALUE;
  }
  return ZK_OK;
}

// Computes the hash a subkey list stores beside an entry. An "lf" list has the first four letters
// in upper case, so "ab" gives 0x4241; an "lh" list has a running hash over the whole name, so
// "ab" gives 65 * 37 + 66 = 2471.
u32 HashName(u32 signature, const char* name, u32 len) {
  if (signature == ('l' | ('f' << 8))) {
    u32 h = 0;
    for (u32 i = 0; i < 4 && i < len; ++i) h |= static_cast<u32>(static_cast<u8>(Up(name[i]))) << (8 * i);
    return h;
  }
  u32 h = 0;
  for (u32 i = 0; i < len; ++i) h = h * 37 + static_cast<u8>(Up(name[i]));
  return h;
}

// An "lf" entry holds plain letters in whatever case they were stored, so they are folded before
// comparing with HashName. An "lh" hash can't be folded and is returned as it is.
u32 UpperHash(u32 signature, u32 stored) {
  if (signature != ('l' | ('f' << 8))) return stored;
  u32 h = 0;
  for (u32 i = 0; i < 4; ++i) h |= static_cast<u32>(static_cast<u8>(Up(static_cast<char>(stored >> (8 * i))))) << (8 * i);
  return h;
}

// Loads the subkey list of the node's key (count and offset from the key cell).
ZKSTATUS UpdateIndexInfo(Node& n, const char* message) {
  const u8* k = Data(n.key);
  n.listCount = R32(k, NK_SUBKEYS);
  n.listOffset = R32(k, NK_SUBKEY_LIST);
  n.position = 0;
  n.listSignature = 0;
  if (n.listCount == 0) return ZK_OK;
  u32 len = 0;
  ZKSTATUS rc = ReadCell(n.listOffset, n.list, 4, &len);
  if (rc != ZK_OK) return rc;
  const u8* l = Data(n.list);
  u32 sig = R16(l, 0);
  // Four bytes of signature and count, then eight bytes for an entry: cell offset and hash.
  u64 need = 4 + u64(n.listCount) * 8;
  if ((sig != ('l' | ('f' << 8)) && sig != ('l' | ('h' << 8))) || R16(l, 2) != n.listCount ||
      need > len - 4) {
    DbgPrintf("%s", message);
    return ZK_BAD_VALUE;
  }
  // The list is sound but larger than the node's buffer, which gets a different status from a
  // damaged one.
  if (need > HIVE_CELL_BUFFER - 4) return ZK_OUT_OF_RANGE;
  n.listSignature = sig;
  return ZK_OK;
}

// Returns the node just when it is in the state asked for, so a key handle can't be used in a
// value call or the reverse.
Node* NodeIn(u32 handle, u32 state) {
  if (!g_hive.file || handle >= g_hive.nodeCount) return nullptr;
  Node* n = &g_hive.nodes[handle];
  return n->state == state ? n : nullptr;
}

bool NameMatches(const char* pattern, const char* name, u32 len) {
  // A value without a name is matched by an empty pattern, by "." or by a pattern that starts with
  // '*'.
  if (len == 0) return pattern[0] == 0 || std::strcmp(pattern, ".") == 0 || pattern[0] == '*';
  u32 i = 0;
  for (const char* p = pattern; *p; ++p) {
    // The first '*' accepts the rest of the name, and pattern text after it is ignored: "Dev*x"
    // matches "Device".
    if (*p == '*') return true;
    if (i == len) return false;
    if (*p != '?' && Up(*p) != Up(name[i])) return false;
    ++i;
  }
  return i == len;
}

bool NameEquals(const char* want, const char* name, u32 len) {
  // "." asks for the value without a name.
  if (std::strcmp(want, ".") == 0) return len == 0;
  if (std::strlen(want) != len) return false;
  for (u32 i = 0; i < len; ++i)
    if (Up(want[i]) != Up(name[i])) return false;
  return true;
}

// Reads the bin at index i whole.
ZKSTATUS ReadBin(size_t i, std::vector<u8>& bin, const char* message) {
  u32 start = g_hive.bins[i];
  u32 end = i + 1 < g_hive.bins.size() ? g_hive.bins[i + 1] : g_hive.binData;
  try {
    bin.assign(end - start, 0);
  } catch (const std::bad_alloc&) {
    return ZK_NO_MEMORY;
  }
  ZKSTATUS rc = ReadAt(u64(start) + HIVE_BASE_SIZE, bin.data(), end - start);
  if (rc != ZK_OK) return rc;
  // The size in the header must still agree with the bin limits collected by LoadBins, since the
  // cell walks rely on bin.size().
  if (std::memcmp(bin.data(), "hbin", 4) != 0 || R32(bin.data(), 8) != end - start) {
    DbgPrintf("%s", message);
    return ZK_BAD_VALUE;
  }
  return ZK_OK;
}

// Every cell of a bin read whole: lengths non-zero multiples of 8 inside the bin.
bool BinCellsSound(const std::vector<u8>& bin) {
  u32 at = BIN_HEADER;
  while (at < bin.size()) {
    if (bin.size() - at < 4) return false;
    s32 raw = static_cast<s32>(R32(bin.data(), at));
    u64 len = raw < 0 ? u64(-static_cast<s64>(raw)) : u64(raw);
    if (len == 0 || len % 8 != 0 || len > bin.size() - at) return false;
    at += static_cast<u32>(len);
  }
  return true;
}

// The close's status: for a hive written to, it is where the file reaches the medium.
ZKSTATUS FreeAll() {
  delete[] g_hive.nodes;
  g_hive.nodes = nullptr;
  g_hive.nodeCount = 0;
  const ZKSTATUS closed = g_hive.file ? zkFileClose(g_hive.file, 0, nullptr) : ZK_OK;
  g_hive.file = nullptr;
  g_hive.bins.clear();
  g_hive.write = false;
  return closed;
}

// The bins back to back from 0 to the bin data size, inside the file.
ZKSTATUS LoadBins(u64 fileSize) {
  if (g_hive.binData == 0 || g_hive.binData % HIVE_BIN_SIZE != 0 ||
      u64(g_hive.binData) + HIVE_BASE_SIZE > fileSize) {
    DbgPrintf("ntregOpenKey: bad bin data size %lu\n", g_hive.binData);
    return ZK_BAD_VALUE;
  }
  u32 at = 0;
  while (at < g_hive.binData) {
    u8 h[BIN_HEADER];
    ZKSTATUS rc = ReadAt(u64(at) + HIVE_BASE_SIZE, h, BIN_HEADER);
    if (rc != ZK_OK) return rc;
    u32 size = R32(h, 8);
    // A bin must state its own offset. Refusing size 0 guarantees that the loop advances, and
    // refusing a size beyond the rest makes it end exactly at binData.
    if (std::memcmp(h, "hbin", 4) != 0 || R32(h, 4) != at || size == 0 ||
        size % HIVE_BIN_SIZE != 0 || size > g_hive.binData - at) {
      DbgPrintf("ntregOpenKey: bad hbin at 0x%X\n", at);
      return ZK_BAD_VALUE;
    }
    try {
      g_hive.bins.push_back(at);
    } catch (const std::bad_alloc&) {
      return ZK_NO_MEMORY;
    }
    at += size;
  }
  return ZK_OK;
}

}  // namespace

// XOR of the 127 words before the checksum field. The results 0 and 0xFFFFFFFF are never returned;
// they become 1 and 0xFFFFFFFE.
u32 HiveChecksum(const u8* base) {
  u32 x = 0;
  for (u32 i = 0; i < 127; ++i) x ^= R32(base, i * 4);
  if (x == 0xFFFFFFFF) return 0xFFFFFFFE;
  if (x == 0) return 1;
  return x;
}

bool ntregIsOpen() { return g_hive.file != nullptr; }

ZKSTATUS ntregOpenKey(PART_INFO* pi, const char* path, u32 handles, u32 write, char* fileName,
                      u32 fileNameSize) {
  // There is a single g_hive, so a second open is refused until ntregCloseKey.
  if (g_hive.file) return ZK_FILE_OPEN_FAILED;
  if (!path) return ZK_BAD_PARAMETER;
  FILE_BASE* f = nullptr;
  ZKSTATUS rc = zkFileOpen(&f, path, write ? FILE_OPEN_READWRITE : FILE_OPEN_READ, pi, nullptr, 0);
  if (rc != ZK_OK) return rc;
  // Set before the first check, because ReadAt uses g_hive.file and FreeAll closes it on failure.
  g_hive.file = f;
  g_hive.write = write != 0;
  g_hive.nodes = new (std::nothrow) Node[handles ? handles : 1];
  if (!g_hive.nodes) {
    (void)FreeAll();  // already failing: nothing was written
    return ZK_NO_MEMORY;
  }
  std::memset(static_cast<void*>(g_hive.nodes), 0, sizeof(Node) * (handles ? handles : 1));
  // With handles 0 one node is allocated but none is counted, so ntregOpenNode then returns
  // ZK_BAD_HANDLE.
  g_hive.nodeCount = handles;
  u64 fileSize = 0;
  rc = zkFileGetSize(f, &fileSize);
  if (rc == ZK_OK && fileSize < HIVE_BASE_SIZE) rc = ZK_BAD_VALUE;
  if (rc == ZK_OK) rc = ReadAt(0, g_hive.base, sizeof g_hive.base);
  if (rc == ZK_OK && std::memcmp(g_hive.base, "regf", 4) != 0) {
    DbgPrintf("ntregOpenKey: bad regf header\n");
    rc = ZK_BAD_VALUE;
  }
  if (rc == ZK_OK) {
    g_hive.binData = R32(g_hive.base, BASE_BIN_DATA);
    g_hive.root = R32(g_hive.base, BASE_ROOT);
    rc = LoadBins(fileSize);
  }
  if (rc != ZK_OK) {
    (void)FreeAll();  // already failing: nothing was written
    return rc;
  }
  // The name stored in the base block has up to 32 UTF-16 units and ends early at a zero. If it
  // can't be converted or doesn't fit, the caller gets an empty string and the open still
  // succeeds.
  if (fileName && fileNameSize) {
    u16 name[BASE_NAME_BYTES / 2 + 1] = {};
    u32 count = 0;
    while (count < BASE_NAME_BYTES / 2 && R16(g_hive.base, BASE_NAME + 2 * count) != 0) {
      name[count] = static_cast<u16>(R16(g_hive.base, BASE_NAME + 2 * count));
      ++count;
    }
    if (!HiveUtf16ToUtf8(name, count, fileName, fileNameSize)) fileName[0] = 0;
  }
  return ZK_OK;
}

// Ends the use of the handles too, since their nodes are freed. The status matters after writes: a
// failed close can mean that changes did not reach the disk.
ZKSTATUS ntregCloseKey() {
  if (!g_hive.file) return ZK_NOT_OPEN;
  return FreeAll();
}

// Walks the path from the root key, one component at a time, and leaves the last key and its
// subkey list in a free node. Leading, doubled and trailing slashes are skipped, and an empty path
// opens the root.
ZKSTATUS ntregOpenNode(const char* path, u32* handle) {
  if (!g_hive.file) return ZK_NOT_OPEN;
  if (!path || !handle) return ZK_BAD_PARAMETER;
  *handle = HIVE_NO_NODE;
  u32 h = 0;
  while (h < g_hive.nodeCount && g_hive.nodes[h].state != NODE_FREE) ++h;
  if (h == g_hive.nodeCount) return ZK_BAD_HANDLE;
  // The node is filled while still marked free and claimed at the very end, so the error returns
  // on the way need no cleanup.
  Node& n = g_hive.nodes[h];
  u32 len = 0;
  ZKSTATUS rc = ReadKeyCell(g_hive.root, n.key, &len, "ntregOpenNode: bad node header information\n");
  if (rc != ZK_OK) return rc;
  u32 offset = g_hive.root;

  const char* p = path;
  while (*p) {
    if (*p == '/') {
      ++p;
      continue;
    }
    const char* slash = std::strchr(p, '/');
    u32 compLen = static_cast<u32>(slash ? slash - p : std::strlen(p));
    const u8* k = Data(n.key);
    if (R32(k, NK_SUBKEYS) == 0) return ZK_STATUS_747;
    rc = UpdateIndexInfo(n, "ntregOpenNode: bad lf/lh header\n");
    if (rc != ZK_OK) return rc;
    // The hash depends on the kind of list, so it can be computed only after UpdateIndexInfo has
    // loaded the signature.
    u32 want = HashName(n.listSignature, p, compLen);
    bool found = false;
    for (u32 i = 0; i < n.listCount && !found; ++i) {
      const u8* e = Data(n.list) + 4 + 8 * i;
      // The hash saves reading most cells that can't match; different names can share one, so the
      // full name is compared below.
      if (UpperHash(n.listSignature, R32(e, 4)) != want) continue;
      u32 sub = R32(e, 0);
      u32 subLen = 0;
      // Read into value, not key: the loop still needs the parent's list if this candidate turns
      // out to be another name.
      rc = ReadKeyCell(sub, n.value, &subLen, "ntregOpenNode: bad nk header\n");
      if (rc != ZK_OK) return rc;
      const u8* s = Data(n.value);
      u32 nameLen = R16(s, NK_NAME_LEN);
      if (nameLen != compLen) continue;
      bool equal = true;
      for (u32 c = 0; c < compLen && equal; ++c)
        equal = Up(static_cast<char>(s[NK_NAME + c])) == Up(p[c]);
      if (!equal) continue;
      // The match becomes the parent for the next component.
      std::memcpy(n.key, n.value, HIVE_CELL_BUFFER);
      len = subLen;
      offset = sub;
      found = true;
    }
    if (!found) return ZK_STATUS_747;
    p += compLen;
  }
  n.keyLength = len;
  n.keyOffset = offset;
  // The list in the node still belongs to the parent; ntregNextSubkey needs that of the key just
  // found.
  rc = UpdateIndexInfo(n, "ntregUpdateIndexInfo: bad lf/lh header\n");
  if (rc != ZK_OK) return rc;
  n.state = NODE_KEY;
  *handle = h;
  return ZK_OK;
}

// Returns the subkey at position and steps on; ZK_STATUS_747 marks the end of the list. nameLength
// is set even when the name doesn't fit, which tells the caller the size needed without the
// terminator.
ZKSTATUS ntregNextSubkey(u32 handle, char* name, u32 size, u32* nameLength) {
  if (!g_hive.file) return ZK_NOT_OPEN;
  Node* n = NodeIn(handle, NODE_KEY);
  if (!n) return ZK_NOT_OPEN;
  if (n->position >= n->listCount) return ZK_STATUS_747;
  u32 sub = R32(Data(n->list), 4 + 8 * n->position);
  u32 len = 0;
  ZKSTATUS rc = ReadKeyCell(sub, n->value, &len, "ntregNextSubkey: bad nk header\n");
  if (rc != ZK_OK) return rc;
  const u8* s = Data(n->value);
  u32 nameLen = R16(s, NK_NAME_LEN);
  ++n->position;   // a name too long for the buffer is passed, not met again
  if (nameLength) *nameLength = nameLen;
  if (!name || nameLen + 1 > size) return ZK_OUT_OF_RANGE;
  std::memcpy(name, s + NK_NAME, nameLen);
  name[nameLen] = 0;
  return ZK_OK;
}

// Splits at the last slash: "Select/Current" looks for value "Current" in key "Select", and text
// without a slash is looked up in the root key. The slot is handed out with the first match
// already open.
ZKSTATUS ntregOpenK(const char* pathAndPattern, u32 patternFlag, u32* slot) {
  if (slot) *slot = HIVE_NO_NODE;
  if (!g_hive.file) return ZK_NOT_OPEN;
  if (!pathAndPattern || !slot) return ZK_BAD_PARAMETER;
  const char* last = std::strrchr(pathAndPattern, '/');
  char keyPath[HIVE_MAX_KEY_PATH + 1] = {};
  const char* pattern = pathAndPattern;
  if (last) {
    size_t n = std::min<size_t>(static_cast<size_t>(last - pathAndPattern), HIVE_MAX_KEY_PATH);
    std::memcpy(keyPath, pathAndPattern, n);
    pattern = last + 1;
  }
  u32 h = HIVE_NO_NODE;
  ZKSTATUS rc = ntregOpenNode(keyPath, &h);
  if (rc != ZK_OK) return rc;
  Node& n = g_hive.nodes[h];
  // ntregOpenNode has claimed the node, so later failures must give it back or the handle is lost
  // until the hive is closed.
  auto fail = [&](ZKSTATUS code) {
    n.state = NODE_FREE;
    return code;
  };
  const u8* k = Data(n.key);
  u32 count = R32(k, NK_VALUES);
  // A negative offset, such as 0xFFFFFFFF, means that there is no value list.
  s32 listOffset = static_cast<s32>(R32(k, NK_VALUE_LIST));
  if (count == 0 || listOffset < 0) return fail(ZK_STATUS_747);
  u32 len = 0;
  rc = ReadCell(static_cast<u32>(listOffset), n.list, 0, &len);
  if (rc != ZK_OK) {
    DbgPrintf("ntRegOpenK: (1) Error %lu reading registry field in key %s.\n", static_cast<u32>(rc), keyPath);
    return fail(rc);
  }
  if (u64(count) * 4 > len - 4) {
    DbgPrintf("ntregOpenK: bad key table\n");
    return fail(ZK_BAD_VALUE);
  }
  if (u64(count) * 4 > HIVE_CELL_BUFFER - 4) return fail(ZK_OUT_OF_RANGE);
  // From here the node's list holds value offsets of 4 bytes instead of subkey entries of 8.
  n.listCount = count;
  n.listOffset = static_cast<u32>(listOffset);
  n.position = 0;
  if (patternFlag) {
    if (std::strlen(pattern) > HIVE_MAX_PATTERN) {
      DbgPrintf("ntregOpenK: group pattern too long\n");
      return fail(ZK_PATTERN_TOO_LONG);
    }
    std::strcpy(n.pattern, pattern);
    n.byPattern = true;
  } else {
    // An exact name longer than a pattern may be is held the same way.
    if (std::strlen(pattern) > HIVE_MAX_PATTERN) return fail(ZK_STATUS_747);
    std::strcpy(n.pattern, pattern);
    n.byPattern = false;
  }
  // ntregOpenNextKey accepts nothing but NODE_VALUE, so the state is set before the call.
  n.state = NODE_VALUE;
  rc = ntregOpenNextKey(h);
  if (rc != ZK_OK) {
    n.state = NODE_FREE;
    return rc;
  }
  *slot = h;
  return ZK_OK;
}

ZKSTATUS ntregOpenValues(const char* pathAndPattern, u32* slot) {
  return ntregOpenK(pathAndPattern, 1, slot);
}

// Moves on to the next value whose name fits and records its type, length and file position. When
// the list is used up or a cell is bad, the node is freed: the handle is then invalid and needs no
// ntregCloseNode.
ZKSTATUS ntregOpenNextKey(u32 handle) {
  if (!g_hive.file) return ZK_NOT_OPEN;
  Node* n = NodeIn(handle, NODE_VALUE);
  if (!n) return ZK_NOT_OPEN;
  while (n->position < n->listCount) {
    u32 voff = R32(Data(n->list), 4 * n->position);
    // Advanced before the read, so the next call starts after the value that this one opens.
    ++n->position;
    u32 len = 0;
    ZKSTATUS rc = ReadCell(voff, n->value, VK_NAME, &len);
    if (rc != ZK_OK) {
      DbgPrintf("ntregOpenNextKey: error %lu reading registry field.\n", static_cast<u32>(rc));
      n->state = NODE_FREE;
      return rc;
    }
    const u8* v = Data(n->value);
    u32 nameLen = R16(v, VK_NAME_LEN);
    if (v[0] != 'v' || v[1] != 'k' || VK_NAME + nameLen > len - 4 ||
        VK_NAME + nameLen > HIVE_CELL_BUFFER - 4) {
      DbgPrintf(n->byPattern ? "ntregOpenNextKey: bad vk header\n" : "ntregOpenK: bad vk header\n");
      n->state = NODE_FREE;
      return ZK_BAD_VALUE;
    }
    const char* name = reinterpret_cast<const char*>(v + VK_NAME);
    bool match = n->byPattern ? NameMatches(n->pattern, name, nameLen)
                              : NameEquals(n->pattern, name, nameLen);
    if (!match) continue;
    u32 raw = R32(v, VK_DATA_LEN);
    u32 dataLen = raw & ~VK_INLINE;
    u64 location = 0;
    if (raw & VK_INLINE) {
      if (dataLen > 4) {
        DbgPrintf("ntregOpenNextKey: inline data of %lu bytes\n", dataLen);
        n->state = NODE_FREE;
        return ZK_BAD_VALUE;
      }
      // Inline data lies in the value cell itself: 4 bytes of size field plus VK_DATA, which is 8,
      // make 12.
      location = u64(voff) + 12 + HIVE_BASE_SIZE;
    } else if (dataLen > 0) {
      u32 dataOff = R32(v, VK_DATA);
      u8 cell[HIVE_CELL_BUFFER];
      u32 cellLen = 0;
      // The contents are dropped; the read proves that the data cell is in use and holds dataLen
      // bytes, so ntregReadValue can go straight to the location.
      rc = ReadCell(dataOff, cell, dataLen, &cellLen);
      if (rc != ZK_OK) {
        n->state = NODE_FREE;
        return rc;
      }
      location = u64(dataOff) + 4 + HIVE_BASE_SIZE;
    }
    n->valueOffset = voff;
    std::memcpy(n->valueName, name, nameLen);
    n->valueName[nameLen] = 0;
    n->valueNameLength = nameLen;
    n->valueType = R32(v, VK_TYPE);
    n->dataLength = dataLen;
    n->dataLocation = location;
    return ZK_OK;
  }
  n->state = NODE_FREE;
  return ZK_STATUS_747;
}

// Searches again from the first entry, and works while a value is still open; a handle that has
// run off the end of its list is already free.
ZKSTATUS ntregRewindValues(u32 handle) {
  if (!g_hive.file) return ZK_NOT_OPEN;
  Node* n = NodeIn(handle, NODE_VALUE);
  if (!n) return ZK_NOT_OPEN;
  n->position = 0;
  return ntregOpenNextKey(handle);
}

// 0 stands for an empty value as well as for a handle without an open value.
u32 ntregGetValueLength(u32 handle) {
  Node* n = NodeIn(handle, NODE_VALUE);
  return n ? n->dataLength : 0;
}

u32 ntregGetValueType(u32 handle) {
  Node* n = NodeIn(handle, NODE_VALUE);
  return n ? n->valueType : 0;
}

ZKSTATUS ntregReadValue(u32 handle, void* buffer, u32 bufferSize) {
  if (!g_hive.file) return ZK_NOT_OPEN;
  Node* n = NodeIn(handle, NODE_VALUE);
  if (!n) return ZK_NOT_OPEN;
  // An empty value succeeds without touching the buffer, which may then be null.
  if (n->dataLength == 0) return ZK_OK;
  if (!buffer || bufferSize < n->dataLength) return ZK_OUT_OF_RANGE;
  return ReadAt(n->dataLocation, buffer, n->dataLength);
}

// Replaces the data of the open value and keeps its type. Equal length is overwritten in place;
// otherwise the data goes inline, into the old cell if it is large enough, or into a free one, and
// the value cell is then pointed at it.
ZKSTATUS ntregSetValue(u32 handle, const void* data, u32 length) {
  if (!g_hive.file) return ZK_NOT_OPEN;
  Node* n = NodeIn(handle, NODE_VALUE);
  if (!n) return ZK_NOT_OPEN;
  if (!data && length) return ZK_BAD_PARAMETER;
  if (!g_hive.write) return ZK_ACCESS;
  // Keeps the rounded cell length within s32, as it has to be stored negated.
  if (length > 0x7FFFFFF0) return ZK_BAD_VALUE;
  if (length == n->dataLength) return length ? WriteAt(n->dataLocation, data, length) : ZK_OK;

  // Adds the size field and rounds up to a multiple of 8: 10 bytes of data need a cell of 16.
  const u32 cellLen = (length + 4 + 7) & ~7u;
  u8 vk[24];   // size field and the first 20 bytes of the value cell
  u64 vkAt = u64(n->valueOffset) + HIVE_BASE_SIZE;
  // Read from the file again, because an earlier ntregSetValue changes the cell there and not the
  // copy in the node.
  ZKSTATUS rc = ReadAt(vkAt, vk, sizeof vk);
  if (rc != ZK_OK) return rc;
  u32 oldRaw = R32(vk, 4 + VK_DATA_LEN);
  bool oldInline = (oldRaw & VK_INLINE) != 0;
  u32 oldLen = oldRaw & ~VK_INLINE;
  bool oldCell = !oldInline && oldLen > 0;
  u32 oldOff = R32(vk, 4 + VK_DATA);
  u32 oldCellLen = 0;
  if (oldCell) {
    u8 cell[HIVE_CELL_BUFFER];
    rc = ReadCell(oldOff, cell, oldLen, &oldCellLen);
    if (rc != ZK_OK) return rc;
    if (oldCellLen % 8 != 0) return ZK_BAD_VALUE;
  }

  u32 newRaw = length;
  u32 newOff = oldOff;
  bool oldStillUsed = false;
  u64 newLocation = 0;
  if (length <= 4) {
    u8 field[4] = {};
    if (length) std::memcpy(field, data, length);
    // Up to 4 bytes go into the offset field, padded with zeros; a length of 0 is stored this way
    // too.
    newRaw = length | VK_INLINE;
    newOff = R32(field, 0);
    newLocation = vkAt + 12;
  } else {
    u32 at = 0, room = 0;
    if (!oldCell || oldCellLen < cellLen) {
      rc = ntregFindFree(cellLen, &at, &room);
      if (rc != ZK_OK) return rc;
    } else {
      at = oldOff;
      room = oldCellLen;
      oldStillUsed = true;
    }
    std::vector<u8> cell;
    try {
      // Four extra bytes make room for the size field of the part left over, so both cells are
      // written in one go.
      cell.assign(cellLen + (room > cellLen ? 4 : 0), 0);
    } catch (const std::bad_alloc&) {
      return ZK_NO_MEMORY;
    }
    W32(cell.data(), 0, static_cast<u32>(-static_cast<s32>(cellLen)));
    std::memcpy(cell.data() + 4, data, length);
    // The remainder becomes a free cell of its own, marked by a positive length: 16 bytes taken
    // from a cell of 32 leave a free cell of 16. Both lengths are multiples of 8, so the rest can
    // hold its size field.
    if (room > cellLen) W32(cell.data(), cellLen, room - cellLen);
    rc = WriteAt(u64(at) + HIVE_BASE_SIZE, cell.data(), static_cast<u32>(cell.size()));
    if (rc != ZK_OK) return rc;
    newOff = at;
    newLocation = u64(at) + 4 + HIVE_BASE_SIZE;
  }
  // The old cell is given up when the data went inline or to another cell. A positive length marks
  // it free for ntregFindFree.
  if (oldCell && !oldStillUsed) {
    u8 size[4];
    W32(size, 0, oldCellLen);
    rc = WriteAt(u64(oldOff) + HIVE_BASE_SIZE, size, 4);
    if (rc != ZK_OK) return rc;
  }
  W32(vk, 4 + VK_DATA_LEN, newRaw);
  W32(vk, 4 + VK_DATA, newOff);
  // Writes the 20 bytes after the size field, which stays as it is.
  rc = WriteAt(vkAt + 4, vk + 4, 20);
  if (rc != ZK_OK) return rc;
  // The node follows the change, so reading, or setting again with the same handle, uses the new
  // place.
  n->dataLength = length;
  n->dataLocation = newLocation;
  return ZK_OK;
}

ZKSTATUS ntregCloseNode(u32 handle) {
  if (!g_hive.file) return ZK_NOT_OPEN;
  if (handle >= g_hive.nodeCount || g_hive.nodes[handle].state == NODE_FREE) return ZK_NOT_OPEN;
  g_hive.nodes[handle].state = NODE_FREE;
  return ZK_OK;
}

// Works for key and value handles alike, since a value node keeps the cell of its key.
ZKSTATUS ntregGetKeyName(u32 handle, char* buffer, u32 size) {
  if (!g_hive.file) return ZK_NOT_OPEN;
  if (handle >= g_hive.nodeCount || g_hive.nodes[handle].state == NODE_FREE) return ZK_NOT_OPEN;
  const u8* k = Data(g_hive.nodes[handle].key);
  u32 len = R16(k, NK_NAME_LEN);
  if (!buffer || len + 1 > size) return ZK_OUT_OF_RANGE;
  std::memcpy(buffer, k + NK_NAME, len);
  buffer[len] = 0;
  return ZK_OK;
}

ZKSTATUS ntregGetValueName(u32 handle, char* buffer, u32 size) {
  if (!g_hive.file) return ZK_NOT_OPEN;
  Node* n = NodeIn(handle, NODE_VALUE);
  if (!n) return ZK_NOT_OPEN;
  // A value without a name is shown under this label, which can't be used to open it; "." does
  // that.
  const char* name = n->valueNameLength ? n->valueName : "[Default]";
  if (!buffer || std::strlen(name) + 1 > size) return ZK_OUT_OF_RANGE;
  std::strcpy(buffer, name);
  return ZK_OK;
}

ZKSTATUS ntregGetClassName(u32 handle, char* buffer, u32 size) {
  if (!g_hive.file) return ZK_NOT_OPEN;
  if (handle >= g_hive.nodeCount || g_hive.nodes[handle].state == NODE_FREE) return ZK_NOT_OPEN;
  if (!buffer || size == 0) return ZK_OUT_OF_RANGE;
  Node& n = g_hive.nodes[handle];
  const u8* k = Data(n.key);
  u32 bytes = R16(k, NK_CLASS_LEN);
  buffer[0] = 0;
  if (bytes == 0) return ZK_OK;
  u8 cell[HIVE_CELL_BUFFER];
  u32 len = 0;
  // The class name has its own cell, and its length in the key cell counts bytes, not characters.
  // ReadCell makes sure that the cell holds that many.
  ZKSTATUS rc = ReadCell(R32(k, NK_CLASS), cell, bytes, &len);
  if (rc != ZK_OK) return rc;
  if (bytes > HIVE_CELL_BUFFER - 4) return ZK_OUT_OF_RANGE;
  u16 text[HIVE_CELL_BUFFER / 2];
  for (u32 i = 0; i < bytes / 2; ++i) text[i] = static_cast<u16>(R16(cell, 4 + 2 * i));
  return HiveUtf16ToUtf8(text, bytes / 2, buffer, size) ? ZK_OK : ZK_OUT_OF_RANGE;
}

// Takes the first free cell that is large enough, or else adds a bin. The cell is handed back
// still marked free and may be larger than asked, so the caller must write its size field and deal
// with the rest.
ZKSTATUS ntregFindFree(u32 size, u32* cellOffset, u32* cellLength) {
  if (!g_hive.file) return ZK_NOT_OPEN;
  if (!cellOffset || !cellLength || size == 0) return ZK_BAD_PARAMETER;
  std::vector<u8> bin;
  for (size_t i = 0; i < g_hive.bins.size(); ++i) {
    ZKSTATUS rc = ReadBin(i, bin, "ntregFindFree: bad hbin header signature\n");
    if (rc != ZK_OK) return rc;
    u32 at = BIN_HEADER;
    while (at < bin.size()) {
      if (bin.size() - at < 4) return ZK_BAD_VALUE;
      s32 raw = static_cast<s32>(R32(bin.data(), at));
      u64 len = raw < 0 ? u64(-static_cast<s64>(raw)) : u64(raw);
      if (len == 0 || len % 8 != 0 || len > bin.size() - at) {
        DbgPrintf("ntregFindFree: bad cell size %d at 0x%X\n", raw, g_hive.bins[i] + at);
        return ZK_BAD_VALUE;
      }
      if (raw > 0 && len >= size) {
        *cellOffset = g_hive.bins[i] + at;
        *cellLength = static_cast<u32>(len);
        return ZK_OK;
      }
      at += static_cast<u32>(len);
    }
  }

  // No room: one more bin at the end of the bin data.
  if (!g_hive.write) return ZK_ACCESS;
  // The 36 is the bin header plus one size field. A request below HIVE_BIN_SIZE - 36 gets one
  // unit, and larger ones get as many as they need.
  u64 binSize = (u64(size) / (HIVE_BIN_SIZE - 36) + 1) * HIVE_BIN_SIZE;
  if (u64(g_hive.binData) + binSize + HIVE_BASE_SIZE > 0xFFFFFFFFull) return ZK_BAD_VALUE;
  try {
    bin.assign(static_cast<size_t>(binSize), 0);
  } catch (const std::bad_alloc&) {
    return ZK_NO_MEMORY;
  }
  const u32 start = g_hive.binData;
  std::memcpy(bin.data(), "hbin", 4);
  W32(bin.data(), 4, start);
  W32(bin.data(), 8, static_cast<u32>(binSize));
  W32(bin.data(), 28, static_cast<u32>(binSize));
  // The space after the header starts out as one free cell.
  W32(bin.data(), BIN_HEADER, static_cast<u32>(binSize) - BIN_HEADER);
  // The bin is written before the base block counts it, so if this write fails the hive on disk
  // still has its old size.
  ZKSTATUS rc = WriteAt(u64(start) + HIVE_BASE_SIZE, bin.data(), static_cast<u32>(binSize));
  if (rc != ZK_OK) return rc;
  try {
    g_hive.bins.push_back(start);
  } catch (const std::bad_alloc&) {
    return ZK_NO_MEMORY;
  }
  g_hive.binData = start + static_cast<u32>(binSize);
  W32(g_hive.base, BASE_BIN_DATA, g_hive.binData);
  // Must follow the new size, which the checksum covers.
  W32(g_hive.base, BASE_CHECKSUM, HiveChecksum(g_hive.base));
  rc = WriteAt(0, g_hive.base, sizeof g_hive.base);
  if (rc != ZK_OK) return rc;
  *cellOffset = start + BIN_HEADER;
  *cellLength = static_cast<u32>(binSize) - BIN_HEADER;
  return ZK_OK;
}

// Joins neighbouring free cells within one bin. binOffset must be the exact start of a bin.
ZKSTATUS ntregMergeFreeBlocks(u32 binOffset) {
  if (!g_hive.file) return ZK_NOT_OPEN;
  auto it = std::lower_bound(g_hive.bins.begin(), g_hive.bins.end(), binOffset);
  if (it == g_hive.bins.end() || *it != binOffset) {
    DbgPrintf("ntregMergeFreeBlocks: bad hbin header signature\n");
    return ZK_BAD_VALUE;
  }
  std::vector<u8> bin;
  ZKSTATUS rc = ReadBin(static_cast<size_t>(it - g_hive.bins.begin()), bin,
                        "ntregMergeFreeBlocks: bad hbin header signature\n");
  if (rc != ZK_OK) return rc;
  // The whole bin is checked before the first write, so a damaged one is left unchanged; the walk
  // below then needs no checks.
  if (!BinCellsSound(bin)) {
    DbgPrintf("ntregMergeFreeBlocks: bad cell size in bin 0x%X\n", binOffset);
    return ZK_BAD_VALUE;
  }
  u32 at = BIN_HEADER;
  u32 runStart = 0, runLen = 0, runCells = 0;
  // Gives the first cell of a run the length of the whole run: free cells of 16 at 32 and 24 at 48
  // become one of 40 at 32. A single free cell needs no write.
  auto flush = [&]() -> ZKSTATUS {
    ZKSTATUS r = ZK_OK;
    if (runCells > 1) {
      u8 sz[4];
      W32(sz, 0, runLen);
      r = WriteAt(u64(binOffset) + runStart + HIVE_BASE_SIZE, sz, 4);
    }
    runCells = 0;
    runLen = 0;
    return r;
  };
  while (at < bin.size()) {
    s32 raw = static_cast<s32>(R32(bin.data(), at));
    u32 len = static_cast<u32>(raw < 0 ? -static_cast<s64>(raw) : raw);
    if (raw > 0) {
      if (runCells == 0) runStart = at;
      runLen += len;
      ++runCells;
    } else {
      rc = flush();
      if (rc != ZK_OK) return rc;
    }
    at += len;
  }
  // A run that reaches the end of the bin has no used cell after it to trigger the write.
  return flush();
}

// Counts the bytes without a terminator. A surrogate pair takes 4, and an unpaired surrogate is
// counted as 3 although HiveUtf16ToUtf8 refuses it.
u32 HiveUtf8Length(const u16* text, u32 count) {
  u32 n = 0;
  for (u32 i = 0; i < count; ++i) {
    u32 c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      n += 4;
      ++i;
    } else {
      n += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    }
  }
  return n;
}

bool HiveIsValidUtf16(const u16* text, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    u32 c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= count || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

bool HiveUtf16ToUtf8(const u16* text, u32 count, char* out, u32 size) {
  if (!out || size == 0) return false;
  out[0] = 0;
  // Both checks come before the first character is written, so a failure leaves an empty string
  // and never a cut one.
  if (!HiveIsValidUtf16(text, count) || HiveUtf8Length(text, count) + 1 > size) return false;
  u32 o = 0;
  for (u32 i = 0; i < count; ++i) {
    u32 c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // Reading text[i + 1] is in bounds because the validity check has established the pair.
      // 0xD83D with 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out[o++] = static_cast<char>(c);
    } else if (c < 0x800) {
      out[o++] = static_cast<char>(0xC0 | (c >> 6));
      out[o++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[o++] = static_cast<char>(0xE0 | (c >> 12));
      out[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[o++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out[o++] = static_cast<char>(0xF0 | (c >> 18));
      out[o++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[o++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out[o] = 0;
  return true;
}

// size counts u16 units including the terminator, and count leaves the terminator out. The output
// is complete and terminated only when the result is true.
bool HiveUtf8ToUtf16(const char* text, u16* out, u32 size, u32* count) {
  if (!text || !out || size == 0) return false;
  const u8* s = reinterpret_cast<const u8*>(text);
  u32 o = 0;
  while (*s) {
    u32 c = 0, extra = 0;
    if (*s < 0x80) {
      c = *s;
    } else if ((*s & 0xE0) == 0xC0) {
      c = *s & 0x1F;
      extra = 1;
    } else if ((*s & 0xF0) == 0xE0) {
      c = *s & 0x0F;
      extra = 2;
    } else if ((*s & 0xF8) == 0xF0) {
      c = *s & 0x07;
      extra = 3;
    } else {
      return false;
    }
    ++s;
    for (u32 i = 0; i < extra; ++i, ++s) {
      // The terminating zero is not a continuation byte, so a sequence cut off at the end of the
      // text fails here before the pointer can pass it.
      if ((*s & 0xC0) != 0x80) return false;
      c = (c << 6) | (*s & 0x3F);
    }
    // Refuses values written with more bytes than they need, such as C0 AF for 0x2F, as well as
    // surrogates and values above 0x10FFFF.
    if ((extra == 1 && c < 0x80) || (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000) ||
        c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      return false;
    if (c >= 0x10000) {
      // Two units and the terminator must still fit.
      if (o + 2 >= size) return false;
      out[o++] = static_cast<u16>(0xD800 + ((c - 0x10000) >> 10));
      out[o++] = static_cast<u16>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      if (o + 1 >= size) return false;
      out[o++] = static_cast<u16>(c);
    }
  }
  out[o] = 0;
  if (count) *count = o;
  return true;
}

// Index changes: keys inserted with node splits and the root pushed down into a
// block, index blocks placed in the allocation and its $BITMAP, keys deleted with
// the predecessor taking their place or the keys below re-inserted, emptied blocks
// released and a large index turned small again. Nodes are edited as lists of
// entries and written whole: the root through its resident value, blocks through
// the allocation with their fix-ups.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsNames.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

using Entry = std::vector<u8>;
using Entries = std::vector<Entry>;

constexpr u32 kRootHeader = 16;   // the root value's fields before its index header
constexpr u32 kBlockHeader = 24;  // a block's fields before its index header

bool HasSub(const Entry& e) { return Get16(&e[IE_FLAGS]) & IE_SUBNODE; }
bool IsEnd(const Entry& e) { return Get16(&e[IE_FLAGS]) & IE_END; }
s64 Sub(const Entry& e) { return static_cast<s64>(Get64(&e[e.size() - 8])); }

void SetSub(Entry& e, s64 vcn) {
  if (!HasSub(e)) {
    e.resize(e.size() + 8, 0);
    Put16(&e[IE_LENGTH], static_cast<u16>(e.size()));
    Put16(&e[IE_FLAGS], Get16(&e[IE_FLAGS]) | IE_SUBNODE);
  }
  Put64(&e[e.size() - 8], static_cast<u64>(vcn));
}

void ClearSub(Entry& e) {
  if (e.size() < 24 || !HasSub(e)) return;
  e.erase(e.end() - 8, e.end());
  Put16(&e[IE_LENGTH], static_cast<u16>(e.size()));
  Put16(&e[IE_FLAGS], Get16(&e[IE_FLAGS]) & ~IE_SUBNODE);
}

Entry EndEntry(u32 collation) {
  Entry e(16, 0);
  if (collation == COLLATION_FILE_NAME) Put64(&e[0], 2 | (1ull << 48));
  Put16(&e[IE_LENGTH], 16);
  Put16(&e[IE_FLAGS], IE_END);
  return e;
}

u32 Bytes(const Entries& list) {
  u32 n = 0;
  for (const auto& e : list) n += static_cast<u32>(e.size());
  return n;
}

// The key name of an entry for the log.
std::string KeyText(const NTFS_INDEX& index, const Entry& e) {
  if (index.collation != COLLATION_FILE_NAME || e.size() < IE_KEY + FN_NAME) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", e.size() >= 20 ? static_cast<unsigned long>(Get32(&e[IE_KEY])) : 0ul);
    return id;
  }
  u16 wide[NTFS_NAME_MAX_CHARS + 1] = {};
  const u32 n = e[IE_KEY + FN_NAME_LENGTH];
  for (u32 i = 0; i < n && IE_KEY + FN_NAME + 2 * i + 1 < e.size(); ++i) wide[i] = Get16(&e[IE_KEY + FN_NAME + 2 * i]);
  char out[1024] = {};
  CpConvertString(CpGetApiKind(), out, CP_KIND_UTF16, wide, sizeof out);
  return out;
}

// An open index with its record and attributes for writing.
class Editor {
 public:
  explicit Editor(NTFS_INDEX* index) : ix_(index) {}
  ~Editor() { (void)Close(); }  // a destructor: the editor's user closes it and takes the status

  ZKSTATUS Open();
  ZKSTATUS Close();
  ZKSTATUS Insert(const Entry& key);
  ZKSTATUS Delete(const Entry& key);
  ZKSTATUS Update(const Entry& key);
  // Every key a deletion took out goes in again; a key that cannot is named in the
  // log and the first failure returned, the others still tried.
  ZKSTATUS Reinsert();

 private:
  struct Node {
    s64 vcn = INDEX_ROOT_VCN;
    std::vector<u8> block;   // a block's bytes without fix-ups
    Entries entries;
    bool IsRoot() const { return vcn == INDEX_ROOT_VCN; }
  };
  ZKSTATUS Load(s64 vcn, Node* node);
  ZKSTATUS Store(Node& node, bool* split, Entry* up, s64* upVcn);
  ZKSTATUS WriteBlock(s64 vcn, std::vector<u8>& block, const Entries& entries);
  ZKSTATUS PlaceBlock(s64* vcn);
  ZKSTATUS ReleaseBlock(s64 vcn);
  ZKSTATUS MakeLarge();
  ZKSTATUS MakeSmall();
  ZKSTATUS WriteRoot(const Entries& entries);
  ZKSTATUS InsertBelow(s64 vcn, const Entry& key, bool* split, Entry* up, s64* upVcn,
                       u32 depth = 0);
  ZKSTATUS CollectBelow(s64 vcn, Entries* keys, u32 depth);
  ZKSTATUS FixEmptied(std::vector<std::pair<s64, u32>> path);
  int Compare(const Entry& key, const Entry& e) const {
    return CompareIndexKeys(*ix_, &key[IE_KEY], Get16(&key[IE_KEY_LENGTH]), &e[IE_KEY],
                            Get16(&e[IE_KEY_LENGTH]));
  }
  // The first entry of the node not below key (the end entry when none is); *c is
  // key's order against it (1 for the end entry).
  size_t Seek(const Node& node, const Entry& key, int* c) const {
    size_t pos = 0;
    *c = ZK_NOT_SUPPORTED;
    for (; pos + 1 < node.entries.size(); ++pos) {
      *c = Compare(key, node.entries[pos]);
      if (*c <= 0) break;
    }
    return pos;
  }
  void Refresh();
  std::vector<u8> NewBlock(s64 vcn) const;
  ZKSTATUS ReadBlockBitmap(std::vector<u8>* bits);

  NTFS_INDEX* ix_;
  NTFS_FRS frs_;
  NTFS_ATTR* root_ = nullptr;
  NTFS_ATTR* alloc_ = nullptr;
  NTFS_ATTR* bitmap_ = nullptr;
  bool open_ = false;
  Entries queue_;   // keys a deletion took out, to insert again
};

ZKSTATUS Editor::Open() {
  NTFS_FILESYSTEM* v = ix_->volume;
  if (!v) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = frs_.Open(v, ix_->recordNumber, FRS_MODE_IN_USE);
  if (rc != ZK_OK) return rc;
  open_ = true;
  const s32 n = static_cast<s32>(ix_->name.size());
  const char16_t* name = ix_->name.data();
  rc = frs_.OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_INDEX_ROOT, n, name, 0, &root_);
  if (rc != ZK_OK) return rc;
  rc = frs_.OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_INDEX_ALLOCATION, n, name, 0, &alloc_);
  if (rc == ZK_NTFS_NOT_FOUND) {
    alloc_ = nullptr;
    Refresh();
    return ZK_OK;
  }
  if (rc != ZK_OK) return rc;
  rc = frs_.OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_BITMAP, n, name, 0, &bitmap_);
  Refresh();
  return rc;
}

// The read side follows the attributes as they now are.
void Editor::Refresh() {
  u32 got = 0;
  std::vector<u8> value(static_cast<size_t>(root_->GetDataSize()));
  if (root_->Read(0, value.data(), static_cast<u32>(value.size()), &got) == ZK_OK) ix_->root = value;
  ix_->large = alloc_ != nullptr;
  ix_->allocationBytes = alloc_ ? alloc_->GetDataSize() : 0;
  NTFS_ATTR* a = alloc_;
  ix_->readAllocation = [a](u64 offset, u8* buffer, u32 length) -> ZKSTATUS {
    if (!a) return ZK_NO_ALLOCATION;
    u32 n = 0;
    ZKSTATUS rc = a->Read(offset, buffer, length, &n);
    if (rc == ZK_OK && n != length) rc = ZK_BAD_INDEX_ENTRY;
    return rc;
  };
}

ZKSTATUS Editor::Close() {
  if (!open_) return ZK_OK;
  open_ = false;
  // An edit only takes clusters (blocks keep theirs when emptied): the bitmaps go
  // first, so a cut before the record leaves them leaked, never named and free.
  NTFS_FILESYSTEM* v = ix_->volume;
  ZKSTATUS rc = ZK_OK;
  if (v->VolumeBitmapChanged()) rc = v->WriteVolumeBitmap();
  if (rc == ZK_OK && v->MftBitmapChanged()) rc = v->WriteMftBitmap();
  const ZKSTATUS c = frs_.Close();
  if (rc == ZK_OK) rc = c;
  // The context reads the record set afresh: its attributes may have moved.
  NTFS_FILESYSTEM::RECORD_SET set;
  const ZKSTATUS r = v->ReadRecordSet(ix_->recordNumber, &set);
  if (r == ZK_OK) {
    ix_->set = std::move(set);
    std::vector<u8> value(v->RecordBytes());
    u32 got = 0;
    u64 size = 0;
    const s32 n = static_cast<s32>(ix_->name.size());
    if (v->ReadData(ix_->set, ATTR_TYPE_INDEX_ROOT, n, ix_->name.data(), 0, value.data(),
                    static_cast<u32>(value.size()), &got, nullptr) == ZK_OK)
      ix_->root.assign(value.begin(), value.begin() + got);
    ix_->large = v->ReadData(ix_->set, ATTR_TYPE_INDEX_ALLOCATION, n, ix_->name.data(), 0, nullptr,
                             0, &got, &size) == ZK_OK;
    ix_->allocationBytes = ix_->large ? size : 0;
    NTFS_INDEX* self = ix_;
    ix_->readAllocation = [self](u64 offset, u8* buffer, u32 length) {
      u32 got2 = 0;
      ZKSTATUS r2 = self->volume->ReadData(self->set, ATTR_TYPE_INDEX_ALLOCATION,
                                           static_cast<s32>(self->name.size()), self->name.data(),
                                           offset, buffer, length, &got2, nullptr);
      if (r2 == ZK_OK && got2 != length) r2 = ZK_BAD_INDEX_ENTRY;
      return r2;
    };
  } else if (rc == ZK_OK) {
    rc = r;
  }
  return rc;
}

ZKSTATUS Editor::Load(s64 vcn, Node* node) {
  NODE_BUFFER buffer;
  ZKSTATUS rc = vcn == INDEX_ROOT_VCN ? LoadNode(ix_, vcn, &buffer) : LoadSubnode(ix_, vcn, &buffer);
  if (rc != ZK_OK) return rc;
  node->vcn = vcn;
  node->block = std::move(buffer.block);
  if (!node->block.empty()) buffer.header = node->block.data() + kBlockHeader;
  node->entries.clear();
  for (u32 at = buffer.first;;) {
    rc = CheckEntry(*ix_, buffer, at);
    if (rc != ZK_OK) return rc;
    const u8* e = buffer.Entry(at);
    const u32 length = Get16(e + IE_LENGTH);
    node->entries.emplace_back(e, e + length);
    if (Get16(e + IE_FLAGS) & IE_END) return ZK_OK;
    at += length;
  }
}

std::vector<u8> Editor::NewBlock(s64 vcn) const {
  const u32 m = ix_->blockSize;
  const u32 count = m / NTFS_SECTOR_BYTES + 1;
  std::vector<u8> b(m, 0);
  std::memcpy(b.data(), "INDX", 4);
  Put16(&b[4], 40);
  Put16(&b[6], static_cast<u16>(count));
  Put64(&b[16], static_cast<u64>(vcn));
  return b;
}

ZKSTATUS Editor::WriteBlock(s64 vcn, std::vector<u8>& b, const Entries& entries) {
  const u32 m = ix_->blockSize;
  const u32 usa = Get16(&b[4]);
  const u32 count = Get16(&b[6]);
  const u32 first = (usa + 2 * count + 7) / 8 * 8 - kBlockHeader;
  const u32 used = first + Bytes(entries);
  if (kBlockHeader + used > m) return ZK_BAD_POINTER;
  Put64(&b[16], static_cast<u64>(vcn));
  u8* h = &b[kBlockHeader];
  Put32(h, first);
  Put32(h + 4, used);
  Put32(h + 8, m - kBlockHeader);
  h[12] = HasSub(entries.back()) ? 1 : 0;
  std::memset(h + first, 0, m - kBlockHeader - first);
  u32 at = first;
  for (const auto& e : entries) {
    std::memcpy(h + at, e.data(), e.size());
    at += static_cast<u32>(e.size());
  }
  std::vector<u8> out(b);
  ApplyFixups(out.data(), out.data() + usa, count - 1);
  std::memcpy(&b[usa], &out[usa], 2);   // the next write counts on from here
  return alloc_->Write(static_cast<u64>(vcn) * ix_->vcnBytes, out.data(), m);
}

ZKSTATUS Editor::WriteRoot(const Entries& entries) {
  std::vector<u8> value(ix_->root.begin(), ix_->root.begin() + kRootHeader + 16);
  const u32 used = 16 + Bytes(entries);
  Put32(&value[16], 16);
  Put32(&value[20], used);
  Put32(&value[24], used);
  value[28] = HasSub(entries.back()) ? 1 : 0;
  for (const auto& e : entries) value.insert(value.end(), e.begin(), e.end());
  ZKSTATUS rc = root_->ResizeResidentValue(static_cast<u32>(value.size()), value.data());
  if (rc == ZK_OK) ix_->root = value;
  return rc;
}

ZKSTATUS Editor::MakeLarge() {
  const s32 n = static_cast<s32>(ix_->name.size());
  ZKSTATUS rc = frs_.OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_INDEX_ALLOCATION, n, ix_->name.data(),
                              1, &alloc_);
  if (rc != ZK_OK) return rc;
  const u8 zero[8] = {};
  rc = frs_.OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_BITMAP, n, ix_->name.data(), 1, &bitmap_, 8, zero);
  if (rc != ZK_OK) return rc;
  Refresh();
  return ZK_OK;
}

ZKSTATUS Editor::MakeSmall() {
  ZKSTATUS rc = frs_.DeleteAttr(&alloc_);
  if (rc == ZK_OK) rc = frs_.DeleteAttr(&bitmap_);
  if (rc != ZK_OK) return rc;
  alloc_ = bitmap_ = nullptr;
  Refresh();
  Entries end{EndEntry(ix_->collation)};
  return WriteRoot(end);
}

ZKSTATUS Editor::ReadBlockBitmap(std::vector<u8>* bits) {
  // Read whole: a size its runs do not hold is damage, not a size to allocate.
  const u64 bytes = bitmap_->GetDataSize();
  if (bitmap_->NonResident() && bytes > bitmap_->ClusterCount() * ix_->volume->ClusterBytes())
    return ZK_BAD_RUN;
  bits->assign(static_cast<size_t>(bytes), 0);
  u32 got = 0;
  return bitmap_->Read(0, bits->data(), static_cast<u32>(bits->size()), &got);
}

ZKSTATUS Editor::PlaceBlock(s64* vcn) {
  if (!alloc_) {
    ZKSTATUS rc = MakeLarge();
    if (rc != ZK_OK) return rc;
  }
  const u32 m = ix_->blockSize;
  std::vector<u8> bits;
  ZKSTATUS rc = ReadBlockBitmap(&bits);
  if (rc != ZK_OK) return rc;
  const u64 slots = alloc_->GetAllocatedSize() / m;
  u64 t = 0;
  while (t < slots && t < bits.size() * 8ull && (bits[t / 8] >> (t % 8) & 1)) ++t;
  if (t >= slots) {
    const u32 cb = ix_->volume->ClusterBytes();
    rc = alloc_->AddClusts(m > cb ? m / cb : 1);
    if (rc != ZK_OK) {
      DbgPrintf("ntfsBtreeWriteNode [Error] Couldn't add %ul clusters to index\n", m > cb ? m / cb : 1);
      return rc;
    }
    rc = alloc_->SetSizes(alloc_->GetDataSize(), alloc_->ClusterCount() * cb, ~0ull, 1);
    if (rc != ZK_OK) return rc;
    t = slots;
  }
  if (alloc_->GetDataSize() < (t + 1) * m) {
    const u64 size = (t + 1) * m;
    rc = alloc_->SetSizes(size, alloc_->GetAllocatedSize(), size, 1);
    if (rc != ZK_OK) return rc;
  }
  // The bitmap grows by 64 bits at a time.
  if (t >= bits.size() * 8ull) {
    bits.resize(bits.size() + 8, 0);
    if (!bitmap_->NonResident()) {
      rc = bitmap_->ResizeResidentValue(static_cast<u32>(bits.size()), bits.data());
      if (rc == ZK_NTFS_NO_ROOM) rc = bitmap_->MakeNonResident(bits.size());
    } else {
      const u32 cb = ix_->volume->ClusterBytes();
      if (bitmap_->ClusterCount() * cb < bits.size()) rc = bitmap_->AddClusts(1);
      if (rc == ZK_OK) rc = bitmap_->SetSizes(bits.size(), bitmap_->ClusterCount() * cb, bits.size(), 1);
    }
    if (rc != ZK_OK) return rc;
  }
  bits[t / 8] |= static_cast<u8>(1u << (t % 8));
  rc = bitmap_->Write(0, bits.data(), static_cast<u32>(bits.size()));
  if (rc != ZK_OK) return rc;
  ix_->allocationBytes = alloc_->GetDataSize();
  *vcn = static_cast<s64>(t * m / ix_->vcnBytes);
  return ZK_OK;
}

ZKSTATUS Editor::ReleaseBlock(s64 vcn) {
  std::vector<u8> bits;
  ZKSTATUS rc = ReadBlockBitmap(&bits);
  if (rc != ZK_OK) return rc;
  const u64 t = static_cast<u64>(vcn) * ix_->vcnBytes / ix_->blockSize;
  if (t / 8 < bits.size()) bits[t / 8] &= static_cast<u8>(~(1u << (t % 8)));
  return bitmap_->Write(0, bits.data(), static_cast<u32>(bits.size()));
}

// Writes a node whose entries changed. A block too full splits around its median:
// the upper half is placed and written first, then the lower half, and the median
// goes up (split set). A root too full moves all its entries into a new block.
ZKSTATUS Editor::Store(Node& node, bool* split, Entry* up, s64* upVcn) {
  *split = false;
  if (node.IsRoot()) {
    ZKSTATUS rc = WriteRoot(node.entries);
    if (rc != ZK_NTFS_NO_ROOM) return rc;
    if (!alloc_) {
      // The record needs the root's room for the allocation and its bitmap: the
      // root shrinks to one end entry first and takes its entries back on failure.
      Entry end = EndEntry(ix_->collation);
      SetSub(end, 0);
      rc = WriteRoot(Entries{end});
      if (rc == ZK_OK) rc = MakeLarge();
      if (rc != ZK_OK) {
        // Undone as far as it goes: the failure above is the result.
        if (alloc_) (void)frs_.DeleteAttr(&alloc_);
        if (bitmap_) (void)frs_.DeleteAttr(&bitmap_);
        alloc_ = bitmap_ = nullptr;
        Refresh();
        (void)WriteRoot(node.entries);
        return rc;
      }
    }
    s64 vcn = INDEX_NO_VCN;
    rc = PlaceBlock(&vcn);
    if (rc != ZK_OK) {
      (void)WriteRoot(node.entries);  // undo on a failure: its status stands
      return rc;
    }
    Node below;
    below.vcn = vcn;
    below.block = NewBlock(vcn);
    below.entries = node.entries;
    bool s = false;
    Entry u;
    s64 uv = INDEX_NO_VCN;
    rc = Store(below, &s, &u, &uv);
    if (rc != ZK_OK) return rc;
    Entries rootEntries;
    if (s) {
      SetSub(u, vcn);
      rootEntries.push_back(u);
    }
    Entry end = EndEntry(ix_->collation);
    SetSub(end, s ? uv : vcn);
    rootEntries.push_back(end);
    return WriteRoot(rootEntries);
  }
  const u32 m = ix_->blockSize;
  if (node.block.empty()) node.block = NewBlock(node.vcn);
  const u32 usa = Get16(&node.block[4]);
  const u32 first = (usa + 2 * Get16(&node.block[6]) + 7) / 8 * 8;
  if (first + Bytes(node.entries) <= m) return WriteBlock(node.vcn, node.block, node.entries);
  // The median: the first entry at or past half the entries' bytes.
  const u32 half = Bytes(node.entries) / 2;
  size_t k = 0;
  for (u32 at = 0; k + 1 < node.entries.size(); ++k) {
    if (at >= half && k > 0) break;
    at += static_cast<u32>(node.entries[k].size());
  }
  if (k + 1 >= node.entries.size() || k == 0) return ZK_NO_MEDIAN;
  Entry median = node.entries[k];
  Entries lower(node.entries.begin(), node.entries.begin() + static_cast<std::ptrdiff_t>(k));
  Entry end = EndEntry(ix_->collation);
  if (HasSub(median)) SetSub(end, Sub(median));
  lower.push_back(end);
  Entries upper(node.entries.begin() + static_cast<std::ptrdiff_t>(k) + 1, node.entries.end());
  // The new block first: a failure to place it leaves the node as it was.
  s64 vcn = INDEX_NO_VCN;
  ZKSTATUS rc = PlaceBlock(&vcn);
  if (rc != ZK_OK) return rc;
  std::vector<u8> upperBlock = NewBlock(vcn);
  rc = WriteBlock(vcn, upperBlock, upper);
  if (rc == ZK_OK) rc = WriteBlock(node.vcn, node.block, lower);
  if (rc != ZK_OK) return rc;
  ClearSub(median);
  *up = median;
  *upVcn = vcn;
  *split = true;
  return ZK_OK;
}

ZKSTATUS Editor::InsertBelow(s64 vcn, const Entry& key, bool* split, Entry* up, s64* upVcn,
                             u32 depth) {
  *split = false;
  if ((depth && vcn < 0) || depth > 64 || (depth && depth > ix_->BlockCount())) return ZK_BAD_INDEX_ENTRY;
  Node node;
  ZKSTATUS rc = Load(vcn, &node);
  if (rc != ZK_OK) return rc;
  int c = ZK_NOT_SUPPORTED;
  const size_t pos = Seek(node, key, &c);
  if (c == 0) {
    DbgPrintf("ntfsBtreeNodeInsert: [Error] Can not add duplicate key to index\n");
    return ZK_DUPLICATE_KEY;
  }
  Entry add = key;
  ClearSub(add);
  Entry& at = node.entries[pos];
  if (HasSub(at)) {
    bool s = false;
    Entry u;
    s64 uv = INDEX_NO_VCN;
    if (Sub(at) < 0) return ZK_BAD_INDEX_ENTRY;
    rc = InsertBelow(Sub(at), key, &s, &u, &uv, depth + 1);
    if (rc != ZK_OK || !s) return rc;
    // The promoted key takes the lower half, its right neighbour the upper one.
    add = u;
    SetSub(add, Sub(at));
    SetSub(at, uv);
  } else if (!node.entries.empty() && HasSub(node.entries.back())) {
    return ZK_BAD_INDEX_ENTRY;   // a node whose entries disagree about sub-nodes
  }
  node.entries.insert(node.entries.begin() + static_cast<std::ptrdiff_t>(pos), add);
  return Store(node, split, up, upVcn);
}

ZKSTATUS Editor::Insert(const Entry& key) {
  bool split = false;
  Entry up;
  s64 upVcn = INDEX_NO_VCN;
  ZKSTATUS rc = InsertBelow(INDEX_ROOT_VCN, key, &split, &up, &upVcn);
  if (rc == ZK_OK && split) rc = ZK_BAD_INDEX_ENTRY;   // the root never splits
  return rc;
}

// Every key below a block, the blocks released.
ZKSTATUS Editor::CollectBelow(s64 vcn, Entries* keys, u32 depth) {
  if (vcn < 0 || depth > 64 || depth > ix_->BlockCount()) return ZK_BAD_INDEX_ENTRY;
  Node node;
  ZKSTATUS rc = Load(vcn, &node);
  if (rc != ZK_OK) return rc;
  for (auto& e : node.entries) {
    if (HasSub(e) && (rc = CollectBelow(Sub(e), keys, depth + 1)) != ZK_OK) return rc;
    if (!IsEnd(e)) {
      Entry k = e;
      ClearSub(k);
      keys->push_back(k);
    }
  }
  return ReleaseBlock(vcn);
}

// A block on the path emptied of keys (path holds each node's VCN and the index of
// the entry followed in it): the entry above it goes, its key is queued again.
ZKSTATUS Editor::FixEmptied(std::vector<std::pair<s64, u32>> path) {
  while (path.size() > 1) {
    const s64 emptied = path.back().first;
    path.pop_back();
    ZKSTATUS rc = ReleaseBlock(emptied);
    if (rc != ZK_OK) return rc;
    Node parent;
    rc = Load(path.back().first, &parent);
    if (rc != ZK_OK) return rc;
    const u32 i = path.back().second;
    Entry& e = parent.entries[i];
    if (!IsEnd(e)) {
      // The key above the emptied block goes back in from the root.
      Entry k = e;
      ClearSub(k);
      queue_.push_back(k);
      parent.entries.erase(parent.entries.begin() + i);
    } else if (parent.entries.size() > 1) {
      // The end entry keeps a sub-node: the last key's, whose key is queued.
      Entry& last = parent.entries[parent.entries.size() - 2];
      SetSub(e, Sub(last));
      Entry k = last;
      ClearSub(k);
      queue_.push_back(k);
      parent.entries.erase(parent.entries.end() - 2);
    } else if (parent.IsRoot()) {
      // Nothing is left in the tree.
      return MakeSmall();
    } else {
      continue;   // the parent holds nothing more either
    }
    bool split = false;
    Entry up;
    s64 upVcn = INDEX_NO_VCN;
    return Store(parent, &split, &up, &upVcn);
  }
  return ZK_OK;
}

ZKSTATUS Editor::Delete(const Entry& key) {
  std::vector<std::pair<s64, u32>> path;
  Node node;
  ZKSTATUS rc = Load(INDEX_ROOT_VCN, &node);
  for (u32 depth = 0; rc == ZK_OK; ++depth) {
    int c = ZK_NOT_SUPPORTED;
    const size_t pos = Seek(node, key, &c);
    path.push_back({node.vcn, static_cast<u32>(pos)});
    Entry& e = node.entries[pos];
    if (c == 0 && !HasSub(e)) {
      node.entries.erase(node.entries.begin() + static_cast<std::ptrdiff_t>(pos));
      if (node.entries.size() == 1 && !node.IsRoot()) return FixEmptied(path);
      bool split = false;
      Entry up;
      s64 upVcn = INDEX_NO_VCN;
      return Store(node, &split, &up, &upVcn);
    }
    if (c == 0) {
      // The keys below the entry are taken out with their blocks and go in again;
      // the entry's place goes to the end of the keys after it.
      Entries below;
      rc = CollectBelow(Sub(e), &below, depth + 1);
      if (rc != ZK_OK) return rc;
      node.entries.erase(node.entries.begin() + static_cast<std::ptrdiff_t>(pos));
      queue_.insert(queue_.end(), below.begin(), below.end());
      if (node.entries.size() == 1 && !node.IsRoot() && !HasSub(node.entries[0])) return FixEmptied(path);
      bool split = false;
      Entry up;
      s64 upVcn = INDEX_NO_VCN;
      return Store(node, &split, &up, &upVcn);
    }
    if (!HasSub(e)) return ZK_FILE_NOT_FOUND;
    if (depth + 1 > ix_->BlockCount() || depth + 1 > 64) return ZK_BAD_INDEX_ENTRY;
    const s64 vcn = Sub(e);
    if (vcn < 0) return ZK_BAD_INDEX_ENTRY;
    Node below;
    rc = Load(vcn, &below);
    node = std::move(below);
  }
  return rc;
}

// The entry of the same key takes the given one's times, sizes and flags.
ZKSTATUS Editor::Update(const Entry& key) {
  Node node;
  ZKSTATUS rc = Load(INDEX_ROOT_VCN, &node);
  for (u32 depth = 0; rc == ZK_OK; ++depth) {
    int c = ZK_NOT_SUPPORTED;
    const size_t pos = Seek(node, key, &c);
    Entry& e = node.entries[pos];
    if (c == 0) {
      std::memcpy(&e[IE_KEY + FN_CREATED], &key[IE_KEY + FN_CREATED], FN_NAME_LENGTH - FN_CREATED);
      bool split = false;
      Entry up;
      s64 upVcn = INDEX_NO_VCN;
      return Store(node, &split, &up, &upVcn);
    }
    if (!HasSub(e)) return ZK_FILE_NOT_FOUND;
    if (depth + 1 > ix_->BlockCount() || depth + 1 > 64) return ZK_BAD_INDEX_ENTRY;
    if (Sub(e) < 0) return ZK_BAD_INDEX_ENTRY;
    Node below;
    rc = Load(Sub(e), &below);
    node = std::move(below);
  }
  return rc;
}

ZKSTATUS Editor::Reinsert() {
  ZKSTATUS first = ZK_OK;
  Entries keys;
  keys.swap(queue_);
  for (const auto& k : keys) {
    const ZKSTATUS rc = Insert(k);
    if (rc == ZK_OK) continue;
    DbgPrintf("ntfsBtreeDeleteKey: [Error] Key \"%s\" could not be inserted again. Result = %d\n",
              KeyText(*ix_, k).c_str(), static_cast<int>(rc));
    if (first == ZK_OK) first = rc;
  }
  return first;
}

enum class Op { Insert, Delete, Update };

ZKSTATUS Run(NTFS_INDEX* index, const u8* entry, Op op) {
  if (!index || !entry) return ZK_BAD_PARAMETER;
  if (!(index->flags & 1) || !index->volume) return ZK_NOT_LOADED;
  const u32 length = Get16(entry + IE_LENGTH);
  const u32 keyLength = Get16(entry + IE_KEY_LENGTH);
  if (length < 16 || length > INDEX_ENTRY_MAX || length % 8 || 16 + keyLength > length ||
      (index->collation == COLLATION_FILE_NAME &&
       (keyLength < FN_NAME || FN_NAME + 2u * entry[IE_KEY + FN_NAME_LENGTH] > keyLength)))
    return ZK_BAD_INDEX_ENTRY;
  index->ReleaseCachedBlock();
  Entry key(entry, entry + length);
  Put16(&key[IE_FLAGS], Get16(&key[IE_FLAGS]) & IE_SUBNODE);
  Editor editor(index);
  ZKSTATUS rc = editor.Open();
  if (op == Op::Update && index->collation != COLLATION_FILE_NAME) rc = ZK_BAD_PARAMETER;
  if (rc == ZK_OK)
    rc = op == Op::Insert ? editor.Insert(key) : op == Op::Delete ? editor.Delete(key) : editor.Update(key);
  if (op == Op::Delete) {
    // Keys already taken out go back even when the deletion failed later on.
    const ZKSTATUS r = editor.Reinsert();
    if (rc == ZK_OK) rc = r;
  }
  const ZKSTATUS c = editor.Close();
  return rc != ZK_OK ? rc : c;
}

}  // namespace

ZKSTATUS ntfsBtreeInsertKey(NTFS_INDEX* index, const u8* entry) { return Run(index, entry, Op::Insert); }
ZKSTATUS ntfsBtreeDeleteKey(NTFS_INDEX* index, const u8* entry) { return Run(index, entry, Op::Delete); }

ZKSTATUS UpdateDirEntry(NTFS_INDEX* index, const u8* fileName, u32 fileNameLength) {
  std::vector<u8> entry;
  ZKSTATUS rc = MakeFileNameEntry(0, fileName, fileNameLength, &entry);
  return rc == ZK_OK ? Run(index, entry.data(), Op::Update) : rc;
}

ZKSTATUS MakeFileNameEntry(u64 reference, const u8* fileName, u32 fileNameLength,
                           std::vector<u8>* entry) {
  if (!fileName || !entry || fileNameLength < FN_NAME ||
      FN_NAME + 2u * fileName[FN_NAME_LENGTH] > fileNameLength)
    return ZK_BAD_PARAMETER;
  const u32 keyLength = FN_NAME + 2u * fileName[FN_NAME_LENGTH];
  const u32 length = (IE_KEY + keyLength + 7) / 8 * 8;
  entry->assign(length, 0);
  Put64(entry->data(), reference);
  Put16(entry->data() + IE_LENGTH, static_cast<u16>(length));
  Put16(entry->data() + IE_KEY_LENGTH, static_cast<u16>(keyLength));
  std::memcpy(entry->data() + IE_KEY, fileName, keyLength);
  return ZK_OK;
}

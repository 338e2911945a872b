// Open file records: the base record with its extension records, attribute
// records inserted, resized and removed, the attribute list kept in memory and
// written back, and the volume's table of open records.
#include "engine/core/DbgMgr.h"
#include "fs/ntfs/NtfsFrs.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsNames.h"
#include "fs/ntfs/NtfsNewRecord.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

// Rounds up to the next multiple of 8, the step in which attribute records and list entries are
// sized here: 34 becomes 40, and 40 stays 40.
constexpr u32 Round8(u32 n) { return (n + 7) & ~7u; }
constexpr u32 kMftFirstExtension = 15;
constexpr u32 kBadClusRecord = 8;

// Name of an attribute record or list entry compared with a wanted name.
int CompareWith(const u8* name, u32 length, u32 wantedLength, const char16_t* wanted) {
  // The names compared here have their length in a one-byte field, so at most 255 characters are
  // copied and 256 are enough. The copy lets bytes from any offset in a record be read as
  // char16_t.
  char16_t own[256];
  std::memcpy(own, name, 2 * length);
  return CompareNames(length, own, wantedLength, wanted);
}

}  // namespace

// ---- The volume's table of open records ----

ZKSTATUS NTFS_FILESYSTEM::OpenFrs(u32 n, u32 mode, NTFS_FRS** out) {
  // A record is open once per volume however many callers ask for it: a second open finds the
  // object in the table and only raises its use count. The mode given then has no effect, since
  // the record keeps the state its first open gave it.
  if (!out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  if (!Mounted()) return ZK_NOT_LOADED;
  for (NTFS_FRS* f : openRecords_)
    if (f->Number() == n) {
      ++f->uses;
      *out = f;
      return ZK_OK;
    }
  // The limit counts distinct open records, not uses, so a full table still serves records that
  // are already in it.
  if (openRecords_.size() >= FRS_OPEN_TABLE_MAX) return ZK_TABLE_FULL;
  NTFS_FRS* f = new (std::nothrow) NTFS_FRS;
  if (!f) return ZK_NO_MEMORY;
  const ZKSTATUS rc = f->Open(this, n, mode);
  if (rc != ZK_OK) {
    // A failed Open leaves flags_ at 0, so the destructor's Close returns at once and writes
    // nothing.
    delete f;
    return rc;
  }
  f->uses = 1;
  // The record enters the table only after it opened, so a lookup by number can't meet one that is
  // half read.
  openRecords_.push_back(f);
  *out = f;
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::CloseFrs(NTFS_FRS** frs) {
  // Drops one use, and the last one flushes and deletes the record. The caller's pointer is
  // cleared before the search, so it is gone on failure too and can't be closed twice by accident.
  if (!frs) return ZK_BAD_PARAMETER;
  NTFS_FRS* f = *frs;
  *frs = nullptr;
  for (auto it = openRecords_.begin(); it != openRecords_.end(); ++it) {
    if (*it != f) continue;
    if (f->uses == 0) return ZK_BAD_PARAMETER;
    if (--f->uses) return ZK_OK;
    // Taken out of the table before Close runs, so that nothing done while closing can find the
    // dying record by its number and take a new use on it.
    openRecords_.erase(it);
    const ZKSTATUS rc = f->Close();
    // The object goes even if the close failed; the status is then the only trace of changes that
    // did not reach the disk.
    delete f;
    return rc;
  }
  return ZK_BAD_PARAMETER;
}

ZKSTATUS NTFS_FILESYSTEM::AddFrsRef(NTFS_FRS* record, NTFS_FRS** reference) {
  if (!reference) return ZK_BAD_PARAMETER;
  // The reference's former record is let go before the new one is looked for. If both are the same
  // record and this was its last use, the close deletes it, and the search below then reports
  // ZK_BAD_POINTER instead of touching freed memory.
  ZKSTATUS rc = *reference ? CloseFrs(reference) : ZK_OK;
  bool open = false;
  // Compares addresses only: record itself is not read until it is known to be in the table.
  for (NTFS_FRS* f : openRecords_) open = open || (f == record && f->uses);
  if (!open) return ZK_BAD_POINTER;
  ++record->uses;
  *reference = record;
  return rc;
}

void NTFS_FILESYSTEM::CloseOpenRecords() {
  // Use counts are not looked at, so pointers still held by callers are dead after this.
  for (NTFS_FRS* f : openRecords_) {
    (void)f->Close();  // UnInit answers 0: a record's close is not its result
    delete f;
  }
  openRecords_.clear();
}

// ---- Opening and flushing ----

NTFS_FRS::~NTFS_FRS() { (void)Close(); }  // a destructor: CloseFrs reports the close

ZKSTATUS NTFS_FRS::Open(NTFS_FILESYSTEM* volume, u32 n, u32 mode) {
  // An object that is already open is closed first, and a failed close stops the reopening. The
  // open then fills buffers_ and sets flags_: 1 for a held image, 2 and 4 for a record that was
  // read and checked, 0x10 for an extension record opened by itself, 0x20 for a loaded attribute
  // list.
  if (flags_) {
    const ZKSTATUS closed = Close();
    if (closed != ZK_OK) return closed;
  }
  // The low byte chooses how the record is obtained; higher bits such as FRS_MODE_EXTENSION_OK
  // modify that and are tested separately.
  const u32 kind = mode & 0xFF;
  if (kind != FRS_MODE_NEW && kind != FRS_MODE_SYSTEM && kind != FRS_MODE_ANY && kind != FRS_MODE_IN_USE)
    return ZK_BAD_MODE;
  if (!volume || !volume->Mounted()) return ZK_NOT_LOADED;
  volume_ = volume;
  number_ = n;
  const u32 rb = volume->RecordBytes();
  // The base record is always handle 0. The buffer starts with one use, which CloseFrsBuf refuses
  // to take away.
  buffers_.push_back(BUFFER{n, std::vector<u8>(rb), 0, 1});
  if (kind == FRS_MODE_NEW) {
    // Nothing is read: an empty record, not in use, to be laid out and written.
    volume->FormatFrs(Base(), 0, n);
    // Only bit 1 is set, which is enough for the calls that test that bit alone, such as Flush and
    // FirstAttr.
    flags_ = 1;
    return ZK_OK;
  }
  if (kind == FRS_MODE_SYSTEM) {
    // Nothing is read either: the record is laid out from its template.
    flags_ = 1 | 2;
    const ZKSTATUS rc = LayOutFromTemplate(this);
    // The flags went up before the layout because it works on this object through its own methods;
    // on failure they are taken back, so that Close and the destructor see an object that is not
    // open.
    if (rc != ZK_OK) {
      buffers_.clear();
      flags_ = 0;
      volume_ = nullptr;
    }
    return rc;
  }
  ZKSTATUS rc = volume->ReadFrs(n, Base(), kind == FRS_MODE_IN_USE);
  if (rc == ZK_OK) {
    flags_ = 1;
    const u8* b = Base();
    // A record without the signature or not in use is an error only for FRS_MODE_IN_USE. In the
    // other reading mode it stays open with flags_ at 1, its extension records and list not looked
    // for.
    if (std::memcmp(b, "FILE", 4) != 0 || !(Get16(b + FRS_FLAGS) & FRS_IN_USE)) {
      if (kind == FRS_MODE_IN_USE) rc = ZK_NTFS_NOT_FILE;
    } else if (IsExtensionRecord(b)) {
      if (!(mode & FRS_MODE_EXTENSION_OK)) {
        rc = ZK_EXTENSION;
      } else {
        rc = CheckRecord(b, rb, nullptr, nullptr);
        // Bit 0x10 marks an extension record standing as the opened one. OpenAttrIn and
        // NewExtensionRecord refuse such an object, because attributes are opened and records
        // added through the base.
        flags_ |= 2 | 4 | 0x10;
      }
    } else {
      // The extension records come along, each checked against this base.
      NTFS_FILESYSTEM::RECORD_SET set;
      u32 listAt = 0;
      rc = CheckRecord(b, rb, nullptr, &listAt);
      // Without a list the set is this record alone: it need not be read again.
      if (rc == ZK_OK && listAt) rc = volume->ReadRecordSet(n, &set);
      if (rc == ZK_OK) {
        flags_ |= 2 | 4;
        if (listAt) flags_ |= 0x20;
        list_ = std::move(set.list);
        // Extension images follow the base from handle 1 on, unchanged and with one use each.
        for (auto& e : set.extensions) buffers_.push_back(BUFFER{e.first, std::move(e.second), 0, 1});
      }
    }
  }
  if (rc != ZK_OK) {
    // One exit for each failed read or check: the object goes back to its unopened state, so it
    // can be opened again or deleted without a flush.
    buffers_.clear();
    list_.clear();
    flags_ = 0;
    volume_ = nullptr;
  }
  return rc;
}

ZKSTATUS NTFS_FRS::Flush() {
  // Writes what changed, in an order that matters: changed runs may alter attribute records and
  // the list, storing the list alters the base record, and only then are the record images final
  // and written. Turned round, the later steps would dirty images already written.
  if (!(flags_ & 1)) return ZK_NOT_LOADED;
  ZKSTATUS rc = ZK_OK;
  for (NTFS_ATTR* a : attrs_)
    if (a && a->RunsChanged() && (rc = a->WriteBackRuns()) != ZK_OK) return rc;
  if ((flags_ & 0x80) && (rc = StoreList()) != ZK_OK) return rc;
  for (BUFFER& b : buffers_) {
    if (!b.dirty) continue;
    rc = volume_->WriteFrs(b.number, b.bytes.data());
    if (rc != ZK_OK) return rc;
    // Cleared one by one after a successful write, so a flush that failed midway goes on with the
    // remaining buffers when it is called again.
    b.dirty = 0;
  }
  // Bit 8 says that something is dirty and is dropped only when the last buffer went out.
  flags_ &= ~8u;
  return ZK_OK;
}

void NTFS_FRS::Discard() {
  // Forgets pending changes by clearing their marks: changed runs in the attributes, dirty
  // buffers, and the changed list. The images in memory are not restored, so they may differ from
  // the disk afterwards. Bit 0x200 here belongs to the attribute's flags_; in this class's own
  // flags_ the same bit concerns the list walk.
  for (NTFS_ATTR* a : attrs_)
    if (a) a->flags_ &= ~0x200u;
  for (BUFFER& b : buffers_) b.dirty = 0;
  flags_ &= ~(8u | 0x80u);
}

ZKSTATUS NTFS_FRS::Close() {
  // Flushes, closes the attributes still open whatever their refs, flushes again and tears the
  // object down. The first error is the one returned, and the teardown happens in spite of it.
  if (!flags_) return ZK_OK;
  ZKSTATUS rc = Valid() ? Flush() : ZK_OK;
  for (NTFS_ATTR*& a : attrs_) {
    if (!a) continue;
    const ZKSTATUS closed = a->Close();
    if (rc == ZK_OK) rc = closed;
    delete a;
    a = nullptr;
  }
  // A second flush takes what closing the attributes wrote back.
  if (Valid() && rc == ZK_OK) rc = Flush();
  // The walks, list and run set describe the images, so they go together with them; a later Open
  // starts from nothing.
  buffers_.clear();
  list_.clear();
  delete runSet_;
  runSet_ = nullptr;
  EndAttrWalk();
  EndListWalk();
  flags_ = 0;
  volume_ = nullptr;
  return rc;
}

ZKSTATUS NTFS_FRS::LoadAttrList() {
  if (!Valid()) return ZK_NOT_LOADED;
  // Reading again would overwrite list changes that have not been stored, so a list with bit 0x80
  // set is refused.
  if (flags_ & 0x80) return ZK_LIST_STATE;
  const u32 rb = volume_->RecordBytes();
  u32 listAt = 0;
  if (FindAttrInRecord(Base(), rb, ATTR_TYPE_ATTRIBUTE_LIST, ATTR_ANY_NAME, nullptr, -1, 1, &listAt) != ZK_OK)
    return ZK_LIST_STATE;
  // A walk holds an offset into the old list and would point at random bytes of the new one. Bit
  // 0x20 goes down before the read so that a failed read doesn't leave a half-filled list marked
  // as loaded.
  EndListWalk();
  flags_ &= ~0x20u;
  const ZKSTATUS rc = volume_->ReadAttrList(Base(), listAt, &list_);
  if (rc == ZK_OK) flags_ |= 0x20;
  return rc;
}

ZKSTATUS NTFS_FRS::FreeAttrList() {
  if (!(flags_ & 1)) return ZK_NOT_LOADED;
  // Unstored changes would be lost with the memory. The attribute record of the list stays in the
  // base record, and LoadAttrList can read it back.
  if (flags_ & 0x80) return ZK_LIST_STATE;
  // An open attribute may have parts only the list finds.
  for (const NTFS_ATTR* a : attrs_)
    if (a) return ZK_LIST_STATE;
  EndListWalk();
  list_.clear();
  flags_ &= ~0x20u;
  return ZK_OK;
}

NTFS_FRS::BUFFER* NTFS_FRS::Buffer(u32 n) {
  for (BUFFER& b : buffers_)
    if (b.number == n) return &b;
  return nullptr;
}

u8* NTFS_FRS::Record(u32 n) {
  BUFFER* b = Buffer(n);
  return b ? b->bytes.data() : nullptr;
}

void NTFS_FRS::MarkDirty(u32 n) {
  // Both marks are needed: the buffer's own flag makes Flush write it, and bit 8 tells that the
  // record as a whole has changes.
  if (BUFFER* b = Buffer(n)) b->dirty = 1;
  flags_ |= 8;
}

void NTFS_FRS::DropBuffer(u32 n) {
  // The slot stays, emptied, so that the handles of later buffers keep their meaning.
  for (auto it = buffers_.begin() + 1; it < buffers_.end(); ++it)
    if (it->number == n) {
      *it = BUFFER{kFreeSlot, {}, 0, 0};
      return;
    }
}

u32 NTFS_FRS::PlaceBuffer(BUFFER&& b) {
  // Starts at 1 because handle 0 belongs to the base record. A slot emptied by DropBuffer or
  // CloseFrsBuf is taken before the table grows.
  for (u32 h = 1; h < buffers_.size(); ++h)
    if (buffers_[h].number == kFreeSlot) {
      buffers_[h] = std::move(b);
      return h;
    }
  buffers_.push_back(std::move(b));
  return static_cast<u32>(buffers_.size() - 1);
}

ZKSTATUS NTFS_FRS::OpenFrsBuf(u32 n, s32* handle) {
  // Gives a handle to the image of record n. A buffer already held gains a use; otherwise a new
  // one is made, filled with zeros and not read from the volume, so the caller has to supply its
  // content.
  if (!(flags_ & 1) || !handle) return ZK_NOT_LOADED;
  *handle = -1;
  u32 held = 0;
  for (u32 h = 0; h < buffers_.size(); ++h) {
    if (buffers_[h].number == kFreeSlot) continue;
    // Only occupied slots count against the limit; emptied ones can be used again by PlaceBuffer.
    ++held;
    if (buffers_[h].number == n) {
      ++buffers_[h].uses;
      *handle = static_cast<s32>(h);
      return ZK_OK;
    }
  }
  if (held >= kFrsBuffersMax) {
    DbgPrintf("NTFS_FRS::OpenFrsBuf error out of buffers.\n");
    return ZK_AT_END;
  }
  *handle = static_cast<s32>(PlaceBuffer(BUFFER{n, std::vector<u8>(volume_->RecordBytes()), 0, 1}));
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::CloseFrsBuf(s32 handle) {
  if (handle < 0 || static_cast<u32>(handle) >= buffers_.size()) {
    DbgPrintf("NTFS_FRS::CloseFrsBuf error - invalid handle.\n");
    return ZK_BAD_HANDLE;
  }
  BUFFER& b = buffers_[static_cast<u32>(handle)];
  // Handle 0 may give back extra uses but not its last one, as the other methods rely on the base
  // image being there until Close.
  if (b.number == kFreeSlot || !b.uses || (handle == 0 && b.uses == 1)) {
    DbgPrintf("NTFS_FRS::CloseFrsBuf error - buffer not open.\n");
    return ZK_BAD_PARAMETER;
  }
  if (--b.uses) return ZK_OK;
  // A changed image is not lost with its buffer.
  ZKSTATUS rc = b.dirty ? volume_->WriteFrs(b.number, b.bytes.data()) : ZK_OK;
  // The slot is emptied even when the write failed, so the returned status is the only notice of
  // the lost change.
  b = BUFFER{kFreeSlot, {}, 0, 0};
  return rc;
}

u8* NTFS_FRS::GetFrsBuf(s32 handle) {
  if (handle < 0 || static_cast<u32>(handle) >= kFrsBuffersMax) return nullptr;
  if (static_cast<u32>(handle) >= buffers_.size() || buffers_[static_cast<u32>(handle)].number == kFreeSlot) {
    DbgPrintf("NTFS_FRS::GetFrsBuf error - buffer not open.\n");
    return nullptr;
  }
  return buffers_[static_cast<u32>(handle)].bytes.data();
}

s32 NTFS_FRS::GetFrsBufHandle(u32 n) const {
  // Emptied slots carry kFreeSlot as their number, so asking for that number must not match one of
  // them.
  for (u32 h = 0; h < buffers_.size(); ++h)
    if (buffers_[h].number == n && n != kFreeSlot) return static_cast<s32>(h);
  DbgPrintf("NTFS_FRS::GetFrsBufHandle error - segment not open.\n");
  return -1;
}

ZKSTATUS NTFS_FRS::SetFrsBufDirty(s32 handle, u32 value) {
  if (handle < 0 || static_cast<u32>(handle) >= buffers_.size()) return ZK_BAD_PARAMETER;
  BUFFER& b = buffers_[static_cast<u32>(handle)];
  if (b.number == kFreeSlot) {
    DbgPrintf("NTFS_FRS::SetFrsBufDirty error - buffer not open.\n");
    return ZK_BAD_PARAMETER;
  }
  b.dirty = value ? 1 : 0;
  // Clearing a buffer leaves bit 8 set, since other buffers may still be dirty; Flush checks them
  // one by one in any case.
  if (value) flags_ |= 8;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::FindAttrForListEntry(u32 record, u32 entry, u32* offset) const {
  // Finds the attribute record a list entry stands for, looking only in the images held here.
  // Type, name and instance together pick it, and firstPart is 0 because an entry may name a later
  // part of an attribute split over several records.
  if (!HasList() || entry + LIST_NAME > list_.size()) return ZK_NTFS_NOT_FOUND;
  const u8* r = nullptr;
  for (const BUFFER& b : buffers_)
    if (b.number == record && record != kFreeSlot) r = b.bytes.data();
  if (!r) return ZK_NTFS_NOT_FOUND;
  const u8* e = &list_[entry];
  const u32 len = e[LIST_NAME_LENGTH];
  if (LIST_NAME + 2 * len > Get16(e + LIST_LENGTH) || entry + LIST_NAME + 2 * len > list_.size()) return ZK_CORRUPT;
  char16_t name[256];
  std::memcpy(name, e + e[LIST_NAME_OFFSET], 2 * len);
  return FindAttrInRecord(r, volume_->RecordBytes(), Get32(e + LIST_TYPE), len ? static_cast<s32>(len) : ATTR_NO_NAME,
                          name, Get16(e + LIST_INSTANCE), 0, offset);
}

std::vector<u32> NTFS_FRS::ExtensionRecords() const {
  std::vector<u32> out;
  // Handle 0 is the base and is left out, as are emptied slots, so the result may be shorter than
  // the table.
  for (size_t i = 1; i < buffers_.size(); ++i)
    if (buffers_[i].number != kFreeSlot) out.push_back(buffers_[i].number);
  return out;
}

std::vector<u32> NTFS_FRS::RecordNumbers() const {
  std::vector<u32> out{number_};
  for (u32 m : ExtensionRecords()) out.push_back(m);
  return out;
}

// ---- Attribute records ----

ZKSTATUS NTFS_FRS::InsertAttrHeader(u32 record, u32 type, u32 nonResident, u32 nameLength,
                                    const char16_t* name, u32 bytes, u32* offset) {
  // Makes room for a new attribute record at its sorted place, writes the common header and name,
  // and leaves the body zeroed for the caller. The list is not touched: OpenAttrIn adds the entry.
  // The size has to be a multiple of 8, which both inserting methods ensure with Round8.
  u8* r = Record(record);
  if (!Valid() || !r) return ZK_NOT_LOADED;
  const u32 rb = volume_->RecordBytes();
  const u32 inUse = Get32(r + FRS_BYTES_IN_USE);
  if (inUse + bytes > rb) return ZK_NTFS_NO_ROOM;
  // Types ascending, names ascending within a type; equal names keep their order.
  u32 at = Get16(r + FRS_FIRST_ATTR);
  while (at + 8 <= inUse && Get32(r + at) != ATTR_END) {
    const u32 t = Get32(r + at);
    if (t > type) break;
    if (t == type) {
      const u32 len = r[at + ATTR_NAME_LENGTH];
      // Stopping only at a greater name puts a new record behind those with the same type and
      // name.
      if (CompareWith(r + at + Get16(r + at + ATTR_NAME_OFFSET), len, nameLength, name) > 0) break;
    }
    at += Get16(r + at + ATTR_LENGTH);
  }
  // The end marker moves along with the tail. With 336 bytes in use, a place at 152 and 72 new
  // bytes, 184 bytes move from 152 to 224 and 408 are in use afterwards.
  std::memmove(r + at + bytes, r + at, inUse - at);
  std::memset(r + at, 0, bytes);
  // A walk standing at or behind the new record keeps pointing at the same attribute, whose bytes
  // have just moved.
  if (walkRecord_ == record && walkAt_ >= at) walkAt_ += bytes;
  u8* a = r + at;
  Put32(a + ATTR_TYPE, type);
  Put32(a + ATTR_LENGTH, bytes);
  a[ATTR_NONRESIDENT] = static_cast<u8>(nonResident ? 1 : 0);
  a[ATTR_NAME_LENGTH] = static_cast<u8>(nameLength);
  // The name follows the fixed header, which is 64 bytes for a non-resident record and 24 for a
  // resident one.
  const u32 nameAt = nonResident ? 64 : 24;
  Put16(a + ATTR_NAME_OFFSET, static_cast<u16>(nameAt));
  // The record's counter gives the instance number and is advanced, so attributes of equal type
  // and name can still be told apart by FindAttrInRecord and the list.
  const u16 instance = Get16(r + FRS_NEXT_INSTANCE);
  Put16(a + ATTR_INSTANCE, instance);
  Put16(r + FRS_NEXT_INSTANCE, static_cast<u16>(instance + 1));
  if (nameLength) std::memcpy(a + nameAt, name, 2 * nameLength);
  Put32(r + FRS_BYTES_IN_USE, inUse + bytes);
  MarkDirty(record);
  *offset = at;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::InsertResidentAttr(u32 type, u32 nameLength, const char16_t* name,
                                      u32 valueLength, const void* value, u32* offset) {
  // The name is padded so that the value starts on a multiple of 8. A 4 character name and a 30
  // byte value give 24 + 8 = 32 as the value's place and 32 + 32 = 64 bytes in all.
  const u32 valueAt = Round8(24 + 2 * nameLength);
  const u64 bytes = static_cast<u64>(valueAt) + Round8(valueLength);
  if (bytes > volume_->RecordBytes()) return ZK_NTFS_NO_ROOM;
  u32 at = 0;
  const ZKSTATUS rc =
      InsertAttrHeader(number_, type, 0, nameLength, name, static_cast<u32>(bytes), &at);
  if (rc != ZK_OK) return rc;
  u8* a = Base() + at;
  Put32(a + ATTR_VALUE_LENGTH, valueLength);
  Put16(a + ATTR_VALUE_OFFSET, static_cast<u16>(valueAt));
  // With a length but no value the bytes stay zero, as InsertAttrHeader left them.
  if (valueLength && value) std::memcpy(a + valueAt, value, valueLength);
  if (type == ATTR_TYPE_INDEX_ROOT) {
    static const char16_t kI30[] = u"$I30";
    // The record's flags must tell which kind of index it carries: an index root named $I30 makes
    // it a directory, another name marks a view index.
    const bool i30 = nameLength == 4 && CompareNames(4, name, 4, kI30) == 0;
    Put16(Base() + FRS_FLAGS, static_cast<u16>(Get16(Base() + FRS_FLAGS) |
                                                (i30 ? FRS_DIRECTORY : FRS_VIEW_INDEX)));
  }
  if (offset) *offset = at;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::InsertNonResidentAttr(u32 record, u32 type, u32 nameLength,
                                         const char16_t* name, u32* offset) {
  // 64 bytes of header, the name, and 8 bytes at the end for the run pairs. A 4 character name
  // gives 80 bytes, with the name at 64 and the pairs at 72.
  const u32 bytes = Round8(72 + 2 * nameLength);
  u32 at = 0;
  const ZKSTATUS rc = InsertAttrHeader(record, type, 1, nameLength, name, bytes, &at);
  if (rc != ZK_OK) return rc;
  u8* a = Record(record) + at;
  Put64(a + ATTR_LOWEST_VCN, 0);
  // A highest position one below the lowest, written as all ones, describes an attribute without
  // clusters. The zeroed pairs area reads as an empty run list.
  Put64(a + ATTR_HIGHEST_VCN, ~0ull);
  Put16(a + ATTR_PAIRS_OFFSET, static_cast<u16>(bytes - 8));
  if (offset) *offset = at;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::RemoveAttrRecord(u32 record, u32 offset) {
  // Closes the gap by moving the tail down and zeroes the bytes freed at the end. Neither the
  // clusters nor the list entry of the attribute are dealt with here; DeleteAttr does that first.
  u8* r = Record(record);
  if (!Valid() || !r) return ZK_NOT_LOADED;
  const u32 inUse = Get32(r + FRS_BYTES_IN_USE);
  const u32 len = Get16(r + offset + ATTR_LENGTH);
  if (Get32(r + offset) == ATTR_END || offset + len > inUse) return ZK_CORRUPT;
  std::memmove(r + offset, r + offset + len, inUse - offset - len);
  std::memset(r + inUse - len, 0, len);
  Put32(r + FRS_BYTES_IN_USE, inUse - len);
  // The walk's next step gives the record now in the removed one's place.
  if (walkRecord_ == record && walkAt_ == offset) flags_ |= 0x100;
  // Starting one past the record leaves a walk on the removed record where it is, while a walk
  // further on follows its bytes. Removing 80 bytes at 200 takes a walk from 280 to 200.
  AdjustPointers(record, offset + 1, -static_cast<s32>(len));
  MarkDirty(record);
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::ResizeAttrRecord(u32 record, u32 offset, u32 newLength) {
  // Grows or shrinks one attribute record in place and shifts what follows. Fields inside the
  // record that depend on its length are the caller's to set, and offsets behind it are stale
  // afterwards, except for the walk's.
  u8* r = Record(record);
  if (!Valid() || !r) return ZK_NOT_LOADED;
  const u32 inUse = Get32(r + FRS_BYTES_IN_USE);
  const u32 old = Get16(r + offset + ATTR_LENGTH);
  if (newLength == old) return ZK_OK;
  if (newLength > old && inUse + (newLength - old) > volume_->RecordBytes()) return ZK_NTFS_NO_ROOM;
  // The tail moves before anything is zeroed, or growing would wipe the next attribute. From 96 to
  // 120 bytes at 200, with 500 in use, 204 bytes move from 296 to 320, then 296 to 319 are
  // cleared.
  std::memmove(r + offset + newLength, r + offset + old, inUse - offset - old);
  const u32 newInUse = inUse + newLength - old;
  if (newLength > old) std::memset(r + offset + old, 0, newLength - old);
  else std::memset(r + newInUse, 0, old - newLength);
  Put32(r + offset + ATTR_LENGTH, newLength);
  Put32(r + FRS_BYTES_IN_USE, newInUse);
  AdjustPointers(record, offset + 1, static_cast<s32>(newLength) - static_cast<s32>(old));
  MarkDirty(record);
  return ZK_OK;
}

// ---- Attribute list ----

ZKSTATUS NTFS_FRS::CreateAttrList() {
  // Builds one entry for each attribute record now in the base, then inserts the list attribute.
  // Because the entries are gathered first, the list has none for itself, and they come out in the
  // record's own sorted order.
  if (!Valid()) return ZK_NOT_LOADED;
  if (HasList()) return ZK_LIST_STATE;
  u8* b = Base();
  const u32 rb = volume_->RecordBytes();
  // A list that is only not loaded (FreeAttrList) is still there.
  u32 present = 0;
  if (FindAttrInRecord(b, rb, ATTR_TYPE_ATTRIBUTE_LIST, ATTR_ANY_NAME, nullptr, -1, 1, &present) == ZK_OK)
    return ZK_LIST_STATE;
  const u16 sequence = Get16(b + FRS_SEQUENCE);
  std::vector<u8> list;
  u32 at = 0;
  ZKSTATUS rc = FirstAttrInRecord(b, rb, &at);
  while (rc == ZK_OK) {
    const u8* a = b + at;
    const u32 nameLength = a[ATTR_NAME_LENGTH];
    // 26 bytes come before the name, and the total is padded to 8: an unnamed attribute takes 32
    // bytes, one with a 4 character name 40.
    const u32 len = Round8(26 + 2 * nameLength);
    const size_t e = list.size();
    list.resize(e + len, 0);
    u8* entry = &list[e];
    Put32(entry + LIST_TYPE, Get32(a + ATTR_TYPE));
    Put16(entry + LIST_LENGTH, static_cast<u16>(len));
    entry[LIST_NAME_LENGTH] = static_cast<u8>(nameLength);
    entry[LIST_NAME_OFFSET] = LIST_NAME;
    // Resident attributes have no cluster positions, so their entry starts at 0.
    Put64(entry + LIST_LOWEST_VCN, a[ATTR_NONRESIDENT] ? Get64(a + ATTR_LOWEST_VCN) : 0);
    Put32(entry + LIST_RECORD, number_);
    Put16(entry + LIST_SEQUENCE, sequence);
    Put16(entry + LIST_INSTANCE, Get16(a + ATTR_INSTANCE));
    if (nameLength) std::memcpy(entry + LIST_NAME, a + Get16(a + ATTR_NAME_OFFSET), 2 * nameLength);
    rc = NextAttrInRecord(b, rb, &at);
  }
  // Ending with another status means the record could not be walked to its end, and a list made
  // from it would miss attributes.
  if (rc != ZK_AT_END) return rc;
  rc = InsertResidentAttr(ATTR_TYPE_ATTRIBUTE_LIST, 0, nullptr, static_cast<u32>(list.size()),
                          list.data(), &at);
  if (rc == ZK_NTFS_NO_ROOM) {
    // No room for the entries in the record: they go into clusters.
    rc = InsertNonResidentAttr(number_, ATTR_TYPE_ATTRIBUTE_LIST, 0, nullptr, &at);
    if (rc != ZK_OK) return rc;
    list_ = std::move(list);
    // StoreList needs the list marked as loaded before it will run, and bit 0x80 keeps it marked
    // as unstored should that call fail, so a later Flush tries again.
    flags_ |= 0x20 | 0x80;
    return StoreList();
  }
  if (rc != ZK_OK) return rc;
  list_ = std::move(list);
  flags_ |= 0x20;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::InsertListEntry(u32 record, u32 type, u32 nameLength, const char16_t* name,
                                   u64 lowestVcn, u16 instance, u16 sequence) {
  if (!HasList()) return ZK_LIST_STATE;
  // Types ascending, names ascending, the parts of one attribute by position.
  u32 at = 0;
  while (at < list_.size()) {
    const u8* e = &list_[at];
    const u32 t = Get32(e + LIST_TYPE);
    if (t > type) break;
    if (t == type) {
      const int c = CompareWith(e + e[LIST_NAME_OFFSET], e[LIST_NAME_LENGTH], nameLength, name);
      // Parts of one attribute stand in order of their first cluster: with parts at 0 and 500, a
      // part starting at 200 goes between them.
      if (c > 0 || (c == 0 && Get64(e + LIST_LOWEST_VCN) > lowestVcn)) break;
    }
    at += Get16(e + LIST_LENGTH);
  }
  const u32 len = Round8(26 + 2 * nameLength);
  list_.insert(list_.begin() + at, len, 0);
  // ~0u means that no walk is running and must not be shifted; a walk at or behind the new entry
  // follows the entry it stood on.
  if (listWalk_ != ~0u && listWalk_ >= at) listWalk_ += len;
  u8* e = &list_[at];
  Put32(e + LIST_TYPE, type);
  Put16(e + LIST_LENGTH, static_cast<u16>(len));
  e[LIST_NAME_LENGTH] = static_cast<u8>(nameLength);
  e[LIST_NAME_OFFSET] = LIST_NAME;
  Put64(e + LIST_LOWEST_VCN, lowestVcn);
  Put32(e + LIST_RECORD, record);
  Put16(e + LIST_SEQUENCE, sequence);
  Put16(e + LIST_INSTANCE, instance);
  if (nameLength) std::memcpy(e + LIST_NAME, name, 2 * nameLength);
  // Only the list in memory has changed. Bit 0x80 makes the next Flush store it in its attribute
  // before the records are written.
  flags_ |= 0x80 | 8;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::FindListEntry(u32 type, s32 nameLength, const char16_t* name, u32 record,
                                 s32 instance, u32* offset) const {
  // The first entry that passes the filters wins. ATTR_NO_NAME takes only unnamed entries,
  // ATTR_ANY_NAME skips the name test, ~0u accepts any record and a negative instance any
  // instance.
  if (!HasList()) return ZK_NTFS_NOT_FOUND;
  for (u32 at = 0; at + LIST_NAME <= list_.size(); at += Get16(&list_[at + LIST_LENGTH])) {
    const u8* e = &list_[at];
    // An entry of length 0 would never advance the loop, so it ends the search.
    if (!Get16(e + LIST_LENGTH)) break;
    if (Get32(e + LIST_TYPE) != type) continue;
    const u32 len = e[LIST_NAME_LENGTH];
    if (nameLength == ATTR_NO_NAME && len) continue;
    if (nameLength >= 0 &&
        (len != static_cast<u32>(nameLength) || CompareWith(e + e[LIST_NAME_OFFSET], len, len, name)))
      continue;
    if (record != ~0u && Get32(e + LIST_RECORD) != record) continue;
    if (instance >= 0 && Get16(e + LIST_INSTANCE) != static_cast<u16>(instance)) continue;
    *offset = at;
    return ZK_OK;
  }
  return ZK_NTFS_NOT_FOUND;
}

void NTFS_FRS::RemoveListEntry(u32 offset) {
  (void)RemoveListEntries(offset, Get16(&list_[offset + LIST_LENGTH]));  // the offset came from FindListEntry: inside the list
}

ZKSTATUS NTFS_FRS::RemoveListEntries(u32 first, u32 bytes) {
  if (!HasList()) return ZK_LIST_STATE;
  if (first > list_.size() || bytes > list_.size() - first) return ZK_BAD_PARAMETER;
  list_.erase(list_.begin() + first, list_.begin() + first + bytes);
  // A walk inside the removed range stops at the gap, and bit 0x200 makes its next step return the
  // entry now there. Removing 80 bytes at 120, a walk at 160 goes to 120 with the bit set; one at
  // 200 also lands on 120 but still stands on its own entry, so the bit stays clear.
  if (listWalk_ != ~0u && listWalk_ >= first) {
    if (listWalk_ < first + bytes) {
      listWalk_ = first;
      flags_ |= 0x200;
    } else {
      listWalk_ -= bytes;
    }
  }
  flags_ |= 0x80 | 8;
  return ZK_OK;
}

void NTFS_FRS::SetListEntry(u32 offset, u32 record, u16 instance, u64 lowestVcn) {
  // Points an existing entry at another record, instance and start. The entry is not moved, so a
  // new start has to keep the order of its neighbours, and offset must be one that a search or
  // walk gave.
  u8* e = &list_[offset];
  const u8* r = Record(record);
  Put32(e + LIST_RECORD, record);
  Put16(e + LIST_RECORD + 4, 0);
  // Without the record's image here the sequence is unknown, and the old one stays in the entry.
  if (r) Put16(e + LIST_SEQUENCE, Get16(r + FRS_SEQUENCE));
  Put16(e + LIST_INSTANCE, instance);
  Put64(e + LIST_LOWEST_VCN, lowestVcn);
  flags_ |= 0x80 | 8;
}

ZKSTATUS NTFS_FRS::StoreList() {
  // Puts the list in memory into its attribute. A resident attribute is resized if the base record
  // has room; otherwise it is turned into a non-resident one and the list written to clusters. Bit
  // 0x80 falls only after success.
  if (!HasList()) return ZK_LIST_STATE;
  const u32 rb = volume_->RecordBytes();
  u32 at = 0;
  ZKSTATUS rc = FindAttrInRecord(Base(), rb, ATTR_TYPE_ATTRIBUTE_LIST, ATTR_ANY_NAME, nullptr, -1, 1, &at);
  if (rc != ZK_OK) return rc;
  const u32 size = static_cast<u32>(list_.size());
  if (!Base()[at + ATTR_NONRESIDENT]) {
    const u32 valueAt = Get16(Base() + at + ATTR_VALUE_OFFSET);
    rc = ResizeAttrRecord(number_, at, valueAt + Round8(size));
    if (rc == ZK_OK) {
      u8* a = Base() + at;
      std::memset(a + valueAt, 0, Round8(size));
      if (size) std::memcpy(a + valueAt, list_.data(), size);
      Put32(a + ATTR_VALUE_LENGTH, size);
      flags_ &= ~0x80u;
      return ZK_OK;
    }
    // Only lack of room leads on to clusters; other failures end the store.
    if (rc != ZK_NTFS_NO_ROOM) return rc;
  }
  // The list in clusters of its own, written whole.
  if (!Base()[at + ATTR_NONRESIDENT]) {
    // The attribute object is a local one, not entered in attrs_, so storing the list works even
    // when the open attribute slots are full. Its Open replaces the ZK_NTFS_NO_ROOM still in rc.
    NTFS_ATTR list;
    rc = list.Open(this, ATTR_MODE_RESIDENT, ATTR_TYPE_ATTRIBUTE_LIST, ATTR_ANY_NAME, nullptr);
    if (rc == ZK_OK) rc = list.MakeNonResident(size);
    const ZKSTATUS closed = list.Close();
    if (rc == ZK_OK) rc = closed;
  }
  if (rc == ZK_OK) rc = WriteNonResidentValue(list_.data(), size, ATTR_TYPE_ATTRIBUTE_LIST, ATTR_ANY_NAME, nullptr);
  if (rc == ZK_OK) flags_ &= ~0x80u;
  return rc;
}

ZKSTATUS NTFS_FRS::WriteNonResidentValue(const void* bytes, u32 length, u32 type, s32 nameLength,
                                         const char16_t* name) {
  // Replaces the whole value of a non-resident attribute. The allocation is first brought to the
  // size needed, so the write never outruns it, and the runs are written back last, when they are
  // final.
  if (!Valid()) return ZK_NOT_LOADED;
  NTFS_ATTR attr;
  ZKSTATUS rc = attr.Open(this, ATTR_MODE_NONRESIDENT, type, nameLength, name);
  const u32 cb = volume_->ClusterBytes();
  const u64 need = volume_->BytesToClusters(length);
  if (rc == ZK_OK && need > attr.ClusterCount())
    rc = attr.AddClusts(static_cast<u32>(need - attr.ClusterCount()));
  if (rc == ZK_OK && need < attr.ClusterCount()) rc = attr.TruncateClusters(need);
  if (rc == ZK_OK && length) rc = attr.Write(0, bytes, length);
  // The sizes are set after the data is written. With 2 clusters of 4096 bytes and a length of
  // 5000, the allocation is 8192 and the other sizes 5000.
  if (rc == ZK_OK) rc = attr.SetSizes(length, need * cb, length, 1, 1);
  if (rc == ZK_OK) rc = attr.WriteBackRuns();
  const ZKSTATUS closed = attr.Close();
  if (rc == ZK_OK) rc = closed;
  return rc;
}

ZKSTATUS NTFS_FRS::RemoveAttrList() {
  // Removes the list attribute and the copy in memory. It does not check that the entries name the
  // base record alone; DeleteAttr does so before calling, because attributes in extension records
  // can't be found without the list.
  if (!HasList()) return ZK_LIST_STATE;
  const u32 rb = volume_->RecordBytes();
  u32 at = 0;
  ZKSTATUS rc = FindAttrInRecord(Base(), rb, ATTR_TYPE_ATTRIBUTE_LIST, ATTR_ANY_NAME, nullptr, -1, 1, &at);
  if (rc != ZK_OK) return rc;
  if (Base()[at + ATTR_NONRESIDENT]) {
    NTFS_ATTR list;
    rc = list.Open(this, ATTR_MODE_NONRESIDENT, ATTR_TYPE_ATTRIBUTE_LIST, ATTR_ANY_NAME, nullptr);
    if (rc == ZK_OK) rc = list.TruncateClusters(0);
    list.flags_ &= ~0x200u;   // the record goes: nothing to write back
    (void)list.Close();  // its record goes: nothing to write back
    if (rc != ZK_OK) return rc;
    // Freeing the clusters may have changed the attribute record, so its place is looked up again
    // before the removal.
    rc = FindAttrInRecord(Base(), rb, ATTR_TYPE_ATTRIBUTE_LIST, ATTR_ANY_NAME, nullptr, -1, 1, &at);
    if (rc != ZK_OK) return rc;
  }
  rc = RemoveAttrRecord(number_, at);
  if (rc != ZK_OK) return rc;
  list_.clear();
  EndListWalk();
  flags_ &= ~(0x20u | 0x80u);
  return ZK_OK;
}

// ---- Extension records ----

ZKSTATUS NTFS_FRS::NewExtensionRecord(u32* n) {
  // Adds an empty record that refers back to this base. It exists only as a dirty buffer here
  // until Flush writes it, and the caller has to place attributes in it and list them.
  if (!Valid() || (flags_ & 0x10)) return ZK_NOT_LOADED;
  u32 m = 0;
  ZKSTATUS rc = ZK_OK;
  // $MFT's own extension records must be readable through its first part: record
  // 15, then the system records from 16.
  if (number_ == 0 && !Record(kMftFirstExtension)) m = kMftFirstExtension;
  else rc = volume_->AllocateFrs(number_ == 0 ? 1 : 0, &m);
  if (rc != ZK_OK) return rc;
  const u32 rb = volume_->RecordBytes();
  BUFFER b{m, std::vector<u8>(rb), 1, 1};
  u8* r = b.bytes.data();
  volume_->FormatFrs(r, FRS_IN_USE, m);
  const u16 baseSequence = Get16(Base() + FRS_SEQUENCE);
  // One above the base's sequence, except that records 11 to 15 use their own number. 0 is
  // skipped: a base sequence of 65535 wraps to 0 and becomes 1.
  u16 sequence = static_cast<u16>(baseSequence + 1);
  if (m >= 11 && m < 16) sequence = static_cast<u16>(m);
  if (!sequence) sequence = 1;
  Put16(r + FRS_SEQUENCE, sequence);
  // The reference to the base is eight bytes: the record number in the low ones and the base's
  // sequence in the top two, so a reference to an earlier use of the same record doesn't match.
  Put32(r + FRS_BASE, number_);
  Put16(r + FRS_BASE + 4, 0);
  Put16(r + FRS_BASE + 6, baseSequence);
  PlaceBuffer(std::move(b));
  flags_ |= 8;
  *n = m;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::FreeExtensionIfEmpty(u32 n) {
  if (n == number_) return ZK_OK;
  u8* r = Record(n);
  if (!r) return ZK_NTFS_NOT_FOUND;
  // Empty means that the first attribute is already the end marker. A record that still holds
  // something is left alone and counts as success, so callers need not check first.
  if (Get32(r + Get16(r + FRS_FIRST_ATTR)) != ATTR_END) return ZK_OK;
  // Read now, because both ways below replace or drop the image, and the sequence must survive
  // into the fresh one.
  const u16 sequence = Get16(r + FRS_SEQUENCE);
  if (n < 16) {
    // A system record is never freed: it is laid out again from its template,
    // with an empty unnamed $DATA.
    DropBuffer(n);
    NTFS_FRS* fresh = nullptr;
    ZKSTATUS rc = volume_->OpenFrs(n, FRS_MODE_SYSTEM, &fresh);
    NTFS_ATTR* data = nullptr;
    if (rc == ZK_OK) rc = fresh->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 1, &data);
    if (data) {
      const ZKSTATUS closed = fresh->CloseAttr(&data);
      if (rc == ZK_OK) rc = closed;
    }
    if (rc == ZK_OK) {
      Put16(fresh->Base() + FRS_SEQUENCE, sequence);
      // Marking it dirty makes the CloseFrs below write the rebuilt record with the kept sequence.
      fresh->MarkDirty(n);
    }
    if (fresh) {
      const ZKSTATUS closed = volume_->CloseFrs(&fresh);
      if (rc == ZK_OK) rc = closed;
    }
    return rc;
  }
  volume_->FormatFrs(r, 0, n);
  Put16(r + FRS_SEQUENCE, sequence);
  // The unused image goes to disk before the number is freed: otherwise the number could be handed
  // out while the old record still claimed to be in use. The buffer is dropped only after both
  // worked.
  ZKSTATUS rc = volume_->WriteFrs(n, r);
  if (rc == ZK_OK) rc = volume_->FreeFrs(n);
  if (rc == ZK_OK) DropBuffer(n);
  return rc;
}

// ---- Attributes opened on the record ----

ZKSTATUS NTFS_FRS::OpenAttr(u32 mode, u32 type, s32 nameLength, const char16_t* name, u32 create,
                            NTFS_ATTR** out, u32 valueLength, const void* value) {
  return OpenAttrIn(mode, type, nameLength, name, -1, create, ~0u, out, valueLength, value);
}

ZKSTATUS NTFS_FRS::OpenAttrEx(u32 mode, u32 type, s32 nameLength, const char16_t* name, s32 instance,
                              u32 create, u32 record, NTFS_ATTR** out) {
  return OpenAttrIn(mode, type, nameLength, name, instance, create, record, out, 0, nullptr);
}

ZKSTATUS NTFS_FRS::OpenAttrOfRecord(u32 record, u32 offset, NTFS_ATTR** out) {
  if (!out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  const u8* r = Record(record);
  const u32 rb = volume_ ? volume_->RecordBytes() : 0;
  // The offset has to leave room for the common header before its fields are read.
  if (!r || offset + ATTR_VALUE_LENGTH > rb) return ZK_NTFS_NOT_FOUND;
  const u8* a = r + offset;
  const u32 length = a[ATTR_NAME_LENGTH];
  const u32 nameAt = Get16(a + ATTR_NAME_OFFSET);
  if (nameAt + 2 * length > Get16(a + ATTR_LENGTH) || offset + nameAt + 2 * length > rb) return ZK_CORRUPT;
  // The attribute is opened by type, name, instance and record, not by offset, so it stays valid
  // when the record's bytes move. The name is copied because the bytes it came from may move as
  // well.
  std::vector<char16_t> name(length);
  if (length) std::memcpy(name.data(), a + nameAt, 2 * length);
  return OpenAttrEx(ATTR_MODE_EITHER, Get32(a + ATTR_TYPE), length ? static_cast<s32>(length) : ATTR_NO_NAME,
                    name.data(), Get16(a + ATTR_INSTANCE), 0, record, out);
}

ZKSTATUS NTFS_FRS::OpenAttrOfListEntry(u32 entry, NTFS_ATTR** out) {
  if (!out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  if (!HasList()) return ZK_LIST_STATE;
  // The offset must lie inside the list, and so must the whole entry by its own length, before
  // name and instance are taken from it.
  if (entry + LIST_NAME > list_.size() || entry + Get16(&list_[entry + LIST_LENGTH]) > list_.size())
    return ZK_BAD_PARAMETER;
  const u8* e = &list_[entry];
  const u32 length = e[LIST_NAME_LENGTH];
  if (e[LIST_NAME_OFFSET] + 2 * length > Get16(e + LIST_LENGTH)) return ZK_CORRUPT;
  std::vector<char16_t> name(length);
  if (length) std::memcpy(name.data(), e + e[LIST_NAME_OFFSET], 2 * length);
  return OpenAttrEx(ATTR_MODE_EITHER, Get32(e + LIST_TYPE), length ? static_cast<s32>(length) : ATTR_NO_NAME,
                    name.data(), Get16(e + LIST_INSTANCE), 0, Get32(e + LIST_RECORD), out);
}

ZKSTATUS NTFS_FRS::OpenAttrIn(u32 mode, u32 type, s32 nameLength, const char16_t* name, s32 instance,
                              u32 create, u32 record, NTFS_ATTR** out, u32 valueLength,
                              const void* value) {
  if (!out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  if (!Valid() || (flags_ & 0x10)) return ZK_NOT_LOADED;
  // An attribute already open is shared: its refs go up and the same object is returned, whatever
  // mode is asked for. Creating skips this, since a new record is wanted even if one of that type
  // and name is open.
  if (!create)
    for (NTFS_ATTR* a : attrs_)
      if (a && a->Matches(type, nameLength, name) && (instance < 0 || a->instance_ == instance) &&
          (record == ~0u || a->record_ == record)) {
        ++a->refs;
        *out = a;
        return ZK_OK;
      }
  NTFS_ATTR** slot = nullptr;
  for (NTFS_ATTR*& a : attrs_)
    if (!a) {
      slot = &a;
      break;
    }
  // The slot is found before anything is inserted, so a full table leaves the record unchanged.
  if (!slot) return ZK_ATTR_SLOTS;
  ZKSTATUS rc = ZK_OK;
  if (create) {
    const u32 length = nameLength > 0 ? static_cast<u32>(nameLength) : 0;
    u32 at = 0;
    // When the caller gives neither value nor length, the value held in newValue_ is used for the
    // new attribute.
    if (!value && !valueLength) {
      value = newValue_;
      valueLength = newValueLength_;
    }
    // The lowest bit of the mode picks the non-resident form. A new attribute always goes into the
    // base record; the record argument serves only for finding existing ones.
    rc = (mode & 1) ? InsertNonResidentAttr(number_, type, length, name, &at)
                    : InsertResidentAttr(type, length, name, valueLength, value, &at);
    if (rc == ZK_OK && HasList())
      rc = InsertListEntry(number_, type, length, name, 0, Get16(Base() + at + ATTR_INSTANCE),
                           Get16(Base() + FRS_SEQUENCE));
    if (rc != ZK_OK) return rc;
    // A new attribute without a name must be found again as the unnamed one: left at
    // ATTR_ANY_NAME, the open below could take a named attribute of the same type.
    if (nameLength == ATTR_ANY_NAME || nameLength == ATTR_NO_NAME) nameLength = ATTR_NO_NAME;
  }
  NTFS_ATTR* a = new (std::nothrow) NTFS_ATTR;
  if (!a) return ZK_NO_MEMORY;
  rc = create ? a->Open(this, mode, type, nameLength, name) : a->Open(this, mode, type, nameLength, name, instance, record);
  if (rc != ZK_OK) {
    delete a;
    return rc;
  }
  a->refs = 1;
  *slot = a;
  *out = a;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::CloseAttr(NTFS_ATTR** attr) {
  if (!attr) return ZK_BAD_PARAMETER;
  NTFS_ATTR* a = *attr;
  *attr = nullptr;
  // Only an attribute in this record's slots is accepted, so one belonging to another record is
  // refused without being read. The last reference closes and deletes it, also when the close
  // reports an error.
  for (NTFS_ATTR*& s : attrs_) {
    if (!a || s != a) continue;
    if (!a->refs) return ZK_BAD_PARAMETER;
    if (--a->refs) return ZK_OK;
    const ZKSTATUS rc = a->Close();
    delete a;
    s = nullptr;
    return rc;
  }
  return ZK_BAD_PARAMETER;
}

ZKSTATUS NTFS_FRS::DeleteAttr(NTFS_ATTR** attr) {
  // Frees the clusters, then the further parts, the list entry, the attribute record, and last an
  // extension record left empty. If a step fails the attribute stays open in its slot. refs are
  // not looked at, so no other holder may still use the pointer.
  if (!attr || !*attr) return ZK_BAD_PARAMETER;
  NTFS_ATTR* a = *attr;
  NTFS_ATTR** slot = nullptr;
  for (NTFS_ATTR*& s : attrs_)
    if (s == a) slot = &s;
  if (!slot) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = ZK_OK;
  if (a->NonResident()) {
    rc = a->TruncateClusters(0);
    if (rc == ZK_OK) rc = a->RemoveObsoleteParts(0, a->type_, a->NameArg(), a->name_.data(), 0);
    volume_->MarkVolumeBitmapChanged();
  }
  u32 at = 0;
  // Looked up only now, since cutting the clusters and removing parts can move the record; the
  // record number is taken after it for the same reason.
  if (rc == ZK_OK) rc = a->Locate(&at);
  const u32 record = a->record_;
  if (rc == ZK_OK && HasList()) {
    u32 entry = 0;
    // The stored name's own length is passed, and 0 there matches unnamed entries only.
    if (FindListEntry(a->type_, static_cast<s32>(a->name_.size()), a->name_.data(), record,
                      a->instance_, &entry) == ZK_OK)
      RemoveListEntry(entry);
  }
  if (rc == ZK_OK) rc = RemoveAttrRecord(record, at);
  if (rc == ZK_OK) rc = FreeExtensionIfEmpty(record);
  if (rc != ZK_OK) return rc;
  // Clearing the mark for changed runs keeps Close from writing them into a record that no longer
  // holds the attribute.
  a->flags_ &= ~0x200u;
  (void)a->Close();  // its record was removed: nothing to write back
  delete a;
  *slot = nullptr;
  *attr = nullptr;
  // A list that names only the base record is no longer needed.
  bool onlyBase = HasList();
  for (u32 e = 0; onlyBase && e < list_.size(); e += Get16(&list_[e + LIST_LENGTH]))
    if (Get32(&list_[e + LIST_RECORD]) != number_) onlyBase = false;
  if (onlyBase) rc = RemoveAttrList();
  return rc;
}

// ---- Walks ----

void NTFS_FRS::AdjustPointers(u32 record, u32 position, s32 delta) {
  // Callers pass the byte after the changed record's start, so a walk on that record itself does
  // not move and only later positions shift by delta.
  if (walkRecord_ == record && walkAt_ >= position) walkAt_ = static_cast<u32>(static_cast<s32>(walkAt_) + delta);
}

ZKSTATUS NTFS_FRS::FirstAttr(u32 record, u32* offset) {
  const u8* r = Record(record);
  if (!(flags_ & 1) || !r || !offset) return ZK_NOT_LOADED;
  return FirstAttrInRecord(r, volume_->RecordBytes(), offset);
}

ZKSTATUS NTFS_FRS::NextAttr(u32 record, u32* offset) {
  const u8* r = Record(record);
  if (!(flags_ & 1) || !r || !offset) return ZK_NOT_LOADED;
  return NextAttrInRecord(r, volume_->RecordBytes(), offset);
}

ZKSTATUS NTFS_FRS::StartAttrWalk(u32 record, u32* offset) {
  // There is one attribute walk per open record, so starting one ends the former. Inserting,
  // removing and resizing keep its position right, which lets a caller remove records while
  // walking; an offset kept by the caller has no such help.
  EndAttrWalk();
  u32 at = 0;
  const ZKSTATUS rc = FirstAttr(record, &at);
  if (rc != ZK_OK) return rc;
  walkRecord_ = record;
  walkAt_ = at;
  if (offset) *offset = at;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::StartAttrWalkAt(u32 record, u32 type, s32 nameLength, const char16_t* name,
                                   s32 instance, u32 firstPart, u32* offset) {
  EndAttrWalk();
  const u8* r = Record(record);
  if (!(flags_ & 1) || !r) return ZK_NOT_LOADED;
  u32 at = 0;
  const ZKSTATUS rc = FindAttrInRecord(r, volume_->RecordBytes(), type, nameLength, name, instance, firstPart, &at);
  if (rc != ZK_OK) return rc;
  walkRecord_ = record;
  walkAt_ = at;
  if (offset) *offset = at;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::NextAttrWalk(u32* offset) {
  const u8* r = walkRecord_ == ~0u ? nullptr : Record(walkRecord_);
  if (!r) return ZK_NOT_LOADED;
  ZKSTATUS rc = ZK_OK;
  if (flags_ & 0x100) {
    // The current record was removed: the one now in its place comes next.
    flags_ &= ~0x100u;
    // The removed record may have been the last one, and then the end marker stands in its place.
    if (walkAt_ + 4 > Get32(r + FRS_BYTES_IN_USE) || Get32(r + walkAt_) == ATTR_END) rc = ZK_AT_END;
  } else {
    rc = NextAttr(walkRecord_, &walkAt_);
  }
  if (rc == ZK_OK && offset) *offset = walkAt_;
  return rc;
}

void NTFS_FRS::EndAttrWalk() {
  walkRecord_ = ~0u;
  walkAt_ = 0;
  flags_ &= ~0x100u;
}

ZKSTATUS NTFS_FRS::FirstListEntry(u32* offset) const {
  if (!HasList()) return ZK_LIST_STATE;
  if (list_.size() < LIST_NAME) return ZK_AT_END;
  if (offset) *offset = 0;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::NextListEntry(u32* offset) const {
  if (!HasList()) return ZK_LIST_STATE;
  if (!offset || *offset + LIST_NAME > list_.size()) return ZK_BAD_PARAMETER;
  const u32 len = Get16(&list_[*offset + LIST_LENGTH]);
  // A length of 0 would give the same entry for ever, so it is refused here.
  if (!len) return ZK_BAD_PARAMETER;
  if (*offset + len + LIST_NAME > list_.size()) return ZK_AT_END;
  *offset += len;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::FindListEntryAt(u32 type, s32 nameLength, const char16_t* name, s32 instance,
                                   u64 cluster, u32 record, u32* offset) const {
  if (!HasList()) return ZK_NTFS_NOT_FOUND;
  // Picks the part that covers a position: of the matching entries starting at or below cluster,
  // the one that starts highest. With parts at 0, 500 and 900, cluster 600 gives the entry at 500.
  u32 found = ~0u;
  u64 best = 0;
  for (u32 at = 0; at + LIST_NAME <= list_.size(); at += Get16(&list_[at + LIST_LENGTH])) {
    const u8* e = &list_[at];
    if (!Get16(e + LIST_LENGTH)) break;
    const u32 t = Get32(e + LIST_TYPE);
    // Entries are sorted by type, so nothing behind a greater type can match.
    if (t > type) break;
    if (t != type) continue;
    const u32 len = e[LIST_NAME_LENGTH];
    if (nameLength == ATTR_NO_NAME && len) continue;
    if (nameLength >= 0 &&
        (len != static_cast<u32>(nameLength) || CompareWith(e + e[LIST_NAME_OFFSET], len, len, name)))
      continue;
    if (record != ~0u && Get32(e + LIST_RECORD) != record) continue;
    if (instance >= 0 && Get16(e + LIST_INSTANCE) != static_cast<u16>(instance)) continue;
    const u64 start = Get64(e + LIST_LOWEST_VCN);
    if (start > cluster || (found != ~0u && start < best)) continue;
    found = at;
    best = start;
  }
  if (found == ~0u) return ZK_NTFS_NOT_FOUND;
  if (offset) *offset = found;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::StartListWalk(u32* offset) {
  // Works like the attribute walk: one at a time, with its offset kept right by InsertListEntry
  // and RemoveListEntries. A start that fails leaves no walk behind.
  EndListWalk();
  u32 at = 0;
  const ZKSTATUS rc = FirstListEntry(&at);
  if (rc != ZK_OK) return rc;
  listWalk_ = at;
  if (offset) *offset = at;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::StartListWalkAt(u32 type, s32 nameLength, const char16_t* name, s32 instance,
                                   u64 cluster, u32 record, u32* offset) {
  EndListWalk();
  if (!HasList()) return ZK_LIST_STATE;
  u32 at = 0;
  const ZKSTATUS rc = FindListEntryAt(type, nameLength, name, instance, cluster, record, &at);
  if (rc != ZK_OK) return rc;
  listWalk_ = at;
  if (offset) *offset = at;
  return ZK_OK;
}

ZKSTATUS NTFS_FRS::NextListWalk(u32* offset) {
  if (listWalk_ == ~0u) return ZK_LIST_STATE;
  ZKSTATUS rc = ZK_OK;
  if (flags_ & 0x200) {
    flags_ &= ~0x200u;
    // After a removal the walk already stands on the next entry, unless the removed one was the
    // last.
    if (listWalk_ + LIST_NAME > list_.size()) rc = ZK_AT_END;
  } else {
    rc = NextListEntry(&listWalk_);
  }
  if (rc == ZK_OK && offset) *offset = listWalk_;
  return rc;
}

void NTFS_FRS::EndListWalk() {
  listWalk_ = ~0u;
  flags_ &= ~0x200u;
}

// ---- Named forms over the record and attribute work ----

ZKSTATUS NTFS_FRS::DeleteResidentAttr(NTFS_ATTR** attr) {
  if (!attr || !*attr) return ZK_BAD_PARAMETER;
  // The kind is checked before anything is touched, so a refusal leaves the attribute open and the
  // caller's pointer as it was.
  if ((*attr)->NonResident()) return ZK_NEEDS_RESIDENT;
  return DeleteAttr(attr);
}

ZKSTATUS NTFS_FRS::DeleteNonResidentAttr(NTFS_ATTR** attr) {
  if (!attr || !*attr) return ZK_BAD_PARAMETER;
  if (!(*attr)->NonResident()) return ZK_NEEDS_NONRESIDENT;
  return DeleteAttr(attr);
}

ZKSTATUS NTFS_FRS::FindAttr(u32 record, u32 type, s32 nameLength, const char16_t* name, s32 instance,
                            u32 firstPart, u32* offset) {
  if (type == ATTR_END) return ZK_NOT_LOADED;
  const u8* r = Record(record);
  if (!r || !offset) return ZK_NTFS_NOT_FOUND;
  // Whatever the search reports, callers of this form see only found or not found.
  return FindAttrInRecord(r, volume_->RecordBytes(), type, nameLength, name, instance, firstPart, offset) ==
                 ZK_OK
             ? ZK_OK
             : ZK_NTFS_NOT_FOUND;
}

ZKSTATUS NTFS_FRS::IsDirectory(u32* out) {
  if (!out) return ZK_BAD_PARAMETER;
  if (!(flags_ & 1)) return ZK_NOT_LOADED;
  return volume_->IsDirectory(number_, out);
}

ZKSTATUS NTFS_FILESYSTEM::OpenFrsAttr(u32 n, u32 type, s32 nameLength, const char16_t* name,
                                      NTFS_FRS** record, NTFS_ATTR** attr) {
  if (!record || !attr) return ZK_BAD_PARAMETER;
  *attr = nullptr;
  ZKSTATUS rc = OpenFrs(n, FRS_MODE_IN_USE, record);
  if (rc != ZK_OK) return rc;
  rc = (*record)->OpenAttr(ATTR_MODE_EITHER, type, nameLength, name, 0, attr);
  // This also clears the caller's record pointer, so after a failure there is nothing left to
  // close.
  if (rc != ZK_OK) (void)CloseFrs(record);  // already failing: the open's status stands
  return rc;
}

ZKSTATUS NTFS_FILESYSTEM::CloseFrsAttr(NTFS_FRS** record, NTFS_ATTR** attr) {
  if (!record || !*record) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = ZK_OK;
  // The attribute goes first, because closing the record may delete it together with its
  // attributes. Both closes are always tried, and the attribute's error is preferred over the
  // record's.
  if (attr && *attr) rc = (*record)->CloseAttr(attr);
  const ZKSTATUS closed = CloseFrs(record);
  return rc == ZK_OK ? closed : rc;
}

ZKSTATUS NTFS_FILESYSTEM::OpenFrsIndex(u32 n, u32 nameLength, const char16_t* name, NTFS_FRS** record,
                                       NTFS_INDEX** index) {
  if (!record || !index) return ZK_BAD_PARAMETER;
  *index = nullptr;
  ZKSTATUS rc = OpenFrs(n, FRS_MODE_IN_USE, record);
  if (rc != ZK_OK) return rc;
  // The record's own use is held beside the index, so the two have to be given back together
  // through CloseFrsIndex.
  rc = OpenIndex(this, n, 2, index, nameLength, name);
  if (rc != ZK_OK) (void)CloseFrs(record);  // already failing: the open's status stands
  return rc;
}

ZKSTATUS NTFS_FILESYSTEM::CloseFrsIndex(NTFS_FRS** record, NTFS_INDEX** index) {
  if (!record || !*record) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = ZK_OK;
  if (index && *index) rc = CloseIndex(index);
  const ZKSTATUS closed = CloseFrs(record);
  return rc == ZK_OK ? closed : rc;
}

void NTFS_FILESYSTEM::FormatFrs(u8* buffer, u16 flags, u32 n) const {
  FormatRecord(buffer, recordBytes_, flags, n, major_, minor_);
}

ZKSTATUS NTFS_FILESYSTEM::GetBadClusterCount(u64* count) {
  if (!count) return ZK_BAD_PARAMETER;
  *count = 0;
  if (!Mounted()) return ZK_NOT_LOADED;
  NTFS_FRS* bad = nullptr;
  NTFS_ATTR* stream = nullptr;
  ZKSTATUS rc = OpenFrsAttr(kBadClusRecord, ATTR_TYPE_DATA, 4, u"$Bad", &bad, &stream);
  if (rc != ZK_OK) return rc;
  if (!stream->NonResident()) rc = ZK_NEEDS_NONRESIDENT;
  // The $Bad stream is sparse: it has real clusters only where the volume's are bad, and holes,
  // with a negative cluster, elsewhere. A hole, a run of 3 clusters and another hole add 3 to the
  // count.
  for (const NTFS_RUN* r = stream->Runs(); rc == ZK_OK && r; r = r->next)
    if (r->cluster >= 0) *count += r->count;
  const ZKSTATUS closed = CloseFrsAttr(&bad, &stream);
  return rc == ZK_OK ? closed : rc;
}

RUN_SET* NTFS_FRS::GetRunSet() {
  // Collects the runs of the non-resident attributes in the base record. The result is built once,
  // kept and owned by this object until Close, and not renewed when runs change later, so callers
  // must not delete it.
  if (runSet_) return runSet_;
  if (!Valid()) return nullptr;
  RUN_SET* set = new (std::nothrow) RUN_SET;
  if (!set) return nullptr;
  const u32 rb = volume_->RecordBytes();
  const u8* b = Base();
  u32 at = 0;
  ZKSTATUS rc = FirstAttrInRecord(b, rb, &at);
  bool any = false;
  for (; rc == ZK_OK; rc = NextAttrInRecord(b, rb, &at)) {
    const u8* a = b + at;
    if (!a[ATTR_NONRESIDENT]) continue;
    RUN_DECODE runs;
    // Decoding starts at the part's own first position, because the pairs hold only lengths and
    // relative clusters.
    runs.vcn = static_cast<s64>(Get64(a + ATTR_LOWEST_VCN));
    if (DecodePartRuns(a, Get16(a + ATTR_LENGTH), volume_->ClusterCount(), &runs) != ZK_OK) {
      rc = ZK_CORRUPT;
      break;
    }
    if (runs.first && set->Append(runs.first, any ? 4 : 1) != ZK_OK) rc = ZK_NO_MEMORY;
    if (runs.first) any = true;
    FreeNodes(&runs.first);
    if (rc != ZK_OK) break;
  }
  // The normal end of the loop is ZK_AT_END. A record without runs gives null just as an error
  // does.
  if ((rc != ZK_OK && rc != ZK_AT_END) || !any) {
    delete set;
    return nullptr;
  }
  runSet_ = set;
  return runSet_;
}

ZKSTATUS RemoveFileNamesOfParent(NTFS_FRS* frs, u32 parent) {
  if (!frs || !frs->Valid()) return ZK_NOT_LOADED;
  std::vector<FILE_NAME_AT> names;
  std::vector<u32> records;
  for (auto& f : CollectFileNames(frs))
    if (static_cast<u32>(f.Parent()) == parent) {
      // Noted before the names are moved into the vector, since the removal takes that over. The
      // parent is compared by record number alone: the cast cuts off the sequence in the upper
      // bits.
      if (f.record != frs->Number()) records.push_back(f.record);
      names.push_back(std::move(f));
    }
  ZKSTATUS rc = RemoveFileNameRecords(frs, std::move(names));
  for (u32 n : records) {
    // The extension record goes out now; one left empty was freed already.
    const s32 h = frs->GetFrsBufHandle(n);
    // A negative handle means that the extension record was freed when its last attribute went, so
    // there is nothing to write.
    if (rc != ZK_OK || h < 0) continue;
    rc = frs->Volume()->WriteFrs(n, frs->GetFrsBuf(h));
    // Already on disk, so the flush at close need not write the same image again.
    if (rc == ZK_OK) (void)frs->SetFrsBufDirty(h, 0);  // h is an open handle
  }
  return rc;
}

ZKSTATUS RemoveClusterRanges(NTFS_FRS* frs, const NTFS_RUN* ranges) {
  // Takes the given cluster ranges out of the attributes that start in the base record. It gathers
  // their places, opens them all, and only then cuts, because a cut may move records and make the
  // remaining offsets wrong.
  if (!frs || !frs->Valid()) return ZK_NOT_LOADED;
  const u32 rb = frs->Volume()->RecordBytes();
  // The attributes first: cutting moves the records' bytes.
  std::vector<u32> places;
  u32 at = 0;
  ZKSTATUS rc = FirstAttrInRecord(frs->Base(), rb, &at);
  for (; rc == ZK_OK; rc = NextAttrInRecord(frs->Base(), rb, &at))
    if (frs->Base()[at + ATTR_NONRESIDENT] && Get64(frs->Base() + at + ATTR_LOWEST_VCN) == 0)
      places.push_back(at);
  if (rc != ZK_AT_END) return rc;
  std::vector<NTFS_ATTR*> attrs;
  rc = ZK_OK;
  for (u32 place : places) {
    NTFS_ATTR* a = nullptr;
    rc = frs->OpenAttrOfRecord(frs->Number(), place, &a);
    if (rc != ZK_OK) break;
    attrs.push_back(a);
  }
  for (NTFS_ATTR* a : attrs) {
    for (const NTFS_RUN* range = ranges; rc == ZK_OK && range; range = range->next) {
      // Holes and empty ranges name no clusters.
      if (range->cluster < 0 || !range->count) continue;
      const u64 first = static_cast<u64>(range->cluster), end = first + range->count;
      // The lowest cluster of the range the attribute holds, if any.
      u64 from = end;
      for (const NTFS_RUN* r = a->Runs(); r; r = r->next) {
        if (r->cluster < 0) continue;
        const u64 start = static_cast<u64>(r->cluster), stop = start + r->count;
        // For the range 100 to 109 and a run of 10 clusters at 104, the overlap begins at 104, so
        // from is 104 and the cut below takes 110 - 104 = 6 clusters.
        if (start < end && stop > first) from = std::min(from, std::max(first, start));
      }
      // Still at its starting value, so no run of this attribute touches the range.
      if (from == end) continue;
      rc = a->CutClusters(static_cast<u32>(from), static_cast<u32>(end - from));
      if (rc != ZK_OK) {
        DbgPrintf("Attribute %lu had an error removing clusters. Error %lu\n",
                  static_cast<unsigned long>(a->Type()), static_cast<unsigned long>(rc));
        break;
      }
      DbgPrintf("Attribute %lu had clusters %lu to %lu removed\n", static_cast<unsigned long>(a->Type()),
                static_cast<unsigned long>(from), static_cast<unsigned long>(end - 1));
    }
  }
  // The opened attributes are closed after an error too, which gives back their slots; the first
  // error is the one reported.
  for (NTFS_ATTR* a : attrs) {
    const ZKSTATUS closed = frs->CloseAttr(&a);
    if (rc == ZK_OK) rc = closed;
  }
  frs->MarkDirty(frs->Number());
  return rc;
}

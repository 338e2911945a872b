// The secondary's descriptors joined into the target's $Secure: reuse only for
// equal bytes, copies under new ids (a hash collision among them), ntfssecaudit's
// verdict on the result, the limits, 1.x volumes, and hostile $SII/$SDS contents.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NtfsMergeDisk.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsMerge.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSecurity.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

using namespace ntfstest;
using zktest::Quote;

// MFT record 9 holds $Secure on a 3.x volume: its $SDS stream keeps the descriptors, and its $SII
// and $SDH indexes find them by id and by hash.
constexpr u32 kSecure = 9;
// The two volumes touch: 2048 + 32768 = 34816, where the second begins. The merging tests here
// take partition 0 as the target and partition 1 as the secondary.
const MergeLayout kTwoPrimaries{{2048, 34816}, {32768, 32768}, {false, false}, {"", ""}};

bool Tools() {
  for (const char* t : {"mkntfs", "ntfscp", "ntfscat", "ntfssecaudit", "sfdisk", "mkfs.fat"})
    if (!zktest::RequireTool(t)) return false;
  return true;
}

// The dump comes from a cut-out copy of the partition, so it shows the image as it stands at the
// call. The tests call it only outside Start and Stop, when no mounted volume is still writing.
// The output file is overwritten each time; the returned vector is the caller's own.
std::vector<u8> SdsBytes(MergeDisk& disk, int i) {
  const std::string part = disk.Cut(i);
  const std::string out = disk.Dir().File("sds.bin");
  zktest::RunOk("ntfscat -i 9 -a 0x80 -n '$SDS' " + Quote(part) + " > " + Quote(out));
  return ReadFile(out);
}

// Copies host files into a partition, then gives some of them modes.
void Fill(MergeDisk& disk, int i, const std::vector<std::string>& names,
          const std::vector<std::pair<std::string, std::string>>& modes, unsigned seed) {
  const std::string part = disk.Cut(i);
  for (size_t k = 0; k < names.size(); ++k) {
    // The seed numbers both the host file and its contents, so two calls need seeds far enough
    // apart: 10 with two files and 20 with five do not meet.
    const std::string src = disk.Dir().File("src " + std::to_string(seed + k));
    SeededFile(src, 3000 + 517 * k, static_cast<unsigned>(seed + k));
    zktest::RunOk("ntfscp -q " + Quote(part) + " " + Quote(src) + " " + Quote(names[k]) + " 2>&1");
  }
  // The order of modes settles the ids: each descriptor new to the volume takes the next free one,
  // starting at 0x102 after the two mkntfs made.
  for (const auto& [mode, path] : modes)
    zktest::RunOk("ntfssecaudit " + Quote(part) + " " + mode + " " + Quote(path) + " 2>&1");
  // The tools changed only the cut-out copy; without this paste the image would keep the old
  // volume.
  disk.Paste(i, part);
}

// The security id in a record's $STANDARD_INFORMATION.
u32 RecordSecurityId(NTFS_FILESYSTEM* v, const char* path) {
  u32 record = 0, parent = 0;
  EXPECT_EQ(v->FindFileByPath(path, &record, &parent), ZK_OK) << path;
  NTFS_FILESYSTEM::RECORD_SET set;
  EXPECT_EQ(v->ReadRecordSet(record, &set), ZK_OK);
  // The 3.x form of the value is 72 bytes with the security id at byte 52. The 48-byte form ends
  // before that field, so this helper is only for files that carry the long form.
  u8 si[72] = {};
  u32 got = 0;
  EXPECT_EQ(v->ReadData(set, ATTR_TYPE_STANDARD_INFORMATION, 0, nullptr, 0, si, 72, &got, nullptr), ZK_OK);
  EXPECT_EQ(got, 72u);
  return Get32(si + 52);
}

// Gives the file at path security id through the record's own update.
void GiveSecurityId(NTFS_FILESYSTEM* v, const char* path, u32 id) {
  u32 record = 0, parent = 0;
  ASSERT_EQ(v->FindFileByPath(path, &record, &parent), ZK_OK);
  SECURITY_ID_MAP map;
  const u32 old = RecordSecurityId(v, path);
  SECURITY_MAP_ROW row;
  // A one-row map from the file's present id to the wanted one makes the merge's own update
  // routine do the work. The row must name the id the record holds now, or nothing would match.
  row.secondaryId = old;
  row.targetId = id;
  map.rows.push_back(row);
  NTFS_FRS frs;
  ASSERT_EQ(frs.Open(v, record, FRS_MODE_IN_USE), ZK_OK);
  bool changed = false;
  ASSERT_EQ(UpdateNtfs3SecurityId(&frs, map, &changed), ZK_OK);
  EXPECT_TRUE(changed);
  // The record is closed before the id is read back, because RecordSecurityId reads it through the
  // volume and not through this open record.
  ASSERT_EQ(frs.Close(), ZK_OK);
  EXPECT_EQ(RecordSecurityId(v, path), id);
}

// A descriptor of other bytes whose hash equals the given one's: a mask changed,
// the group SID's last sub-authority chosen to bring the hash back.
std::vector<u8> Collision(const std::vector<u8>& d) {
  std::vector<u8> c = d;
  // Byte 16 of a self-relative descriptor is the offset of its DACL. The ACL header takes 8 bytes
  // and the ACE header 4, which puts the first mask at DACL + 12.
  const u32 dacl = Get32(&c[16]);
  Put32(&c[dacl + 12], Get32(&c[dacl + 12]) ^ 0x10000);   // the first ACE's mask
  const u32 want = SecurityHash(d.data(), static_cast<u32>(d.size()));
  const u32 last = static_cast<u32>(c.size() / 4 * 4 - 4);
  const u32 prefix = SecurityHash(c.data(), last);
  // The hash rotates its running value left by 3 and adds the next dword, so the last dword must
  // be the wanted hash less the rotated prefix, modulo 2^32. With want 5 and prefix 1 the rotated
  // prefix is 8 and the dword 0xFFFFFFFD; adding them wraps back to 5.
  Put32(&c[last], want - ((prefix << 3) | (prefix >> 29)));
  return c;
}

// The length at byte 16 of an entry counts its header too. The header is dropped because it holds
// the entry's id and offset, which differ between two streams even when the descriptors are equal.
// The offset must be that of a whole entry inside sds.
std::vector<u8> Descriptor(const std::vector<u8>& sds, u64 offset) {
  const u32 length = Get32(&sds[offset + 16]);
  return std::vector<u8>(sds.begin() + static_cast<long>(offset + SDS_HEADER_BYTES),
                         sds.begin() + static_cast<long>(offset + length));
}

// Builds a secondary whose descriptors are partly equal to the target's, partly new and one only
// equal by hash, merges them, then checks the map, the records changed through it and the bytes of
// the target's $SDS.
TEST(NtfsMergeSecurity, ReusesOnlyEqualBytesAndCopiesTheRestUnderNewIds) {
  ASSERT_TRUE(Tools());
  MergeDisk disk;
  ASSERT_TRUE(disk.Make(kTwoPrimaries));
  Fill(disk, 0, {"t1.bin", "t2.bin"}, {{"640", "/t1.bin"}, {"604", "/t2.bin"}}, 10);
  // 640 as the target's (0x102), 600 and 644 of its own (0x103, 0x104); s5 keeps
  // the short $STANDARD_INFORMATION ntfscp gives.
  Fill(disk, 1, {"s1.bin", "s2.bin", "s3.bin", "s4.bin", "s5.bin"},
       {{"640", "/s1.bin"}, {"600", "/s2.bin"}, {"644", "/s3.bin"}}, 20);
  // The collision: bytes other than the target's 0x102 under its hash, at 0x105.
  const std::vector<u8> targetSds = SdsBytes(disk, 0);
  // The walk goes entry by entry through the first half and ends at a zero length, the unused
  // space after the last entry. SdsStoredLength takes the descriptor's length without the header,
  // hence the subtraction.
  std::vector<u8> t102;
  for (u64 at = 0; at + SDS_HEADER_BYTES < SDS_MIRROR_DISTANCE && Get32(&targetSds[at + 16]);
       at += SdsStoredLength(Get32(&targetSds[at + 16]) - SDS_HEADER_BYTES))
    if (Get32(&targetSds[at + 4]) == 0x102) t102 = Descriptor(targetSds, at);
  ASSERT_FALSE(t102.empty());
  const std::vector<u8> collision = Collision(t102);
  ASSERT_NE(collision, t102);
  ASSERT_EQ(SecurityHash(collision.data(), static_cast<u32>(collision.size())),
            SecurityHash(t102.data(), static_cast<u32>(t102.size())));
  ASSERT_TRUE(disk.Start());
  {
    NTFS_FILESYSTEM* s = disk.Mount(1);
    ASSERT_NE(s, nullptr);
    NTFS_INDEX* sii = nullptr;
    NTFS_INDEX* sdh = nullptr;
    ASSERT_EQ(OpenIndex(s, kSecure, 2, &sii, 4, u"$SII"), 0u);
    ASSERT_EQ(OpenIndex(s, kSecure, 2, &sdh, 4, u"$SDH"), 0u);
    u32 id = 0;
    u64 offset = 0, placed = 0;
    // The scan yields the next free id and the next free offset. The secondary holds 0x100 to
    // 0x104 by now, so 0x105 comes next.
    ASSERT_EQ(ScanSecurityIds(sii, s->MajorVersion(), &id, &offset), 0u);
    ASSERT_EQ(id, 0x105u);
    ASSERT_EQ(AddSecurityDescriptor(sii, sdh, collision.data(), static_cast<u32>(collision.size()), id, offset,
                                    &placed),
              0u);
    EXPECT_EQ(CloseIndex(&sii), 0u);
    EXPECT_EQ(CloseIndex(&sdh), 0u);
    // The file moves from 0x104 to the colliding 0x105. The entry of 0x104 stays in $SDS, so the
    // map still gets a row for it.
    GiveSecurityId(s, "\\s3.bin", 0x105);
    ASSERT_EQ(s->UnInit(), ZK_OK);
  }
  disk.Stop();
  // 604 on the secondary gets 0x106; the target holds those bytes as 0x103.
  {
    const std::string part = disk.Cut(1);
    zktest::RunOk("ntfssecaudit " + Quote(part) + " 604 /s4.bin 2>&1");
    disk.Paste(1, part);
    EXPECT_EQ(AuditKeyLine(part, "/s4.bin", nullptr), "0x106");
    // Auditing the secondary before the merge shows that the entry added by hand is consistent, so
    // a later complaint about the target comes from the merge.
    const auto audit = zktest::Run("ntfssecaudit -a " + Quote(part) + " 2>&1");
    ASSERT_EQ(audit.status, 0) << audit.output;
  }
  // Kept from before the merge, so that each copy can be compared with its source at the row's
  // sourceOffset.
  const std::vector<u8> secondarySds = SdsBytes(disk, 1);
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* t = disk.Mount(0);
  NTFS_FILESYSTEM* s = disk.Mount(1);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(s, nullptr);
  SECURITY_ID_MAP map;
  ASSERT_EQ(MergeSecurityData(t, s, &map), ZK_OK) << disk.LogText();
  // The target holds 0x100 to 0x103, so copies are numbered from 0x104 in the order of the
  // secondary's ids: 0x103 becomes 0x104, 0x104 becomes 0x105, 0x105 becomes 0x106. The collision
  // at 0x105 is copied although its hash equals that of the target's 0x102, and 0x106 takes no new
  // id because the target has its bytes at 0x103.
  struct Expect {
    u32 secondary, target, copy;
  } expected[] = {{0x100, 0x100, 0}, {0x101, 0x101, 0}, {0x102, 0x102, 0}, {0x103, 0x104, 1},
                  {0x104, 0x105, 1}, {0x105, 0x106, 1}, {0x106, 0x103, 0}};
  ASSERT_EQ(map.rows.size(), std::size(expected));
  for (size_t k = 0; k < map.rows.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(map.rows[k].secondaryId, expected[k].secondary);
    EXPECT_EQ(map.rows[k].targetId, expected[k].target);
    EXPECT_EQ(map.rows[k].copy, expected[k].copy);
    EXPECT_EQ(map.Map(expected[k].secondary), expected[k].target);
  }
  // Secondary records through the map: 0x106 becomes the target's 0x103, the
  // collision at 0x105 its copy 0x106; a 48-byte value stays as it is.
  struct Remap {
    // The ids before and after are looked at only where changed is true; the zeros for s5 are
    // never compared.
    const char* path;
    u32 before, after;
    bool changed;
  } remaps[] = {{"\\s4.bin", 0x106, 0x103, true}, {"\\s3.bin", 0x105, 0x106, true}, {"\\s5.bin", 0, 0, false}};
  for (const Remap& m : remaps) {
    SCOPED_TRACE(m.path);
    u32 record = 0, parent = 0;
    ASSERT_EQ(s->FindFileByPath(m.path, &record, &parent), ZK_OK);
    NTFS_FILESYSTEM::RECORD_SET set;
    ASSERT_EQ(s->ReadRecordSet(record, &set), ZK_OK);
    const std::vector<u8> was = set.base;
    if (m.changed) {
      EXPECT_EQ(RecordSecurityId(s, m.path), m.before);
    }
    NTFS_FRS frs;
    ASSERT_EQ(frs.Open(s, record, FRS_MODE_IN_USE), ZK_OK);
    // Starts as the opposite of what is expected, so the check passes only if the call sets the
    // flag itself.
    bool changed = !m.changed;
    ASSERT_EQ(UpdateNtfs3SecurityId(&frs, map, &changed), ZK_OK);
    EXPECT_EQ(changed, m.changed);
    ASSERT_EQ(frs.Close(), ZK_OK);
    if (m.changed) {
      EXPECT_EQ(RecordSecurityId(s, m.path), m.after);
    } else {
      ASSERT_EQ(s->ReadRecordSet(record, &set), ZK_OK);
      // The whole base record is compared, so a change to any byte of it would show, not only one
      // in the id field.
      EXPECT_EQ(set.base, was);
    }
  }
  ASSERT_EQ(t->UnInit(), ZK_OK);
  ASSERT_EQ(s->UnInit(), ZK_OK);
  disk.Stop();
  const std::string part = disk.Cut(0);
  const auto audit = zktest::Run("ntfssecaudit -a " + Quote(part) + " 2>&1");
  EXPECT_EQ(audit.status, 0) << audit.output;
  EXPECT_NE(audit.output.find("No errors were found"), std::string::npos) << audit.output;
  // Each copy holds the secondary's bytes under its new id, in both halves, wholly
  // inside a first half.
  const std::vector<u8> merged = SdsBytes(disk, 0);
  for (const SECURITY_MAP_ROW& r : map.rows) {
    if (!r.copy) continue;
    SCOPED_TRACE(r.targetId);
    // Checked first and fatally, since the lines below index the stream as far as the end of the
    // mirrored entry.
    ASSERT_LE(r.targetOffset + SDS_MIRROR_DISTANCE + r.length, merged.size());
    EXPECT_LE(r.targetOffset % SDS_STRETCH + r.length, SDS_MIRROR_DISTANCE);
    EXPECT_EQ(Get32(&merged[r.targetOffset + 4]), r.targetId);
    // An entry names its own offset, so a copy needs a new header; only the descriptor behind it
    // can equal the secondary's bytes.
    EXPECT_EQ(Get64(&merged[r.targetOffset + 8]), r.targetOffset);
    EXPECT_EQ(Descriptor(merged, r.targetOffset), Descriptor(secondarySds, r.sourceOffset));
    // The mirror repeats the entry with its header, so the offset stored there is that of the
    // first half, not the mirror's own.
    EXPECT_TRUE(std::equal(&merged[r.targetOffset], &merged[r.targetOffset] + r.length,
                           &merged[r.targetOffset + SDS_MIRROR_DISTANCE]));
  }
  // The target's own files keep their descriptors.
  EXPECT_EQ(AuditKeyLine(part, "/t1.bin", nullptr), "0x102");
  EXPECT_EQ(AuditKeyLine(part, "/t2.bin", nullptr), "0x103");
}

// Fills the secondary with one descriptor more than the map has rows for, then expects the merge
// to give up with the image unchanged.
TEST(NtfsMergeSecurity, MoreThanTheTableHoldsIsRefusedBeforeAnyWrite) {
  ASSERT_TRUE(Tools());
  MergeDisk disk;
  ASSERT_TRUE(disk.Make(kTwoPrimaries));
  ASSERT_TRUE(disk.Start());
  {
    NTFS_FILESYSTEM* s = disk.Mount(1);
    ASSERT_NE(s, nullptr);
    NTFS_INDEX* sii = nullptr;
    NTFS_INDEX* sdh = nullptr;
    ASSERT_EQ(OpenIndex(s, kSecure, 2, &sii, 4, u"$SII"), 0u);
    ASSERT_EQ(OpenIndex(s, kSecure, 2, &sdh, 4, u"$SDH"), 0u);
    u32 id = 0;
    u64 offset = 0, placed = 0;
    ASSERT_EQ(ScanSecurityIds(sii, s->MajorVersion(), &id, &offset), 0u);
    // 0x100 and 0x101 are there: 924 more make 926.
    for (u32 k = 0; k < SECURITY_MAP_ROWS - 1; ++k, ++id) {
      std::vector<u8> d;
      DefaultSecurityDescriptor(1, &d);
      // A different dword in each descriptor gives each its own bytes, so no two of them are the
      // same descriptor.
      Put32(&d[32], 0x100000 + k);
      ASSERT_EQ(AddSecurityDescriptor(sii, sdh, d.data(), static_cast<u32>(d.size()), id, offset, &placed), 0u);
      // The next offset follows from where the entry was placed, not from where it was asked for,
      // because an entry that would not fit before the mirror half goes to the next stretch.
      offset = placed + SdsStoredLength(static_cast<u32>(d.size()));
    }
    EXPECT_EQ(CloseIndex(&sii), 0u);
    EXPECT_EQ(CloseIndex(&sdh), 0u);
    ASSERT_EQ(s->UnInit(), ZK_OK);
  }
  disk.Stop();
  // Taken after the filling is finished and the disk stopped, so any difference later can only
  // come from the merge run.
  const std::string before = zktest::Sha256(disk.Image());
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* t = disk.Mount(0);
  NTFS_FILESYSTEM* s = disk.Mount(1);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(s, nullptr);
  SECURITY_ID_MAP map;
  EXPECT_EQ(MergeSecurityData(t, s, &map), ZK_BAD_PARAMETER);
  disk.Stop();
  EXPECT_NE(disk.LogText().find("Too many security IDs"), std::string::npos);
  EXPECT_EQ(zktest::Sha256(disk.Image()), before);
}

// Adds count distinct descriptors of 128 stored bytes (the mask varies from seed)
// through the security-stream routines; the next offset goes back.
u64 AddDescriptors(NTFS_FILESYSTEM* v, u32 count, u32 seed) {
  NTFS_INDEX* sii = nullptr;
  NTFS_INDEX* sdh = nullptr;
  EXPECT_EQ(OpenIndex(v, kSecure, 2, &sii, 4, u"$SII"), 0u);
  EXPECT_EQ(OpenIndex(v, kSecure, 2, &sdh, 4, u"$SDH"), 0u);
  u32 id = 0;
  u64 offset = 0, placed = 0;
  // With a count of 0 the scanned offset goes back as it is, which is how the mirror test learns
  // where the free room starts.
  EXPECT_EQ(ScanSecurityIds(sii, v->MajorVersion(), &id, &offset), 0u);
  for (u32 k = 0; k < count; ++k, ++id) {
    std::vector<u8> d;
    DefaultSecurityDescriptor(1, &d);
    // Callers that fill both volumes must pass seeds whose ranges stay apart, or the merge would
    // find equal bytes and reuse them instead of copying.
    Put32(&d[32], seed + k);
    EXPECT_EQ(AddSecurityDescriptor(sii, sdh, d.data(), static_cast<u32>(d.size()), id, offset, &placed), 0u);
    offset = placed + SdsStoredLength(static_cast<u32>(d.size()));
  }
  EXPECT_EQ(CloseIndex(&sii), 0u);
  EXPECT_EQ(CloseIndex(&sdh), 0u);
  return offset;
}

// Leaves the target's first half nearly full, then merges five new descriptors, so that the copies
// have to cross into the next stretch without touching the mirror.
TEST(NtfsMergeSecurity, CopiesNearTheMirrorHalfStartTheNextStretch) {
  ASSERT_TRUE(Tools());
  MergeDisk disk;
  ASSERT_TRUE(disk.Make(kTwoPrimaries));
  ASSERT_TRUE(disk.Start());
  {
    NTFS_FILESYSTEM* t = disk.Mount(0);
    NTFS_FILESYSTEM* s = disk.Mount(1);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(s, nullptr);
    // The target's first half filled until one 128-byte entry is left room for.
    const u64 start = AddDescriptors(t, 0, 0);
    // 0x3FF80 is one 128-byte entry short of the mirror half at 0x40000. If start were 0x100,
    // (0x3FF80 - 0x100) / 128 = 2045 entries would end exactly at 0x3FF80.
    const u64 end = AddDescriptors(t, static_cast<u32>((0x3FF80 - start) / 128), 0x200000);
    // The two checks together pin the setup: one more entry still fits before the mirror half, two
    // do not.
    ASSERT_GT(end + 2 * 128, SDS_MIRROR_DISTANCE);
    ASSERT_LE(end + 128, SDS_MIRROR_DISTANCE);
    // This seed range shares no mask with the target's, so all five must be copied, while the two
    // descriptors mkntfs made are reused.
    AddDescriptors(s, 5, 0x300000);
    ASSERT_EQ(t->UnInit(), ZK_OK);
    ASSERT_EQ(s->UnInit(), ZK_OK);
  }
  disk.Stop();
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* t = disk.Mount(0);
  NTFS_FILESYSTEM* s = disk.Mount(1);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(s, nullptr);
  SECURITY_ID_MAP map;
  ASSERT_EQ(MergeSecurityData(t, s, &map), ZK_OK) << disk.LogText();
  u32 copies = 0;
  u64 last = 0;
  for (const SECURITY_MAP_ROW& r : map.rows) {
    if (!r.copy) continue;
    ++copies;
    EXPECT_LE(r.targetOffset % SDS_STRETCH + r.length, SDS_MIRROR_DISTANCE) << r.targetOffset;
    // Rows are met in the order of the secondary's ids, and each copy must lie beyond the one
    // before, including at the jump to the next stretch.
    EXPECT_GT(r.targetOffset, last);
    last = r.targetOffset;
  }
  EXPECT_EQ(copies, 5u);
  // At least one copy must have reached the second stretch, or the test would not have met the
  // boundary.
  EXPECT_GE(last, SDS_STRETCH);
  disk.Stop();
  const std::string part = disk.Cut(0);
  const auto audit = zktest::Run("ntfssecaudit -a " + Quote(part) + " 2>&1");
  EXPECT_EQ(audit.status, 0) << audit.output.substr(0, 3000);
  EXPECT_NE(audit.output.find("No errors were found"), std::string::npos) << audit.output.substr(0, 3000);
  const std::vector<u8> merged = SdsBytes(disk, 0);
  for (const SECURITY_MAP_ROW& r : map.rows) {
    if (!r.copy) continue;
    ASSERT_LE(r.targetOffset + SDS_MIRROR_DISTANCE + r.length, merged.size());
    EXPECT_EQ(Get32(&merged[r.targetOffset + 4]), r.targetId);
    // Here the copy is compared with the descriptor the map row itself carries, so no dump of the
    // secondary is needed.
    EXPECT_EQ(Descriptor(merged, r.targetOffset), r.descriptor);
    EXPECT_TRUE(std::equal(&merged[r.targetOffset], &merged[r.targetOffset] + r.length,
                           &merged[r.targetOffset + SDS_MIRROR_DISTANCE]));
  }
}

// Runs the merge once with the target and once with the secondary marked 1.x. Both must succeed
// with an empty map and an image that is unchanged, even though the secondary has a descriptor of
// its own.
TEST(NtfsMergeSecurity, AVersionOneVolumeOnEitherSideChangesNothing) {
  ASSERT_TRUE(Tools());
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    MergeDisk disk;
    ASSERT_TRUE(disk.Make(kTwoPrimaries));
    Fill(disk, 1, {"s1.bin"}, {{"600", "/s1.bin"}}, 30);
    SetMajorVersion(disk, side, 1);
    const std::string before = zktest::Sha256(disk.Image());
    ASSERT_TRUE(disk.Start());
    NTFS_FILESYSTEM* t = disk.Mount(0);
    NTFS_FILESYSTEM* s = disk.Mount(1);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(s, nullptr);
    // Makes sure the version was set on the side meant in this round, so the empty map is not owed
    // to something else.
    EXPECT_EQ((side == 0 ? t : s)->MajorVersion(), 1u);
    SECURITY_ID_MAP map;
    EXPECT_EQ(MergeSecurityData(t, s, &map), ZK_OK);
    EXPECT_TRUE(map.rows.empty());
    disk.Stop();
    EXPECT_EQ(zktest::Sha256(disk.Image()), before);
  }
}

// ---- $SII and $SDS from bytes ----

struct SecureBytes {
  std::vector<u8> root;
  // The stream has a fixed size and Add does not extend it, so the entries added must fit into
  // 4096 bytes.
  std::vector<u8> sds = std::vector<u8>(0x1000, 0);
  // Entries with a descriptor each at 16-byte steps.
  void Add(u32 id, u32 descriptorLength) {
    std::vector<u8> d(descriptorLength, 0);
    d[0] = 1;
    // The fill depends on the id, so entries with different ids get different bytes and their own
    // hashes.
    for (u32 k = 4; k < descriptorLength; ++k) d[k] = static_cast<u8>(id + k);
    const u32 hash = SecurityHash(d.data(), descriptorLength);
    const u32 length = descriptorLength + SDS_HEADER_BYTES;
    Put32(&sds[next], hash);
    Put32(&sds[next + 4], id);
    Put64(&sds[next + 8], next);
    Put32(&sds[next + 16], length);
    std::memcpy(&sds[next + SDS_HEADER_BYTES], d.data(), descriptorLength);
    // An $SII entry is 40 bytes: a 16-byte header, the id as key at 16, then from byte 20 a copy
    // of the $SDS header with hash, id, offset and length. The id thus stands in three places,
    // twice here and once in $SDS, which lets the cases below make them disagree.
    u8 e[40] = {};
    Put16(e + 0, 20);
    Put16(e + 2, SDS_HEADER_BYTES);
    Put16(e + IE_LENGTH, 40);
    Put16(e + IE_KEY_LENGTH, 4);
    Put32(e + IE_KEY, id);
    Put32(e + 20, hash);
    Put32(e + 24, id);
    Put64(e + 28, next);
    Put32(e + 36, length);
    entries.insert(entries.end(), e, e + 40);
    next += SdsStoredLength(descriptorLength);
  }
  std::vector<u8> entries;
  // Offset of the next entry, also written into both of its headers. A descriptor of 60 bytes
  // moves it by 60 + 20 = 80, or 0x50, already a multiple of 16.
  u64 next = 0;
  // Wraps the collected entries in an index root and reads them back through the real index and
  // $SDS checks. The root is built anew on each call, so changes made to entries or sds beforehand
  // take effect. An sdsSize of 0 means the stream's actual size.
  ZKSTATUS Read(std::vector<SECURE_ENTRY>* out, u64 sdsSize = 0) {
    root.assign(32, 0);
    Put32(&root[4], COLLATION_ULONG);
    Put32(&root[8], 4096);
    root[12] = 1;
    Put32(&root[16], 16);
    // Sizes in the index header count from the header itself at byte 16: 16 for the header, the
    // entries, and 16 for the end entry. Two entries give 16 + 80 + 16 = 112.
    const u32 used = 16 + static_cast<u32>(entries.size()) + 16;
    Put32(&root[20], used);
    Put32(&root[24], used);
    root.insert(root.end(), entries.begin(), entries.end());
    u8 end[16] = {};
    Put16(end + IE_LENGTH, 16);
    Put16(end + IE_FLAGS, IE_END);
    root.insert(root.end(), end, end + 16);
    NTFS_INDEX index;
    ZKSTATUS rc = InitIndexFromRoot(&index, root.data(), static_cast<u32>(root.size()), 4096, false, 0, nullptr);
    if (rc != ZK_OK) return rc;
    const u64 size = sdsSize ? sdsSize : sds.size();
    return ReadSecureEntries(
        &index,
        [this, size](u64 offset, u8* buffer, u32 length) -> ZKSTATUS {
          // The offset is tested first, so the subtraction cannot wrap. With a size of 0x1000, an
          // offset of 0xFF0 and a length of 0x20 fail because only 0x10 bytes are left.
          if (offset > size || length > size - offset) return ZK_SEEK_ERROR;
          std::memcpy(buffer, &sds[offset], length);
          return ZK_OK;
        },
        size, out);
  }
};

// Changes one field at a time in an otherwise valid pair of entries and expects each change to be
// refused with the same code and no entries handed out.
TEST(NtfsMergeSecurity, HostileSecureContentsAreRefused) {
  struct Case {
    const char* what;
    u32 entry;        // which entry's field
    u32 at;           // byte in the $SII entry (0: in $SDS)
    u64 value;
    u32 width;
    u64 sdsAt;        // with at 0: this byte of $SDS
  } cases[] = {
      {"offset past $SDS", 1, 28, 0x2000, 8, 0},
      {"offset not on 16 bytes", 1, 28, 0x88, 8, 0},
      {"length 0", 0, 36, 0, 4, 0},
      {"length below a header and a descriptor", 0, 36, 39, 4, 0},
      {"length past the stream", 1, 36, 0x0FB0, 4, 0},
      {"length into the mirror half", 1, 36, 0x40000, 4, 0},
      {"header id other than the key", 1, 24, 0x777, 4, 0},
      {"data part too short", 0, 2, 12, 2, 0},
      {"$SDS header names another id", 1, 0, 0x999, 4, 0x50 + 4},
      {"$SDS bytes no longer match the hash", 0, 0, 0x55, 1, 30},
  };
  {
    // The unchanged pair must be read without error, which ties each refusal below to the one
    // field changed.
    SecureBytes ok;
    ok.Add(0x100, 60);
    ok.Add(0x101, 76);
    std::vector<SECURE_ENTRY> entries;
    ASSERT_EQ(ok.Read(&entries), ZK_OK);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].id, 0x101u);
    EXPECT_EQ(entries[1].offset, 0x50u);
    EXPECT_EQ(entries[1].length, 96u);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SecureBytes b;
    b.Add(0x100, 60);
    b.Add(0x101, 76);
    if (c.at) {
      // Entries lie 40 bytes apart, so entry 1 at byte 28 is byte 68: the offset field of the
      // second entry.
      u8* e = &b.entries[c.entry * 40 + c.at];
      if (c.width == 8) Put64(e, c.value);
      else if (c.width == 4) Put32(e, static_cast<u32>(c.value));
      else Put16(e, static_cast<u16>(c.value));
    } else if (c.width == 4) {
      Put32(&b.sds[c.sdsAt], static_cast<u32>(c.value));
    } else {
      // XOR with a nonzero value is sure to change the byte. Byte 30 lies behind the 20-byte
      // header, so the descriptor no longer gives the stored hash.
      b.sds[c.sdsAt] ^= static_cast<u8>(c.value);
    }
    std::vector<SECURE_ENTRY> entries;
    EXPECT_EQ(b.Read(&entries), ZK_BAD_INDEX_ENTRY);
    // The list must be empty even when only the second entry is bad and the first had already
    // passed.
    EXPECT_TRUE(entries.empty());
  }
  // Ids out of order (a key met twice).
  SecureBytes twice;
  // Both entries agree with their $SDS bytes, so the repeated key is the only thing wrong.
  twice.Add(0x101, 60);
  twice.Add(0x101, 60);
  std::vector<SECURE_ENTRY> entries;
  EXPECT_EQ(twice.Read(&entries), ZK_BAD_INDEX_ENTRY);
}

// Damages the $SII of a real volume on disk, then checks that the merge refuses it and leaves both
// partitions as they were.
TEST(NtfsMergeSecurity, AHostileSecondaryIsRefusedBeforeAnyWrite) {
  ASSERT_TRUE(Tools());
  MergeDisk disk;
  ASSERT_TRUE(disk.Make(kTwoPrimaries));
  Fill(disk, 1, {"s1.bin"}, {{"600", "/s1.bin"}}, 40);
  struct Case {
    const char* what;
    u32 at;
    u64 value;
  } cases[] = {{"an $SII offset past $SDS", 28, 0x7FFFFFF0}, {"an entry length of 0", 36, 0},
               {"an entry length past the stream", 36, 0x7FFFFFF0}};
  // Pasted back at the start of every round, so each case starts from the undamaged volume and
  // carries one change only.
  const std::string part = disk.Cut(1, "clean.img");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disk.Paste(1, part);
    ASSERT_TRUE(disk.Start());
    {
      NTFS_FILESYSTEM* s = disk.Mount(1);
      ASSERT_NE(s, nullptr);
      NTFS_FRS frs;
      ASSERT_EQ(frs.Open(s, kSecure, FRS_MODE_IN_USE), ZK_OK);
      NTFS_ATTR* root = nullptr;
      ASSERT_EQ(frs.OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_INDEX_ROOT, 4, u"$SII", 0, &root), ZK_OK);
      u32 length = 0;
      u8* v = root->GetResidentValue(&length);
      ASSERT_NE(v, nullptr);
      // The last keyed entry: 0x102, the one ntfssecaudit added.
      const u32 first = 16 + Get32(v + 16);
      u32 last = first;
      // The end entry carries no key, so the walk stops on it and keeps the entry before it.
      for (u32 at = first; !(Get16(v + at + IE_FLAGS) & IE_END); at += Get16(v + at + IE_LENGTH)) last = at;
      ASSERT_EQ(Get32(v + last + IE_KEY), 0x102u);
      if (c.at == 28) Put64(v + last + c.at, c.value);
      else Put32(v + last + c.at, static_cast<u32>(c.value));
      // The edit was made directly in the value's memory; marking the attribute tells it that
      // there is something to write back when it and the record are closed.
      root->MarkChanged();
      ASSERT_EQ(frs.CloseAttr(&root), ZK_OK);
      ASSERT_EQ(frs.Close(), ZK_OK);
      ASSERT_EQ(s->UnInit(), ZK_OK);
    }
    disk.Stop();
    // The damage is already in this hash, so the comparison covers only what the merge does.
    const std::string before = zktest::Sha256(disk.Image());
    ASSERT_TRUE(disk.Start());
    NTFS_FILESYSTEM* t = disk.Mount(0);
    NTFS_FILESYSTEM* s = disk.Mount(1);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(s, nullptr);
    SECURITY_ID_MAP map;
    EXPECT_EQ(MergeSecurityData(t, s, &map), ZK_BAD_INDEX_ENTRY);
    disk.Stop();
    EXPECT_EQ(zktest::Sha256(disk.Image()), before);
  }
}

}  // namespace

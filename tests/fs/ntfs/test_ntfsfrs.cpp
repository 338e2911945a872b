// Open records and attributes changed through the engine and checked by ntfs-3g's
// tools: resident values grown into clusters, two files grown in turns until one
// spreads over extension records with an attribute list and cut back until it is
// one record again, attributes inserted in order and removed with their clusters,
// writes into holes refused, and the mapping pairs a run list encodes to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "NtfsTestDisk.h"
#include "engine/disk/Memory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace ntfstest;

bool Tools() {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfscat", "ntfsinfo", "ntfsfix", "ntfsresize", "ntfscluster"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

// Files copied in by ntfscp get records 64 on; each is checked by its name.
void CopyIn(NtfsDisk& disk, const std::vector<std::pair<std::string, std::vector<u8>>>& files) {
  const std::string part = disk.Cut();
  for (const auto& f : files) {
    const std::string src = disk.Dir().File("src " + f.first);
    FILE* out = std::fopen(src.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    if (!f.second.empty()) std::fwrite(f.second.data(), 1, f.second.size(), out);
    std::fclose(out);
    zktest::RunOk("ntfscp -q " + zktest::Quote(part) + " " + zktest::Quote(src) + " " +
                  zktest::Quote(f.first));
  }
  disk.Paste(part);
}

std::string NameOf(PART_INFO* pi, u32 n) {
  char* text = nullptr;
  if (GetRecordNameText(pi, n, &text) != 0 || !text) return "";
  std::string s(text);
  EXPECT_EQ(zkFreeMemory(reinterpret_cast<void**>(&text)), 0u);
  return s;
}

std::vector<u8> Bytes(size_t n, u32 seed) {
  std::mt19937 gen(seed);
  std::vector<u8> v(n);
  for (auto& b : v) b = static_cast<u8>(gen());
  return v;
}

// The tools' view after the engine let go of the volume: the file's bytes, the
// repair check and the cluster accounting.
void ExpectToolsAgree(NtfsDisk& disk, u32 record, const std::vector<u8>& want) {
  EXPECT_TRUE(Cat(disk, "-i " + std::to_string(record)) == want) << "record " << record;
  const std::string part = disk.Cut();
  const zktest::RunResult fix = zktest::Run("ntfsfix -n " + zktest::Quote(part) + " 2>&1");
  EXPECT_EQ(fix.status, 0) << fix.output;
  EXPECT_EQ(ResizeCheck(disk), 0);
}

// A line of ntfscluster -i ("mft records in use", "initialized mft records").
std::string ClusterInfo(NtfsDisk& disk, const std::string& key) {
  const std::string out = zktest::RunOk("ntfscluster -i " + zktest::Quote(disk.Cut()) + " 2>/dev/null").output;
  const size_t at = out.find(key);
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

// Grows the unnamed $DATA of an open file by clusters, filling them from the model.
void Grow(NTFS_ATTR* a, std::vector<u8>* model, u32 clusters, u32 cb, u32 seed) {
  const u64 old = a->GetDataSize();
  ASSERT_EQ(a->AddClusts(clusters), 0u);
  const std::vector<u8> more = Bytes(static_cast<size_t>(clusters) * cb - (old % cb ? cb - old % cb : 0), seed);
  ASSERT_EQ(a->SetSizes(old + more.size(), ~0ull, ~0ull, 0), 0u);
  ASSERT_EQ(a->Write(old, more.data(), static_cast<u32>(more.size())), 0u);
  model->insert(model->end(), more.begin(), more.end());
}

class NtfsGrowInTurns : public ::testing::TestWithParam<u32> {};

TEST_P(NtfsGrowInTurns, SpreadsOverExtensionRecordsAndComesBack) {
  ASSERT_TRUE(Tools());
  const u32 cb = GetParam();
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c " + std::to_string(cb)));
  std::vector<u8> a = Bytes(100, 1), b = Bytes(120, 2);
  CopyIn(disk, {{"a.bin", a}, {"b.bin", b}});
  const std::string info0 = zktest::RunOk("ntfsinfo -i 64 " + zktest::Quote(disk.Cut()) + " 2>&1").output;
  ASSERT_EQ(info0.find("$ATTRIBUTE_LIST"), std::string::npos);
  // Extension records are not files: the records in use stay as they are.
  const std::string inUse = ClusterInfo(disk, "mft records in use");
  const std::string initialized = ClusterInfo(disk, "initialized mft records");
  ASSERT_FALSE(inUse.empty());

  ASSERT_TRUE(disk.Start());
  ASSERT_EQ(NameOf(disk.Part(), 64), "a.bin:5");
  ASSERT_EQ(NameOf(disk.Part(), 65), "b.bin:5");
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  const u64 freeBefore = fs->VolumeBitmap()->GetTotalClearCount();
  const u64 recordsInUse = fs->MftBitmap()->GetTotalSetCount();
  NTFS_FRS* fa = nullptr;
  NTFS_FRS* fb = nullptr;
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &fa), 0u);
  ASSERT_EQ(fs->OpenFrs(65, FRS_MODE_IN_USE, &fb), 0u);
  NTFS_ATTR* da = nullptr;
  NTFS_ATTR* db = nullptr;
  ASSERT_EQ(fa->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &da), 0u);
  ASSERT_EQ(fb->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &db), 0u);
  ASSERT_FALSE(da->NonResident());

  // Resident growth inside the record, then into clusters.
  a = Bytes(400, 3);
  ASSERT_EQ(da->ResizeResidentValue(400, a.data()), 0u);
  EXPECT_EQ(da->GetDataSize(), 400u);
  ASSERT_EQ(da->MakeNonResident(400), 0u);
  ASSERT_EQ(db->MakeNonResident(b.size()), 0u);
  ASSERT_TRUE(da->NonResident());
  a.resize((400 + cb - 1) / cb * cb, 0);
  ASSERT_EQ(da->SetSizes(a.size(), ~0ull, ~0ull, 0), 0u);
  b.resize((b.size() + cb - 1) / cb * cb, 0);
  ASSERT_EQ(db->SetSizes(b.size(), ~0ull, ~0ull, 0), 0u);

  // In turns: each file's next cluster lands after the other's, one run each time.
  const u32 turns = 700;
  for (u32 t = 0; t < turns; ++t) {
    Grow(da, &a, 1, cb, 100 + t);
    Grow(db, &b, 1, cb, 5000 + t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  EXPECT_GE(da->RunCount(), 500u);
  ASSERT_EQ(fa->Flush(), 0u);
  ASSERT_EQ(fb->Flush(), 0u);
  EXPECT_TRUE(fa->HasList());
  EXPECT_GE(fa->ExtensionRecords().size(), 2u);
  EXPECT_NE(da->PartRecord(), 64u);   // the first part left the base record
  {
    // The first part's record written by itself holds the change at once.
    const u32 part = da->PartRecord();
    ASSERT_EQ(da->SetSizes(a.size(), ~0ull, a.size() - 1, 0), 0u);
    ASSERT_EQ(da->WriteExtensionRecord(), 0u);
    std::vector<u8> onDisk(fs->RecordBytes());
    ASSERT_EQ(fs->ReadFrs(part, onDisk.data(), 1), 0u);
    EXPECT_EQ(std::memcmp(onDisk.data(), fa->Record(part), onDisk.size()), 0);
    ASSERT_EQ(da->SetSizes(a.size(), ~0ull, ~0ull, 0), 0u);
    EXPECT_EQ(da->RemoveObsoleteParts(0, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 2), ZK_BAD_MODE);
    EXPECT_EQ(fa->RemoveListEntries(static_cast<u32>(fa->List().size()), 8), ZK_BAD_PARAMETER);
    // Each listed part of the data found where its entry says, starting there.
    u32 parts = 0;
    u32 e = 0;
    for (ZKSTATUS rc = fa->FirstListEntry(&e); rc == ZK_OK; rc = fa->NextListEntry(&e)) {
      const u8* entry = &fa->List()[e];
      if (Get32(entry) != ATTR_TYPE_DATA) continue;
      u32 n = 0, at = 0;
      ASSERT_EQ(da->LoadPart(e, &n, &at), 0u);
      EXPECT_EQ(n, Get32(entry + LIST_RECORD));
      EXPECT_EQ(Get64(fa->Record(n) + at + ATTR_LOWEST_VCN), Get64(entry + LIST_LOWEST_VCN));
      ++parts;
      // A record whose sequence number is not the entry's is not the part.
      u8* r = fa->Record(n);
      Put16(r + FRS_SEQUENCE, static_cast<u16>(Get16(r + FRS_SEQUENCE) + 1));
      EXPECT_EQ(da->LoadPart(e, &n, &at), ZK_WRONG_BASE);
      Put16(r + FRS_SEQUENCE, static_cast<u16>(Get16(r + FRS_SEQUENCE) - 1));
    }
    EXPECT_GE(parts, 2u);
  }
  const std::vector<u32> extensions = fa->ExtensionRecords();
  const size_t extensionsOfB = fb->ExtensionRecords().size();
  EXPECT_GE(extensionsOfB, 2u);
  std::vector<u8> readBack(a.size());
  u32 got = 0;
  ASSERT_EQ(da->Read(0, readBack.data(), static_cast<u32>(readBack.size()), &got), 0u);
  EXPECT_EQ(got, a.size());
  EXPECT_TRUE(readBack == a);
  EXPECT_EQ(fa->CloseAttr(&da), 0u);
  EXPECT_EQ(fb->CloseAttr(&db), 0u);
  EXPECT_EQ(fs->CloseFrs(&fa), 0u);
  EXPECT_EQ(fs->CloseFrs(&fb), 0u);
  EXPECT_EQ(fs->MftBitmap()->GetTotalSetCount(), recordsInUse + extensions.size() + extensionsOfB);
  disk.Stop();

  ExpectToolsAgree(disk, 64, a);
  ExpectToolsAgree(disk, 65, b);
  const std::string info = zktest::RunOk("ntfsinfo -i 64 " + zktest::Quote(disk.Cut()) + " 2>&1").output;
  EXPECT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info;
  EXPECT_EQ(ClusterInfo(disk, "mft records in use"), inUse);
  EXPECT_EQ(ClusterInfo(disk, "initialized mft records"), initialized);

  // A fresh mount reads the parts through the list and cuts the file back, the
  // other grown file open all the while and read after it.
  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  ASSERT_EQ(fs->OpenFrs(65, FRS_MODE_IN_USE, &fb), 0u);
  ASSERT_EQ(fb->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &db), 0u);
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &fa), 0u);
  EXPECT_EQ(fa->ExtensionRecords().size(), extensions.size());
  ASSERT_EQ(fa->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &da), 0u);
  EXPECT_GE(da->RunCount(), 500u);
  ASSERT_EQ(da->TruncateClusters(5), 0u);
  a.resize(5 * cb);
  ASSERT_EQ(da->SetSizes(a.size(), ~0ull, ~0ull, 1), 0u);
  ASSERT_EQ(fa->Flush(), 0u);
  EXPECT_FALSE(fa->HasList());
  EXPECT_TRUE(fa->ExtensionRecords().empty());
  EXPECT_EQ(da->PartRecord(), 64u);
  EXPECT_EQ(fa->CloseAttr(&da), 0u);
  EXPECT_EQ(fs->CloseFrs(&fa), 0u);
  readBack.assign(b.size(), 0);
  ASSERT_EQ(db->Read(0, readBack.data(), static_cast<u32>(readBack.size()), &got), 0u);
  EXPECT_TRUE(readBack == b);
  EXPECT_EQ(fb->CloseAttr(&db), 0u);
  EXPECT_EQ(fs->CloseFrs(&fb), 0u);
  for (u32 n : extensions) EXPECT_FALSE(fs->MftBitmap()->IsSet(n)) << n;
  EXPECT_EQ(fs->MftBitmap()->GetTotalSetCount(), recordsInUse + extensionsOfB);
  disk.Stop();
  ExpectToolsAgree(disk, 64, a);
  ExpectToolsAgree(disk, 65, b);
  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);

  // Both files cut to nothing give every cluster back.
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &fa), 0u);
  ASSERT_EQ(fs->OpenFrs(65, FRS_MODE_IN_USE, &fb), 0u);
  ASSERT_EQ(fa->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &da), 0u);
  ASSERT_EQ(fb->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &db), 0u);
  ASSERT_EQ(db->TruncateClusters(0), 0u);
  ASSERT_EQ(db->SetSizes(0, ~0ull, ~0ull, 1), 0u);
  ASSERT_EQ(da->TruncateClusters(0), 0u);
  ASSERT_EQ(da->SetSizes(0, ~0ull, ~0ull, 1), 0u);
  ASSERT_EQ(da->WriteBackRuns(), 0u);
  {
    const u8* h = da->Header();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Get64(h + ATTR_HIGHEST_VCN), ~0ull);   // no positions, and no pairs
    EXPECT_EQ(h[Get16(h + ATTR_PAIRS_OFFSET)], 0u);
  }
  EXPECT_EQ(fs->CloseFrs(&fa), 0u);
  EXPECT_EQ(fs->CloseFrs(&fb), 0u);
  EXPECT_EQ(fs->VolumeBitmap()->GetTotalClearCount(), freeBefore);
  EXPECT_EQ(fs->MftBitmap()->GetTotalSetCount(), recordsInUse);
  disk.Stop();
  ExpectToolsAgree(disk, 64, {});
  ExpectToolsAgree(disk, 65, {});
  const std::string info2 = zktest::RunOk("ntfsinfo -i 64 " + zktest::Quote(disk.Cut()) + " 2>&1").output;
  EXPECT_EQ(info2.find("$ATTRIBUTE_LIST"), std::string::npos) << info2;
  EXPECT_EQ(ClusterInfo(disk, "mft records in use"), inUse);
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsGrowInTurns, ::testing::Values(512u, 4096u));

TEST(NtfsAttributes, InsertedInOrderAndRemovedWithTheirClusters) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  const std::vector<u8> data = Bytes(50, 7);
  CopyIn(disk, {{"s.bin", data}});

  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  const u32 freeBefore = fs->VolumeBitmap()->GetTotalClearCount();
  NTFS_FRS* f = nullptr;
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &f), 0u);
  // Opening the same record again shares the object.
  NTFS_FRS* again = nullptr;
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_ANY, &again), 0u);
  EXPECT_EQ(again, f);
  EXPECT_EQ(f->uses, 2u);
  EXPECT_EQ(fs->CloseFrs(&again), 0u);
  EXPECT_EQ(again, nullptr);

  const std::vector<u8> vb = Bytes(30, 8), vc = Bytes(20, 9);
  NTFS_ATTR* sb = nullptr;
  NTFS_ATTR* sc = nullptr;
  NTFS_ATTR* sa = nullptr;
  ASSERT_EQ(f->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_DATA, 1, u"c", 1, &sc, 20, vc.data()), 0u);
  ASSERT_EQ(f->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_DATA, 1, u"b", 1, &sb, 30, vb.data()), 0u);
  ASSERT_EQ(f->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, 1, u"A", 1, &sa), 0u);
  // The unnamed $DATA, then "A", "b", "c".
  std::vector<std::string> order;
  u32 at = 0;
  for (ZKSTATUS rc = FirstAttrInRecord(f->Base(), fs->RecordBytes(), &at); rc == 0;
       rc = NextAttrInRecord(f->Base(), fs->RecordBytes(), &at)) {
    const u8* h = f->Base() + at;
    if (Get32(h) != ATTR_TYPE_DATA) continue;
    order.push_back(h[ATTR_NAME_LENGTH] ? std::string(1, static_cast<char>(h[Get16(h + ATTR_NAME_OFFSET)])) : "-");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"-", "A", "b", "c"}));
  const std::vector<u8> va = Bytes(3 * 4096, 10);
  ASSERT_EQ(sa->AddClusts(3), 0u);
  ASSERT_EQ(sa->SetSizes(va.size(), ~0ull, ~0ull, 0), 0u);
  ASSERT_EQ(sa->Write(0, va.data(), static_cast<u32>(va.size())), 0u);
  EXPECT_EQ(fs->VolumeBitmap()->GetTotalClearCount(), freeBefore - 3);
  // A resident value is written whole only.
  EXPECT_EQ(sb->Write(1, vb.data(), 5), ZK_BAD_PARAMETER);
  EXPECT_EQ(f->CloseAttr(&sa), 0u);
  EXPECT_EQ(f->CloseAttr(&sb), 0u);
  EXPECT_EQ(f->CloseAttr(&sc), 0u);
  EXPECT_EQ(f->CloseAttr(&sc), ZK_BAD_PARAMETER);
  EXPECT_EQ(fs->CloseFrs(&f), 0u);
  disk.Stop();
  EXPECT_TRUE(Cat(disk, "-a 0x80 -n A -i 64") == va);
  EXPECT_TRUE(Cat(disk, "-a 0x80 -n b -i 64") == vb);
  EXPECT_TRUE(Cat(disk, "-a 0x80 -n c -i 64") == vc);
  ExpectToolsAgree(disk, 64, data);

  // Removing them gives the clusters back.
  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &f), 0u);
  for (const char16_t* name : {u"a", u"B", u"c"}) {
    NTFS_ATTR* s = nullptr;
    ASSERT_EQ(f->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, 1, name, 0, &s), 0u);
    ASSERT_EQ(f->DeleteAttr(&s), 0u);
    EXPECT_EQ(s, nullptr);
  }
  NTFS_ATTR* gone = nullptr;
  EXPECT_EQ(f->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, 1, u"b", 0, &gone), ZK_NTFS_NOT_FOUND);
  EXPECT_EQ(fs->CloseFrs(&f), 0u);
  EXPECT_EQ(fs->VolumeBitmap()->GetTotalClearCount(), freeBefore);
  disk.Stop();
  ExpectToolsAgree(disk, 64, data);
  const std::string info = zktest::RunOk("ntfsinfo -i 64 " + zktest::Quote(disk.Cut()) + " 2>&1").output;
  EXPECT_EQ(info.find("$DATA (b)"), std::string::npos) << info;
}

TEST(NtfsAttributes, AResidentValueTakesExactlyTheRoomLeft) {
  ASSERT_TRUE(Tools());
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  CopyIn(disk, {{"r.bin", Bytes(10, 12)}});
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_FRS* f = nullptr;
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &f), 0u);
  const u32 room = fs->RecordBytes() - Get32(f->Base() + FRS_BYTES_IN_USE);
  // A named stream of 24 + 8 header bytes and the rest as its value.
  const std::vector<u8> value(room - 32 + 1, 0x33);
  NTFS_ATTR* s = nullptr;
  EXPECT_EQ(f->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_DATA, 1, u"x", 1, &s, room - 32 + 1, value.data()),
            ZK_NTFS_NO_ROOM);
  ASSERT_EQ(f->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_DATA, 1, u"x", 1, &s, room - 32, value.data()), 0u);
  EXPECT_EQ(Get32(f->Base() + FRS_BYTES_IN_USE), fs->RecordBytes());
  // No room left to grow it where it is.
  EXPECT_EQ(s->ResizeResidentValue(room - 32 + 8, value.data()), ZK_NTFS_NO_ROOM);
  EXPECT_EQ(s->GetDataSize(), room - 32);
  EXPECT_EQ(f->CloseAttr(&s), 0u);
  EXPECT_EQ(fs->CloseFrs(&f), 0u);
  disk.Stop();
  EXPECT_TRUE(Cat(disk, "-a 0x80 -n x -i 64") == std::vector<u8>(value.begin(), value.end() - 1));
  ExpectToolsAgree(disk, 64, Bytes(10, 12));
}

TEST(NtfsAttributes, AWriteIntoAHoleWritesNothing) {
  ASSERT_TRUE(Tools());
  ASSERT_TRUE(zktest::RequireTool("ntfstruncate"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  CopyIn(disk, {{"h.bin", Bytes(9000, 11)}});
  {
    const std::string part = disk.Cut();
    zktest::RunOk("ntfstruncate " + zktest::Quote(part) + " 64 1000000 2>&1");
    disk.Paste(part);
  }
  const std::string before = zktest::Sha256(disk.Image());
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_FRS* f = nullptr;
  NTFS_ATTR* d = nullptr;
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &f), 0u);
  ASSERT_EQ(f->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &d), 0u);
  EXPECT_EQ(d->GetDataSize(), 1000000u);
  const std::vector<u8> bytes(8192, 0x5A);
  // From the data into the hole, and wholly inside it: nothing is written.
  EXPECT_EQ(d->Write(8000, bytes.data(), 8192), ZK_HOLE);
  EXPECT_EQ(d->Write(500000, bytes.data(), 100), ZK_HOLE);
  EXPECT_EQ(d->Write(d->ClusterCount() * 4096, bytes.data(), 1), ZK_SEEK_ERROR);
  std::vector<u8> zeros(4096, 1);
  u32 got = 0;
  ASSERT_EQ(d->Read(600000, zeros.data(), 4096, &got), 0u);
  EXPECT_EQ(zeros, std::vector<u8>(4096, 0));
  EXPECT_EQ(f->CloseAttr(&d), 0u);
  EXPECT_EQ(fs->CloseFrs(&f), 0u);
  disk.Stop();
  EXPECT_EQ(zktest::Sha256(disk.Image()), before);
}

NTFS_RUN* List(const std::vector<std::pair<s32, u32>>& runs) {
  NTFS_RUN* list = nullptr;
  for (const auto& r : runs) EXPECT_EQ(InsertNode(&list, nullptr, r.first, r.second, RUN_INSERT_END), 0u);
  return list;
}

TEST(NtfsMappingPairs, RunsEncodeAsTheDecoderReadsThem) {
  struct Case {
    std::vector<std::pair<s32, u32>> runs;
    std::vector<u8> pairs;
  };
  const std::vector<Case> cases = {
      // A hole of 16 clusters is a length without an offset.
      {{{NTFS_RUN_HOLE, 16}}, {0x01, 0x10, 0x00}},
      // Offsets count from the previous run's cluster; a hole leaves it alone.
      {{{0x80, 8}, {NTFS_RUN_HOLE, 4}, {0x40, 2}}, {0x21, 0x08, 0x80, 0x00, 0x01, 0x04, 0x11, 0x02, 0xC0, 0x00}},
      {{{0x1000, 0x10000}}, {0x23, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00}},
  };
  for (const Case& c : cases) {
    NTFS_RUN* list = List(c.runs);
    const NTFS_RUN* from = list;
    u8 dest[64];
    u32 bytes = 0;
    u64 clusters = 0;
    ASSERT_EQ(NTFS_ATTR::EncodeRuns(&from, dest, sizeof dest, &bytes, &clusters), 0u);
    EXPECT_EQ(from, nullptr);
    EXPECT_EQ(std::vector<u8>(dest, dest + bytes), c.pairs);
    // Read back through the decoder in an attribute record around them.
    std::vector<u8> attr(64 + 64, 0);
    attr[ATTR_NONRESIDENT] = 1;
    Put16(&attr[ATTR_PAIRS_OFFSET], 64);
    Put64(&attr[ATTR_HIGHEST_VCN], clusters - 1);
    std::memcpy(&attr[64], dest, bytes);
    RUN_DECODE state;
    ASSERT_EQ(DecodePartRuns(attr.data(), static_cast<u32>(attr.size()), 0x100000, &state), 0u);
    const NTFS_RUN* a = list;
    const NTFS_RUN* b = state.first;
    for (; a && b; a = a->next, b = b->next) {
      EXPECT_EQ(a->cluster, b->cluster);
      EXPECT_EQ(a->count, b->count);
    }
    EXPECT_TRUE(!a && !b);
    FreeNodes(&state.first);
    FreeNodes(&list);
  }
  // Encoding stops before a pair that leaves no room for the closing 0.
  NTFS_RUN* list = List({{100, 1}, {300, 1}, {50, 1}});
  const NTFS_RUN* from = list;
  u8 dest[8];
  u32 bytes = 0;
  u64 clusters = 0;
  ASSERT_EQ(NTFS_ATTR::EncodeRuns(&from, dest, 7, &bytes, &clusters), 0u);
  EXPECT_EQ(bytes, 4u);   // 0x11 0x01 0x64, then the 0; the 4-byte pair did not fit
  EXPECT_EQ(clusters, 1u);
  EXPECT_EQ(from, list->next);
  FreeNodes(&list);
}

}  // namespace

namespace {

TEST(NtfsRecordTable, FreeRecordsSharedOpensAndFullTables) {
  ASSERT_TRUE(zktest::RequireTool("mkntfs"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  // A free record opens in mode 3 but allows no attribute; mode 4 refuses it.
  NTFS_FRS* f = nullptr;
  ASSERT_EQ(fs->OpenFrs(16, FRS_MODE_ANY, &f), 0u);
  EXPECT_FALSE(f->Valid());
  NTFS_ATTR* a = nullptr;
  EXPECT_EQ(f->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &a), ZK_NOT_LOADED);
  EXPECT_EQ(fs->CloseFrs(&f), 0u);
  const ZKSTATUS inUse = fs->OpenFrs(16, FRS_MODE_IN_USE, &f);
  EXPECT_TRUE(inUse == ZK_NTFS_NOT_FILE || inUse == ZK_NOT_IN_USE) << inUse;
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(fs->OpenFrs(16, 7, &f), ZK_BAD_MODE);
  // A new record is laid out empty without reading the disk.
  ASSERT_EQ(fs->OpenFrs(17, FRS_MODE_NEW, &f), 0u);
  EXPECT_FALSE(f->Valid());
  EXPECT_EQ(std::memcmp(f->Base(), "FILE", 4), 0);
  EXPECT_EQ(Get16(f->Base() + FRS_FLAGS), 0u);
  EXPECT_EQ(Get32(f->Base() + FRS_BYTES_ALLOCATED), fs->RecordBytes());
  EXPECT_EQ(fs->CloseFrs(&f), 0u);
  // A record that is not open, or closed twice, is refused.
  NTFS_FRS stray;
  NTFS_FRS* strayPtr = &stray;
  EXPECT_EQ(fs->CloseFrs(&strayPtr), ZK_BAD_PARAMETER);
  // A reference takes a use of an open record and lets go of what it held.
  {
    NTFS_FRS* volume = nullptr;
    NTFS_FRS* root = nullptr;
    NTFS_FRS* ref = nullptr;
    ASSERT_EQ(fs->OpenFrs(3, FRS_MODE_IN_USE, &volume), 0u);
    ASSERT_EQ(fs->OpenFrs(5, FRS_MODE_IN_USE, &root), 0u);
    ASSERT_EQ(fs->AddFrsRef(volume, &ref), 0u);
    EXPECT_EQ(ref, volume);
    EXPECT_EQ(volume->uses, 2u);
    ASSERT_EQ(fs->AddFrsRef(root, &ref), 0u);
    EXPECT_EQ(ref, root);
    EXPECT_EQ(volume->uses, 1u);
    EXPECT_EQ(root->uses, 2u);
    EXPECT_EQ(fs->AddFrsRef(&stray, &ref), ZK_BAD_POINTER);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(root->uses, 1u);
    EXPECT_EQ(fs->AddFrsRef(root, nullptr), ZK_BAD_PARAMETER);
    EXPECT_EQ(fs->CloseFrs(&volume), 0u);
    EXPECT_EQ(fs->CloseFrs(&root), 0u);
  }

  // 72 distinct records fill the table; the 73rd gives 733.
  ASSERT_EQ(fs->ExtendMft(80, 0), 0u);
  std::vector<NTFS_FRS*> open;
  for (u32 n = 0; n < FRS_OPEN_TABLE_MAX; ++n) {
    NTFS_FRS* r = nullptr;
    ASSERT_EQ(fs->OpenFrs(n, FRS_MODE_ANY, &r), 0u) << n;
    open.push_back(r);
  }
  NTFS_FRS* more = nullptr;
  EXPECT_EQ(fs->OpenFrs(FRS_OPEN_TABLE_MAX, FRS_MODE_ANY, &more), ZK_TABLE_FULL);
  // One already open is still shared.
  EXPECT_EQ(fs->OpenFrs(5, FRS_MODE_IN_USE, &more), 0u);
  EXPECT_EQ(more, open[5]);
  EXPECT_EQ(fs->CloseFrs(&more), 0u);
  for (NTFS_FRS*& r : open) EXPECT_EQ(fs->CloseFrs(&r), 0u);

  // Record buffers by handle: shared by record number, 16 at most, a changed one
  // written when its last use goes.
  {
    ASSERT_EQ(fs->OpenFrs(3, FRS_MODE_IN_USE, &f), 0u);
    EXPECT_EQ(f->GetFrsBufHandle(3), 0);
    EXPECT_EQ(f->GetFrsBufHandle(70), -1);
    s32 h = -1;
    ASSERT_EQ(f->OpenFrsBuf(3, &h), 0u);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(f->CloseFrsBuf(0), 0u);
    EXPECT_EQ(f->CloseFrsBuf(0), ZK_BAD_PARAMETER);   // the file's own use stays
    ASSERT_EQ(f->OpenFrsBuf(70, &h), 0u);
    ASSERT_EQ(h, 1);
    u8* image = f->GetFrsBuf(h);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(fs->ReadFrs(70, image, 0), 0u);
    const u16 links = Get16(image + 18);
    Put16(image + 18, static_cast<u16>(links + 7));
    ASSERT_EQ(f->SetFrsBufDirty(h, 1), 0u);
    std::vector<s32> more;
    for (u32 n = 71; n < 71 + kFrsBuffersMax - 2; ++n) {
      s32 m = -1;
      ASSERT_EQ(f->OpenFrsBuf(n, &m), 0u) << n;
      more.push_back(m);
    }
    s32 extra = -1;
    EXPECT_EQ(f->OpenFrsBuf(99, &extra), ZK_AT_END);
    EXPECT_EQ(extra, -1);
    for (s32 m : more) EXPECT_EQ(f->CloseFrsBuf(m), 0u);
    EXPECT_EQ(f->CloseFrsBuf(more[0]), ZK_BAD_PARAMETER);
    EXPECT_EQ(f->GetFrsBuf(more[0]), nullptr);
    EXPECT_EQ(f->CloseFrsBuf(99), ZK_BAD_HANDLE);
    EXPECT_EQ(f->CloseFrsBuf(-1), ZK_BAD_HANDLE);
    EXPECT_EQ(f->SetFrsBufDirty(99, 1), ZK_BAD_PARAMETER);
    EXPECT_EQ(f->CloseFrsBuf(h), 0u);
    std::vector<u8> back(fs->RecordBytes());
    ASSERT_EQ(fs->ReadFrs(70, back.data(), 0), 0u);
    EXPECT_EQ(Get16(back.data() + 18), links + 7);
    Put16(back.data() + 18, links);
    ASSERT_EQ(fs->WriteFrs(70, back.data()), 0u);
    EXPECT_EQ(fs->CloseFrs(&f), 0u);
  }

  // 12 attributes open on one record; the 13th gives 732.
  ASSERT_EQ(fs->OpenFrs(3, FRS_MODE_IN_USE, &f), 0u);
  std::vector<NTFS_ATTR*> attrs;
  for (u32 i = 0; i < FRS_OPEN_ATTRS_MAX; ++i) {
    const char16_t name[2] = {static_cast<char16_t>(u'a' + i), 0};
    NTFS_ATTR* s = nullptr;
    ASSERT_EQ(f->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_DATA, 1, name, 1, &s, 1, "x"), 0u) << i;
    attrs.push_back(s);
  }
  EXPECT_EQ(f->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_DATA, 1, u"z", 1, &a, 1, "x"), ZK_ATTR_SLOTS);
  // The same attribute again is shared, not a new slot.
  EXPECT_EQ(f->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, 1, u"B", 0, &a), 0u);
  EXPECT_EQ(a, attrs[1]);
  EXPECT_EQ(f->CloseAttr(&a), 0u);
  for (NTFS_ATTR*& s : attrs) EXPECT_EQ(f->DeleteAttr(&s), 0u);
  EXPECT_EQ(fs->CloseFrs(&f), 0u);
  disk.Stop();
  ASSERT_TRUE(zktest::RequireTool("ntfsfix"));
  const zktest::RunResult fix = zktest::Run("ntfsfix -n " + zktest::Quote(disk.Cut()) + " 2>&1");
  EXPECT_EQ(fix.status, 0) << fix.output;
}

}  // namespace

namespace {

TEST(NtfsAttributeList, InClustersWhenTheBaseRecordIsFull) {
  ASSERT_TRUE(Tools());
  const u32 cb = 4096;
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  std::vector<u8> a = Bytes(100, 21), b = Bytes(100, 22);
  CopyIn(disk, {{"a.bin", a}, {"b.bin", b}});
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  const u32 freeBefore = fs->VolumeBitmap()->GetTotalClearCount();
  NTFS_FRS* fa = nullptr;
  NTFS_FRS* fb = nullptr;
  NTFS_ATTR* da = nullptr;
  NTFS_ATTR* db = nullptr;
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &fa), 0u);
  ASSERT_EQ(fs->OpenFrs(65, FRS_MODE_IN_USE, &fb), 0u);
  ASSERT_EQ(fa->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &da), 0u);
  ASSERT_EQ(fb->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &db), 0u);
  ASSERT_EQ(da->MakeNonResident(cb), 0u);
  ASSERT_EQ(db->MakeNonResident(cb), 0u);
  a.resize(cb, 0);
  b.resize(cb, 0);
  // Named streams until the record has room for a list's header but not its entries.
  std::vector<std::vector<u8>> streams;
  for (u32 i = 0; fs->RecordBytes() - Get32(fa->Base() + FRS_BYTES_IN_USE) >= 56 + 72; ++i) {
    const char16_t name[2] = {static_cast<char16_t>(u'A' + i), 0};
    streams.push_back(Bytes(24, 30 + i));
    NTFS_ATTR* s = nullptr;
    ASSERT_EQ(fa->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_DATA, 1, name, 1, &s, 24, streams.back().data()), 0u);
    ASSERT_EQ(fa->CloseAttr(&s), 0u);
  }
  ASSERT_GE(streams.size(), 5u);
  for (u32 t = 0; t < 400; ++t) {
    Grow(da, &a, 1, cb, 700 + t);
    Grow(db, &b, 1, cb, 9000 + t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  ASSERT_EQ(fa->Flush(), 0u);
  ASSERT_EQ(fb->Flush(), 0u);
  ASSERT_TRUE(fa->HasList());
  u32 listAt = 0;
  ASSERT_EQ(FindAttrInRecord(fa->Base(), fs->RecordBytes(), ATTR_TYPE_ATTRIBUTE_LIST, ATTR_ANY_NAME,
                             nullptr, -1, 1, &listAt), 0u);
  EXPECT_EQ(fa->Base()[listAt + ATTR_NONRESIDENT], 1u);
  EXPECT_EQ(fs->CloseFrs(&fa), 0u);
  EXPECT_EQ(fs->CloseFrs(&fb), 0u);
  disk.Stop();
  ExpectToolsAgree(disk, 64, a);
  ExpectToolsAgree(disk, 65, b);
  for (u32 i = 0; i < streams.size(); ++i) {
    const std::string name(1, static_cast<char>('A' + i));
    EXPECT_TRUE(Cat(disk, "-a 0x80 -n " + name + " -i 64") == streams[i]) << name;
  }

  // Cut back, the list and its clusters go again.
  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &fa), 0u);
  ASSERT_EQ(fs->OpenFrs(65, FRS_MODE_IN_USE, &fb), 0u);
  ASSERT_EQ(fa->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &da), 0u);
  ASSERT_EQ(fb->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &db), 0u);
  for (NTFS_ATTR* d : {da, db}) {
    ASSERT_EQ(d->TruncateClusters(1), 0u);
    ASSERT_EQ(d->SetSizes(cb, ~0ull, ~0ull, 1), 0u);
  }
  a.resize(cb);
  b.resize(cb);
  ASSERT_EQ(fa->Flush(), 0u);
  EXPECT_FALSE(fa->HasList());
  EXPECT_TRUE(fa->ExtensionRecords().empty());
  EXPECT_EQ(fs->CloseFrs(&fa), 0u);
  EXPECT_EQ(fs->CloseFrs(&fb), 0u);
  EXPECT_EQ(fs->VolumeBitmap()->GetTotalClearCount(), freeBefore - 2);
  disk.Stop();
  ExpectToolsAgree(disk, 64, a);
  ExpectToolsAgree(disk, 65, b);
  EXPECT_TRUE(Cat(disk, "-a 0x80 -n A -i 64") == streams[0]);
}

// A file spread over extension records: its list is let go and loaded again as
// the record holds it, and cut back to one run its parts in extension records go
// at once, the first part back in the base record and the list with them.
TEST(NtfsAttributeList, LoadedAgainAndGoneWhenOneRunIsLeft) {
  ASSERT_TRUE(Tools());
  const u32 cb = 4096;
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  std::vector<u8> a = Bytes(100, 41), b = Bytes(100, 42);
  CopyIn(disk, {{"a.bin", a}, {"b.bin", b}});
  const std::string inUse = ClusterInfo(disk, "mft records in use");
  ASSERT_FALSE(inUse.empty());
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_FRS* fa = nullptr;
  NTFS_FRS* fb = nullptr;
  NTFS_ATTR* da = nullptr;
  NTFS_ATTR* db = nullptr;
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &fa), 0u);
  ASSERT_EQ(fs->OpenFrs(65, FRS_MODE_IN_USE, &fb), 0u);
  ASSERT_EQ(fa->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &da), 0u);
  ASSERT_EQ(fb->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &db), 0u);
  ASSERT_EQ(da->MakeNonResident(cb), 0u);
  ASSERT_EQ(db->MakeNonResident(cb), 0u);
  a.resize(cb, 0);
  b.resize(cb, 0);
  for (u32 t = 0; t < 400; ++t) {
    Grow(da, &a, 1, cb, 300 + t);
    Grow(db, &b, 1, cb, 7000 + t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  ASSERT_EQ(fa->Flush(), 0u);
  ASSERT_EQ(fb->Flush(), 0u);
  ASSERT_TRUE(fa->HasList());
  ASSERT_GE(fa->ExtensionRecords().size(), 2u);
  EXPECT_EQ(fb->CloseAttr(&db), 0u);
  EXPECT_EQ(fs->CloseFrs(&fb), 0u);
  const std::vector<u8> list = fa->List();

  // Not while an attribute is open; without a list loaded the parts the list
  // names are not found, and no second list is made.
  EXPECT_EQ(fa->FreeAttrList(), ZK_LIST_STATE);
  ASSERT_EQ(fa->CloseAttr(&da), 0u);
  ASSERT_EQ(fa->Flush(), 0u);
  ASSERT_EQ(fa->FreeAttrList(), 0u);
  EXPECT_FALSE(fa->HasList());
  EXPECT_TRUE(fa->List().empty());
  EXPECT_NE(fa->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &da), 0u);
  EXPECT_EQ(da, nullptr);
  EXPECT_EQ(fa->CreateAttrList(), ZK_LIST_STATE);
  ASSERT_EQ(fa->LoadAttrList(), 0u);
  EXPECT_TRUE(fa->HasList());
  EXPECT_TRUE(fa->List() == list);
  ASSERT_EQ(fa->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &da), 0u);
  EXPECT_NE(da->PartRecord(), 64u);
  // A record without a list has none to load.
  NTFS_FRS* root = nullptr;
  ASSERT_EQ(fs->OpenFrs(5, FRS_MODE_IN_USE, &root), 0u);
  ASSERT_FALSE(root->HasList());
  EXPECT_EQ(root->LoadAttrList(), ZK_LIST_STATE);
  EXPECT_EQ(fs->CloseFrs(&root), 0u);
  EXPECT_EQ(da->RemoveObsoleteParts(0, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 2), ZK_BAD_MODE);

  // Cut back to one cluster, the parts in extension records go at once.
  ASSERT_EQ(da->TruncateClusters(1), 0u);
  ASSERT_EQ(da->SetSizes(cb, ~0ull, ~0ull, 1), 0u);
  a.resize(cb);
  ASSERT_EQ(da->RemoveObsoleteParts(0, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 1), 0u);
  EXPECT_EQ(da->RunCount(), 1u);
  EXPECT_EQ(da->PartRecord(), 64u);
  EXPECT_FALSE(fa->HasList());
  EXPECT_TRUE(fa->ExtensionRecords().empty());
  EXPECT_EQ(fa->CloseAttr(&da), 0u);
  EXPECT_EQ(fs->CloseFrs(&fa), 0u);
  disk.Stop();
  ExpectToolsAgree(disk, 64, a);
  ExpectToolsAgree(disk, 65, b);
  EXPECT_EQ(ClusterInfo(disk, "mft records in use"), inUse);
  const std::string info = zktest::RunOk("ntfsinfo -i 64 " + zktest::Quote(disk.Cut()) + " 2>&1").output;
  EXPECT_EQ(info.find("$ATTRIBUTE_LIST"), std::string::npos);
}

}  // namespace

namespace {

// The attribute types of a walk from its first step on.
std::vector<u32> WalkTypes(NTFS_FRS* f, u32 record) {
  std::vector<u32> types;
  u32 at = 0;
  for (ZKSTATUS rc = f->StartAttrWalk(record, &at); rc == ZK_OK; rc = f->NextAttrWalk(&at))
    types.push_back(Get32(f->Base() + at));
  return types;
}

// The kept walks follow removals and insertions: after the current attribute or
// list entry goes, the next step gives the one now in its place.
TEST(NtfsWalks, KeptWalksFollowTheRecordsChanges) {
  ASSERT_TRUE(zktest::RequireTool("mkntfs") && zktest::RequireTool("ntfsfix"));
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 4096"));
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_FRS* f = nullptr;
  ASSERT_EQ(fs->OpenFrs(3, FRS_MODE_IN_USE, &f), 0u);
  // The plain walk and the kept one agree.
  std::vector<u32> plain;
  u32 at = 0;
  for (ZKSTATUS rc = f->FirstAttr(3, &at); rc == ZK_OK; rc = f->NextAttr(3, &at)) plain.push_back(Get32(f->Base() + at));
  ASSERT_GE(plain.size(), 4u);
  EXPECT_EQ(WalkTypes(f, 3), plain);
  EXPECT_EQ(f->NextAttrWalk(&at), ZK_AT_END);
  EXPECT_EQ(f->FirstAttr(99, &at), ZK_NOT_LOADED);
  for (const char16_t* name : {u"a", u"b", u"c"}) {
    NTFS_ATTR* s = nullptr;
    ASSERT_EQ(f->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_DATA, 1, name, 1, &s, 1, "x"), 0u);
    ASSERT_EQ(f->CloseAttr(&s), 0u);
  }
  // At "b": removed, the walk goes on at "c"; an attribute put in before the
  // current one does not move the walk's place.
  ASSERT_EQ(f->StartAttrWalkAt(3, ATTR_TYPE_DATA, 1, u"b", -1, 0, &at), 0u);
  ASSERT_EQ(f->RemoveAttrRecord(3, at), 0u);
  u32 next = 0;
  ASSERT_EQ(f->NextAttrWalk(&next), 0u);
  EXPECT_EQ(next, at);
  u32 nameLength = 0;
  const u8* name = AttrName(f->Base() + next, &nameLength);
  ASSERT_EQ(nameLength, 1u);
  EXPECT_EQ(Get16(name), u'c');
  NTFS_ATTR* s = nullptr;
  ASSERT_EQ(f->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_DATA, 2, u"a0", 1, &s, 1, "y"), 0u);
  ASSERT_EQ(f->CloseAttr(&s), 0u);
  u32 now = 0;
  ASSERT_EQ(f->StartAttrWalkAt(3, ATTR_TYPE_DATA, 1, u"c", -1, 0, &now), 0u);
  EXPECT_GT(now, next);
  f->EndAttrWalk();
  EXPECT_EQ(f->NextAttrWalk(&at), ZK_NOT_LOADED);

  // The list of the record walked, an entry removed under the walk.
  EXPECT_EQ(f->StartListWalk(&at), ZK_LIST_STATE);
  ASSERT_EQ(f->CreateAttrList(), 0u);
  std::vector<u32> listed;
  for (ZKSTATUS rc = f->StartListWalk(&at); rc == ZK_OK; rc = f->NextListWalk(&at))
    listed.push_back(Get32(&f->List()[at]));
  std::vector<u32> types = plain;
  for (int i = 0; i < 3; ++i) types.push_back(ATTR_TYPE_DATA);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(listed, types);
  u32 entry = 0;
  ASSERT_EQ(f->FindListEntryAt(ATTR_TYPE_DATA, ATTR_ANY_NAME, nullptr, -1, 0, ~0u, &entry), 0u);
  EXPECT_EQ(Get16(&f->List()[entry + LIST_NAME]), u'c');   // the last of the equals
  EXPECT_EQ(f->FindListEntryAt(ATTR_TYPE_DATA, 1, u"b", -1, 0, ~0u, &entry), ZK_NTFS_NOT_FOUND);
  ASSERT_EQ(f->StartListWalkAt(ATTR_TYPE_DATA, 2, u"a0", -1, 0, ~0u, &at), 0u);
  const u32 len = Get16(&f->List()[at + LIST_LENGTH]);
  ASSERT_EQ(f->RemoveListEntries(at, len), 0u);
  ASSERT_EQ(f->NextListWalk(&next), 0u);
  EXPECT_EQ(next, at);
  EXPECT_EQ(Get16(&f->List()[next + LIST_NAME]), u'c');
  u32 past = next;
  EXPECT_EQ(f->NextListEntry(&past), ZK_AT_END);
  ASSERT_EQ(f->RemoveAttrList(), 0u);
  EXPECT_EQ(f->NextListWalk(&at), ZK_LIST_STATE);
  for (const char16_t* n : {u"a", u"a0", u"c"}) {
    ASSERT_EQ(f->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_DATA, static_cast<s32>(std::char_traits<char16_t>::length(n)), n, 0, &s), 0u);
    ASSERT_EQ(f->DeleteAttr(&s), 0u);
  }
  EXPECT_EQ(fs->CloseFrs(&f), 0u);
  disk.Stop();
  const zktest::RunResult fix = zktest::Run("ntfsfix -n " + zktest::Quote(disk.Cut()) + " 2>&1");
  EXPECT_EQ(fix.status, 0) << fix.output;
}

}  // namespace

namespace {

// The MFT grown in turns with a file until its runs leave record 0: the parts go to
// record 15 and the system records from 16, named by $MFT's own list; a fresh mount
// reads them one at a time; the tools read the MFT through the list.
TEST(NtfsMftList, TheMftSpreadsOverItsOwnExtensionRecords) {
  ASSERT_TRUE(Tools());
  const u32 cb = 512;
  NtfsDisk disk;
  ASSERT_TRUE(disk.Make("-c 512"));
  std::vector<u8> a = Bytes(100, 7);
  CopyIn(disk, {{"a.bin", a}});
  ASSERT_TRUE(disk.Start());
  NTFS_FILESYSTEM* fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  NTFS_FRS* mft = nullptr;
  NTFS_FRS* fa = nullptr;
  NTFS_ATTR* da = nullptr;
  ASSERT_EQ(fs->OpenFrs(0, FRS_MODE_IN_USE, &mft), 0u);
  ASSERT_FALSE(mft->HasList());
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &fa), 0u);
  ASSERT_EQ(fa->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &da), 0u);
  ASSERT_EQ(da->MakeNonResident(a.size()), 0u);
  a.resize(cb, 0);
  ASSERT_EQ(da->SetSizes(a.size(), ~0ull, ~0ull, 0), 0u);
  u32 after = 0;
  for (u32 t = 0; t < 1000 && after < 40; ++t) {
    ASSERT_EQ(fs->ExtendMft(8, 1), 0u) << t;
    Grow(da, &a, 1, cb, 300 + t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (mft->HasList()) ++after;
  }
  ASSERT_TRUE(mft->HasList());
  const std::vector<u32> extensions = mft->ExtensionRecords();
  ASSERT_FALSE(extensions.empty());
  EXPECT_EQ(extensions.front(), 15u);
  const u64 records = fs->GetFrsCount();
  {
    // Record 0 holds exactly the runs of the first 16 records.
    NTFS_ATTR* data = nullptr;
    ASSERT_EQ(mft->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &data), 0u);
    ASSERT_EQ(data->PartRecord(), 0u);
    EXPECT_EQ(Get64(data->Header() + ATTR_HIGHEST_VCN), 16u * fs->RecordBytes() / cb - 1);
    EXPECT_EQ(data->GetDataSize(), records * fs->RecordBytes());
    EXPECT_EQ(mft->CloseAttr(&data), 0u);
    // The list's entry of the first part opens the same attribute.
    bool found = false;
    u32 e = 0;
    for (ZKSTATUS rc = mft->FirstListEntry(&e); rc == ZK_OK; rc = mft->NextListEntry(&e)) {
      const u8* entry = &mft->List()[e];
      if (Get32(entry) != ATTR_TYPE_DATA || Get64(entry + LIST_LOWEST_VCN) != 0) continue;
      NTFS_ATTR* byEntry = nullptr;
      ASSERT_EQ(mft->OpenAttrOfListEntry(e, &byEntry), 0u);
      EXPECT_EQ(byEntry->Type(), ATTR_TYPE_DATA);
      EXPECT_EQ(byEntry->PartRecord(), 0u);
      EXPECT_EQ(byEntry->GetDataSize(), records * fs->RecordBytes());
      EXPECT_EQ(mft->CloseAttr(&byEntry), 0u);
      found = true;
    }
    EXPECT_TRUE(found);
    NTFS_ATTR* none = nullptr;
    EXPECT_EQ(mft->OpenAttrOfListEntry(static_cast<u32>(mft->List().size()), &none), ZK_BAD_PARAMETER);
  }
  EXPECT_EQ(fa->CloseAttr(&da), 0u);
  EXPECT_EQ(fs->CloseFrs(&fa), 0u);
  EXPECT_EQ(fs->CloseFrs(&mft), 0u);
  disk.Stop();

  ExpectToolsAgree(disk, 64, a);
  EXPECT_EQ(ClusterInfo(disk, "initialized mft records"),
            "initialized mft records : " + std::to_string(records));
  const std::string info = zktest::RunOk("ntfsinfo -i 0 " + zktest::Quote(disk.Cut()) + " 2>&1").output;
  EXPECT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info;
  const std::vector<u8> table = Cat(disk, "-i 0");
  ASSERT_EQ(table.size(), records * 1024);

  // A fresh mount decodes the parts one at a time and reads every record as the
  // tools do.
  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->Init(), 0u);
  EXPECT_EQ(fs->GetFrsCount(), records);
  std::vector<u8> record(fs->RecordBytes());
  for (u64 n = 1; n < records; n += 97) {
    ASSERT_EQ(fs->ReadFrs(static_cast<u32>(n), record.data(), 0), 0u) << n;
    std::vector<u8> theirs(table.begin() + static_cast<long>(n * 1024),
                           table.begin() + static_cast<long>((n + 1) * 1024));
    // The tool may give a record with its fix-ups already removed.
    std::vector<u8> raw = theirs;
    if (RecordFromDisk(raw.data(), 1024, 0) == 0) theirs = raw;
    EXPECT_TRUE(theirs == record) << n;
  }
  ASSERT_EQ(fs->OpenFrs(64, FRS_MODE_IN_USE, &fa), 0u);
  ASSERT_EQ(fa->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &da), 0u);
  std::vector<u8> back(a.size());
  u32 got = 0;
  ASSERT_EQ(da->Read(0, back.data(), static_cast<u32>(back.size()), &got), 0u);
  EXPECT_TRUE(back == a);
  EXPECT_EQ(fa->CloseAttr(&da), 0u);
  EXPECT_EQ(fs->CloseFrs(&fa), 0u);
  const u64 mftAt = static_cast<u64>(kStart) * 512 + static_cast<u64>(Get32(fs->BootSector() + 48)) * cb;
  disk.Stop();

  // Record 15 reused since the list named it is not the part: refused, nothing written.
  std::vector<u8> image = ReadFile(disk.Image());
  const u16 sequence = Get16(&image[mftAt + 15 * 1024 + FRS_SEQUENCE]);
  const u16 other = static_cast<u16>(sequence + 1);
  WriteAt(disk.Image(), mftAt + 15 * 1024 + FRS_SEQUENCE, &other, 2);
  image = ReadFile(disk.Image());
  ASSERT_TRUE(disk.Start());
  fs = disk.Open();
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->Init(), ZK_WRONG_BASE);
  disk.Stop();
  EXPECT_TRUE(ReadFile(disk.Image()) == image);
}

}  // namespace

/*
 * Checks the engine's option word and its stored preferences, from single flag bits up to what an
 * engine start leaves on a disk. A preference record is 16 bytes, four little-endian words, kept
 * either in a marked sector near the start of a disk or in ZKDATA.002 in the state directory; a
 * preference sector of 1 stands for the file. Tests first choose disks and state directory through
 * UseHost, then start the engine or open the disk library, and at the end compare raw bytes. The
 * disk images are compared with a copy, because searching and starting must not write to them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "TestSupport.h"
#include "engine/core/CodePage.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/core/Options.h"
#include "engine/core/OptionsDisk.h"
#include "engine/disk/Disk.h"
#include "engine/disk/ZkLib.h"
#include "platform/Config.h"

using zktest::TempDir;

namespace {

// 8 MiB is 16384 sectors of 512 bytes, enough for the largest layout used here, which ends at
// sector 2048 + 8192 = 10240.
constexpr u64 kImageBytes = 8ull << 20;

u32 U32At(const std::string& s, size_t off) {
    const auto* p = reinterpret_cast<const u8*>(s.data() + off);
    // Assembles the value low byte first, whatever the host's byte order. The top byte is widened
    // to u32 before the shift, since a value of 0x80 or more shifted by 24 would not fit an int.
    // There is no bounds check: the caller makes sure that off + 4 bytes exist.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24;
}

// The inverse of U32At: 0x14 becomes the bytes 14 00 00 00.
std::string U32Bytes(u32 v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Builds the stored form: state at offset 0, flags at 4, bad-sector bits at 8, read-only bits at
// 12.
std::string Record(u32 state, u32 flags, u32 bad, u32 ro) {
    return U32Bytes(state) + U32Bytes(flags) + U32Bytes(bad) + U32Bytes(ro);
}

// Points the host layer at the given disks and state directory.
void UseHost(const std::string& disks, const std::string& state) {
    // No disks means that the variable is absent, not that it is set to an empty text.
    if (disks.empty())
        unsetenv("ZK_DISKS");
    else
        setenv("ZK_DISKS", disks.c_str(), 1);
    setenv("ZK_STATE", state.c_str(), 1);
    // Must follow the setenv calls, so that the configuration is read with the new values in
    // place. The reset after it forgets the sector found by an earlier test or start, which would
    // otherwise decide where the next record goes.
    platform::ReloadConfig();
    ResetPreferenceSector();
}

// Ties the engine's globals to a scope. Declared first in a block, it outlives the engine start
// and stop that follow it.
struct EngineGlobals {
    EngineGlobals() {
        EXPECT_EQ(enCreateEngineGlobals(ZK_RESOURCE_BLOCK + 4, GetResourceFileLength(), CP_KIND_WIN, 0, 0), ZK_OK);
    }
    ~EngineGlobals() { enDestroyEngineGlobals(); }
};

// The disk library alone, for the preference operations over the disk records.
struct DiskLibrary {
    // A member, so it is built before the constructor opens the library and destroyed after the
    // destructor body has closed it.
    EngineGlobals globals;
    ZKSTATUS status;
    // The status is kept rather than checked, so that a test can stop on it with its own message.
    DiskLibrary() { status = zkLibOpen(); }
    ~DiskLibrary() { EXPECT_EQ(zkLibClose(), ZK_OK); }
    DISK_INFO* First() {
        DISK_INFO* head = nullptr;
        EXPECT_EQ(zkGetDiskList(&head), ZK_OK);
        return head;
    }
};

ZKSTATUS StartAndStop() {
    EngineGlobals globals;
    ZKSTATUS st = enStartEngine(0);
    // The stop is called even if the start failed, and must answer ZK_OK in both cases; the caller
    // gets the start's status.
    EXPECT_EQ(enStopEngine(), ZK_OK);
    return st;
}

bool SameFile(const std::string& a, const std::string& b) {
    // cmp ends with 0 for identical contents; a difference and a missing file both give false.
    return zktest::Run("cmp -s " + zktest::Quote(a) + " " + zktest::Quote(b)).status == 0;
}

}  // namespace

// ---- the record and its accessors ----

TEST(EngineOptions, OptionWord) {
    ENGINE_OPTIONS o(0);
    struct Step {
        const char* op;
        u32 bits;
        u32 word;
    };
    // The word goes 0, 0x01, 0x11, 0x10, 0. The last step clears 0x30 although 0x20 was not set,
    // which must do no harm.
    const Step steps[] = {{"set", ZK_OPTION_NETWARE, 1}, {"set", 0x10, 0x11}, {"clear", 1, 0x10}, {"clear", 0x30, 0}};
    for (const Step& s : steps) {
        EXPECT_EQ(std::strcmp(s.op, "set") == 0 ? o.Set(s.bits) : o.Clear(s.bits), ZK_OK);
        EXPECT_EQ(o.word, s.word);
    }
    ENGINE_OPTIONS n(ZK_OPTION_NETWARE | 4);
    EXPECT_EQ(n.Test(ZK_OPTION_NETWARE), 1u);
    // One matching bit is enough, and the answer is 1 and not the matching mask, which would be 4
    // here.
    EXPECT_EQ(n.Test(4 | 8), 1u);
    EXPECT_EQ(n.Test(2), 0u);
}

TEST(EnginePreferences, FlagAccessors) {
    struct Case {
        u32 (ENGINE_PREFERENCES::*get)() const;
        void (ENGINE_PREFERENCES::*set)(u32);
        u32 bit;
    };
    const Case cases[] = {
        {&ENGINE_PREFERENCES::SkipEaCheck, &ENGINE_PREFERENCES::SetSkipEaCheck, 0x02},
        {&ENGINE_PREFERENCES::Allow64KClusters, &ENGINE_PREFERENCES::SetAllow64KClusters, 0x10},
        {&ENGINE_PREFERENCES::AllowUserCancel, &ENGINE_PREFERENCES::SetAllowUserCancel, 0x20},
        {&ENGINE_PREFERENCES::GetReservedFlag, &ENGINE_PREFERENCES::SetReservedFlag, 0x40},
    };
    for (const Case& c : cases) {
        ENGINE_PREFERENCES p;
        // 0x04 belongs to none of the four accessors; it is there to show that setting and
        // clearing a flag leaves its neighbours alone.
        p.record.flags = 0x04;
        (p.*c.set)(1);
        EXPECT_EQ(p.record.flags, 0x04 | c.bit);
        EXPECT_EQ((p.*c.get)(), 1u);
        (p.*c.set)(0);
        EXPECT_EQ(p.record.flags, 0x04u);
        EXPECT_EQ((p.*c.get)(), 0u);
    }
    ENGINE_PREFERENCES p;
    p.record.flags = 0x04;
    p.SetMode(1);
    // SetMode(1) replaces 0x04 with 0x08 instead of adding to it, so the two bits exclude each
    // other.
    EXPECT_EQ(p.record.flags, 0x08u);
}

TEST(EnginePreferences, BadSectorTestBitsSwitchesAndTheDiskNumberBound) {
    struct Case {
        u32 override;
        u32 disk;
        u32 bits;
        u32 expect;
    };
    // The command-line style overrides come before the record's bits, and with both set
    // ZK_BADSECT_NBS wins. Without an override bit n answers for disk n. Numbers from 32 up must
    // be caught before a shift: on some processors a shift by 33 acts as a shift by 1 and would
    // test disk 1's bit.
    const Case cases[] = {
        {0, 0, 0x1, 1},           {0, 1, 0x1, 0},
        {0, 31, 0x80000000, 1},   {0, 32, 0xFFFFFFFF, 0},   // no disk 32 in a 32-bit set
        {0, 33, 0xFFFFFFFF, 0},   {ZK_BADSECT_NBS, 0, 0x1, 0},
        {ZK_BADSECT_CBS, 5, 0, 1}, {ZK_BADSECT_NBS | ZK_BADSECT_CBS, 5, 0xFFFFFFFF, 0},
    };
    for (const Case& c : cases) {
        g_BadSectorOverride = c.override;
        ENGINE_PREFERENCES p;
        p.record.badSectorBits = c.bits;
        EXPECT_EQ(p.CheckBadSectors(c.disk), c.expect) << c.override << " disk " << c.disk;
    }
    // The override is a global, so it is put back before the setter checks and the tests that
    // follow.
    g_BadSectorOverride = 0;
    ENGINE_PREFERENCES p;
    const u32 disks[] = {0, 3, 31, 32, 33, 1000};
    for (u32 d : disks) p.SetCheckBadSectors(d, 1);
    // Disks 0, 3 and 31 give 0x1 + 0x8 + 0x80000000; disks 32, 33 and 1000 are ignored.
    EXPECT_EQ(p.record.badSectorBits, 0x80000009u);
    p.SetCheckBadSectors(3, 0);
    p.SetCheckBadSectors(32, 0);
    // Clearing disk 32 must not reach bit 0, which is still set.
    EXPECT_EQ(p.record.badSectorBits, 0x80000001u);
}

TEST(EnginePreferences, ReadOnlyBitsAndTheDiskNumberBound) {
    ENGINE_PREFERENCES p;
    const u32 disks[] = {0, 2, 31, 32, 40};
    for (u32 d : disks) p.SetDiskReadOnly(d, 1);   // no disks: enSetDiskReadOnly answers 4, ignored
    EXPECT_EQ(p.record.readOnlyBits, 0x80000005u);
    struct Case {
        u32 disk, expect;
    };
    // Disks 0, 2 and 31 follow their bits. From 32 up the record has no bit, and the answer is 1,
    // read-only, the opposite of the bad-sector test's 0 for such disks.
    const Case cases[] = {{0, 1}, {1, 0}, {2, 1}, {31, 1}, {32, 1}, {33, 1}, {0xFFFF, 1}};
    for (const Case& c : cases) EXPECT_EQ(p.IsDiskReadOnly(c.disk), c.expect) << c.disk;
    p.SetDiskReadOnly(2, 0);
    EXPECT_EQ(p.IsDiskReadOnly(2), 0u);
}

TEST(EnginePreferences, NormalisationAfterARead) {
    struct Case {
        PREFERENCE_RECORD in, out;
    };
    // State 2 is the current form and passes unchanged. State 1 keeps its flags and bad-sector
    // bits but loses the read-only bits. States 0 and 9 are replaced by the defaults: flags 0x04
    // and no bits. The result has state 2 in each case.
    const Case cases[] = {
        {{0, 0x32, 7, 7}, {2, 0x04, 0, 0}},
        {{1, 0x32, 7, 7}, {2, 0x32, 7, 0}},
        {{2, 0x32, 7, 7}, {2, 0x32, 7, 7}},
        {{9, 0x32, 7, 7}, {2, 0x04, 0, 0}},   // unknown state: the defaults
    };
    for (const Case& c : cases) {
        PREFERENCE_RECORD r = c.in;
        NormalisePreferenceRecord(&r);
        EXPECT_EQ(r.state, c.out.state);
        EXPECT_EQ(r.flags, c.out.flags) << c.in.state;
        EXPECT_EQ(r.badSectorBits, c.out.badSectorBits) << c.in.state;
        EXPECT_EQ(r.readOnlyBits, c.out.readOnlyBits) << c.in.state;
    }
}

TEST(EnginePreferences, MissingRecordAnswers955) {
    EXPECT_EQ(enReadPreferences(nullptr, nullptr), ZK_STATUS_955);
    EXPECT_EQ(enWritePreferences(nullptr, nullptr), ZK_STATUS_955);
}

// ---- the preference file ----

TEST(PreferenceFile, WithoutDisksTheRecordLivesInTheStateDirectory) {
    TempDir dir;
    const std::string state = dir.File("state");
    // The test does not make this directory itself; the code under test has to do so before the
    // file can be written.
    UseHost("", state);
    PREFERENCE_RECORD r;
    EXPECT_EQ(ReadPreferenceRecord(&r), ZK_OK);   // no file: the defaults
    EXPECT_EQ(r.state, 2u);
    EXPECT_EQ(r.flags, 0x04u);
    EXPECT_EQ(GetPreferenceSector(), 1u);
    EXPECT_EQ(std::string(GetPreferenceFilePath()), state + "/ZKDATA.002");

    r.flags = 0x34;
    r.badSectorBits = 0x3;
    r.readOnlyBits = 0x2;
    ASSERT_EQ(WritePreferenceRecord(&r), ZK_OK);
    std::string bytes;
    ASSERT_TRUE(zktest::ReadFile(state + "/ZKDATA.002", bytes));
    // The file is the bare 16-byte record, with no header or padding.
    EXPECT_EQ(bytes, Record(2, 0x34, 3, 2));

    // An older record comes back without its read-only bits.
    ASSERT_TRUE(zktest::WriteFile(state + "/ZKDATA.002", Record(1, 0x14, 5, 9)));
    PREFERENCE_RECORD back;
    EXPECT_EQ(ReadPreferenceRecord(&back), ZK_OK);
    EXPECT_EQ(back.state, 2u);
    EXPECT_EQ(back.flags, 0x14u);
    EXPECT_EQ(back.badSectorBits, 5u);
    EXPECT_EQ(back.readOnlyBits, 0u);

    // A short file is no record.
    ASSERT_TRUE(zktest::WriteFile(state + "/ZKDATA.002", "short"));
    // Five bytes cannot hold a record, so the read falls back to the defaults and still answers
    // ZK_OK. back held 0x14 from the read before, so 0x04 shows that it was overwritten.
    EXPECT_EQ(ReadPreferenceRecord(&back), ZK_OK);
    EXPECT_EQ(back.flags, 0x04u);
}

TEST(PreferenceFile, AnUnwritableStateDirectoryAnswers79) {
    TempDir dir;
    ASSERT_TRUE(zktest::WriteFile(dir.File("plain"), "x"));
    UseHost("", dir.File("plain") + "/below");   // below a file: cannot be made
    PREFERENCE_RECORD r;
    r.state = 2;
    // Reading falls back to the defaults when there is no file, but a write that cannot be stored
    // has to be reported.
    EXPECT_EQ(WritePreferenceRecord(&r), ZK_READ_ONLY_MEDIA);
}

// ---- the preference sector, through the engine's start ----

TEST(PreferenceSector, FirstStartLeavesTheDiskAsItWasAndMakesTheFile) {
    TempDir dir;
    const std::string img = dir.File("disk.img");
    // One partition of 8192 sectors from sector 2048. Sector 0 holds the partition table, and the
    // sectors between it and the partition are free, which is where a preference sector may lie.
    ASSERT_TRUE(zktest::MakeImage(img, kImageBytes, "label: dos\n2048,8192,c\n"));
    ASSERT_TRUE(zktest::MkfsFat(img, 2048, 8192, "-n PREFS"));
    const std::string copy = dir.File("copy.img");
    zktest::RunOk("cp " + zktest::Quote(img) + " " + zktest::Quote(copy));
    const std::string state = dir.File("state");
    UseHost(img, state);
    ASSERT_EQ(StartAndStop(), ZK_OK);
    EXPECT_EQ(GetPreferenceSector(), 1u);
    EXPECT_TRUE(SameFile(img, copy)) << "the start wrote to the disk";
    std::string bytes;
    ASSERT_TRUE(zktest::ReadFile(state + "/ZKDATA.002", bytes));
    // State 0 is turned into the defaults when the record is read, so a file of zeros is a valid
    // starting point.
    EXPECT_EQ(bytes, Record(0, 0, 0, 0));   // made, never written yet

    // A record in the file is kept as it is and read at the next start.
    ASSERT_TRUE(zktest::WriteFile(state + "/ZKDATA.002", Record(2, 0x14, 0, 0)));
    // Called again with the same places, to forget the sector found by the first start and make
    // the next one search afresh.
    UseHost(img, state);
    {
        EngineGlobals globals;
        ASSERT_EQ(enStartEngine(0), ZK_OK);
        EXPECT_EQ(g_EnginePreferences->Allow64KClusters(), 1u);
        EXPECT_EQ(enStopEngine(), ZK_OK);
    }
    ASSERT_TRUE(zktest::ReadFile(state + "/ZKDATA.002", bytes));
    // The start also turns on the cancel flag (0x20) in memory. The file still holds 0x14 because
    // no Write was called.
    EXPECT_EQ(bytes, Record(2, 0x14, 0, 0));
    EXPECT_TRUE(SameFile(img, copy));
}

TEST(PreferenceSector, AMarkedSectorIsReadAndUpdatedInPlace) {
    TempDir dir;
    const std::string img = dir.File("disk.img");
    ASSERT_TRUE(zktest::MakeImage(img, kImageBytes, "label: dos\n2048,8192,c\n"));
    ASSERT_TRUE(zktest::MkfsFat(img, 2048, 8192, "-n PREFS"));
    std::string sector(512, '\0');
    // Within the sector the mark lies at byte 400 and the 16-byte record at byte 408.
    sector.replace(400, 4, U32Bytes(ZK_PREF_MARK));
    sector.replace(408, 16, Record(2, 0x14, 0, 0));
    ASSERT_TRUE(zktest::WriteSectors(img, 12, sector));
    const std::string before = zktest::ReadSectors(img, 0, 2048 + 8192);
    const std::string state = dir.File("state");
    UseHost(img, state);
    {
        EngineGlobals globals;
        ASSERT_EQ(enStartEngine(0), ZK_OK);
        EXPECT_EQ(GetPreferenceSector(), 12u);
        EXPECT_EQ(g_EnginePreferences->Allow64KClusters(), 1u);
        EXPECT_TRUE(zktest::ReadSectors(img, 0, 2048 + 8192) == before) << "the start wrote to the disk";
        g_EnginePreferences->SetSkipEaCheck(1);
        EXPECT_EQ(g_EnginePreferences->Write(), ZK_OK);
        EXPECT_EQ(enStopEngine(), ZK_OK);
    }
    // Only the record's bytes changed, and no file was made beside it.
    std::string expect = before;
    // The record starts at byte 12 * 512 + 408 = 6552. 0x02 comes from SetSkipEaCheck and 0x20
    // from the start, which makes the flags 0x36; the rest of the disk must match the earlier
    // reading.
    expect.replace(12 * 512 + 408, 16, Record(2, 0x14 | 0x02 | 0x20, 0, 0));
    EXPECT_TRUE(zktest::ReadSectors(img, 0, 2048 + 8192) == expect);
    EXPECT_NE(zktest::Run("test -e " + zktest::Quote(state + "/ZKDATA.002")).status, 0);
    EXPECT_EQ(zktest::FsckFat(img, 2048, 8192).status, 0);
}

TEST(PreferenceSector, AGptDiskStaysUntouchedAndTheRecordGoesToTheFile) {
    TempDir dir;
    const std::string img = dir.File("gpt.img");
    ASSERT_TRUE(zktest::MakeImage(img, kImageBytes, "label: gpt\n2048,8192\n"));
    const std::string copy = dir.File("copy.img");
    zktest::RunOk("cp " + zktest::Quote(img) + " " + zktest::Quote(copy));
    const std::string state = dir.File("state");
    UseHost(img, state);
    {
        EngineGlobals globals;
        ASSERT_EQ(enStartEngine(0), ZK_OK);
        // On a GPT disk the sectors after sector 0 hold the GPT header and the partition entries,
        // so a record written there would damage the table. The file is used although a disk is
        // present.
        EXPECT_EQ(GetPreferenceSector(), 1u);
        g_EnginePreferences->SetAllow64KClusters(1);
        EXPECT_EQ(g_EnginePreferences->Write(), ZK_OK);
        EXPECT_EQ(enStopEngine(), ZK_OK);
    }
    EXPECT_TRUE(SameFile(img, copy));
    EXPECT_EQ(zktest::Run("sfdisk --verify " + zktest::Quote(img)).status, 0);
    std::string bytes;
    ASSERT_TRUE(zktest::ReadFile(state + "/ZKDATA.002", bytes));
    // Stops the test on a wrong size, because U32At reads without checking bounds.
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(U32At(bytes, 0), 2u);
    EXPECT_EQ(U32At(bytes, 4), 0x04u | 0x10u | 0x20u);   // defaults, 64K, cancel set at start
    // The next start reads it back.
    UseHost(img, state);
    {
        EngineGlobals globals;
        ASSERT_EQ(enStartEngine(0), ZK_OK);
        EXPECT_EQ(g_EnginePreferences->Allow64KClusters(), 1u);
        EXPECT_EQ(enStopEngine(), ZK_OK);
    }
    EXPECT_TRUE(SameFile(img, copy));
}

// ---- the preference sector, over the disk records ----

TEST(PreferenceSector, SearchCases) {
    struct Case {
        const char* what;
        const char* script;     // sfdisk script; empty: a blank disk
        const char* diskSuffix; // ",ro" for a read-only disk
        int fill;               // 0 zero track; 1 every sector of track 0 holds data
        int markSector;         // a sector carrying a mark, or 0
        bool oldMark;           // the mark at 396 instead of 400
        u16 expect;
        const char* faults = "";  // ZK_FAULTS: unreadable sectors of track 0
        int markSector2 = 0;      // a second marked sector
    };
    // An expected value of 1 means that no usable mark was found. The first partition limits the
    // search: with a partition at 11 the mark in sector 10 is found, while with one at 8 the same
    // sector is partition data and is passed over. A read-only disk still gives its mark, since
    // the search just reads. A fault text such as read@0:20 makes sector 20 of disk 0 unreadable.
    const Case cases[] = {
        {"zero track", "label: dos\n2048,4096,c\n", "", 0, 0, false, 1},
        {"old mark in 12", "label: dos\n2048,4096,c\n", "", 0, 12, true, 12},
        {"new mark in 40", "label: dos\n2048,4096,c\n", "", 0, 40, false, 40},
        {"mark in 5 before 10", "label: dos\n2048,4096,c\n", "", 0, 5, false, 5},
        {"track full of data", "label: dos\n2048,4096,c\n", "", 1, 0, false, 1},
        {"mark on a read-only disk", "label: dos\n2048,4096,c\n", ",ro", 0, 12, false, 12},
        {"no partition table", "", "", 0, 0, false, 1},
        {"gpt", "label: gpt\n2048,4096\n", "", 0, 0, false, 1},
        {"mark inside a partition at 8", "label: dos\n8,4096,c\n", "", 0, 10, false, 1},
        {"mark below a partition at 11", "label: dos\n11,4096,c\n", "", 0, 10, false, 10},
        {"empty table", "label: dos\n", "", 0, 0, false, 1},
        // A bad sector in the track costs only itself.
        {"mark in 12, sector 20 unreadable", "label: dos\n2048,4096,c\n", "", 0, 12, false, 12, "read@0:20"},
        {"mark in 40, sector 15 unreadable", "label: dos\n2048,4096,c\n", "", 0, 40, false, 40, "read@0:15"},
        {"unreadable mark in 12, mark in 30", "label: dos\n2048,4096,c\n", "", 0, 12, false, 30, "read@0:12",
         30},
        {"marks in 30 and 12: 12 comes first", "label: dos\n2048,4096,c\n", "", 0, 30, false, 12, "", 12},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string img = dir.File("d.img");
        ASSERT_TRUE(zktest::MakeImage(img, kImageBytes, c.script)) << c.what;
        if (c.fill) {
            std::string data;
            // Fills sectors 1 to 62, the rest of a 63-sector track; sector 0 keeps the partition
            // table.
            for (u32 s = 1; s < 63; ++s)
                for (u32 i = 0; i < 512; ++i) data.push_back(static_cast<char>((s * 7 + i * 13) & 0xFF));
            ASSERT_TRUE(zktest::WriteSectors(img, 1, data));
        }
        if (c.markSector) {
            // The fill is not zero, so the sector has to be recognised by its mark and not by
            // being blank.
            std::string sector(512, '\x5A');
            // The old mark differs from the new one in both its offset and its value.
            sector.replace(c.oldMark ? 396 : 400, 4, U32Bytes(c.oldMark ? ZK_PREF_MARK_OLD : ZK_PREF_MARK));
            ASSERT_TRUE(zktest::WriteSectors(img, c.markSector, sector));
            if (c.markSector2) {
                ASSERT_TRUE(zktest::WriteSectors(img, c.markSector2, sector));
            }
        }
        const std::string copy = dir.File("copy.img");
        zktest::RunOk("cp " + zktest::Quote(img) + " " + zktest::Quote(copy));
        // Set before UseHost, so that the reload there already sees it.
        if (*c.faults) setenv("ZK_FAULTS", c.faults, 1);
        UseHost(img + c.diskSuffix, dir.File("state"));
        {
            DiskLibrary lib;
            ASSERT_EQ(lib.status, ZK_OK) << c.what;
            ASSERT_NE(lib.First(), nullptr) << c.what;
            FindPreferenceSector(lib.First());
            EXPECT_EQ(GetPreferenceSector(), c.expect) << c.what;
        }
        // Removed before the next case, which may expect a disk without faults.
        unsetenv("ZK_FAULTS");
        EXPECT_TRUE(SameFile(img, copy)) << c.what << ": the search wrote to the disk";
    }
}

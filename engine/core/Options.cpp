// Engine preferences: the 16-byte record in a marked sector of the first disk's
// first track, or in the file ZKDATA.002 in the host's state directory.
#include "engine/core/Options.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/OptionsDisk.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "platform/Config.h"

ENGINE_OPTIONS* g_EngineOptions = nullptr;
ENGINE_PREFERENCES* g_EnginePreferences = nullptr;
u32 g_BadSectorOverride = 0;

namespace {

// 0 not searched yet, 1 the file, else the sector number.
u16 g_prefSector = 0;
constexpr u16 kUseFile = 1;
constexpr u32 kFirstTry = 10;
constexpr u32 kMarkOldOffset = 396;
constexpr u32 kMarkOffset = 400;

u32 GetU32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

void PutU32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

void Decode(const u8* bytes, PREFERENCE_RECORD* r) {
    r->state = GetU32(bytes);
    r->flags = GetU32(bytes + 4);
    r->badSectorBits = GetU32(bytes + 8);
    r->readOnlyBits = GetU32(bytes + 12);
}

void Encode(const PREFERENCE_RECORD* r, u8* bytes) {
    PutU32(bytes, r->state);
    PutU32(bytes + 4, r->flags);
    PutU32(bytes + 8, r->badSectorBits);
    PutU32(bytes + 12, r->readOnlyBits);
}

std::string g_prefPath;

// What sector 0 says about where data lies.
struct TRACK_ZERO_LAYOUT {
    bool known = false;        // a readable MBR with a sound table
    bool protectiveGpt = false;
    u32 firstStart = 0;        // lowest start of a used entry
};

TRACK_ZERO_LAYOUT ReadLayout(DISK_INFO* di) {
    TRACK_ZERO_LAYOUT layout;
    u8 mbr[SECTOR_SIZE];
    if (phyRead(di, 0, mbr, 1) != ZK_OK) return layout;
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) return layout;
    bool any = false;
    u32 first = 0xFFFFFFFFu;
    for (u32 i = 0; i < 4; ++i) {
        const u8* e = mbr + 446 + 16 * i;
        u8 type = e[4];
        u32 start = GetU32(e + 8);
        u32 size = GetU32(e + 12);
        if (type == 0 && size == 0) continue;
        if (e[0] != 0 && e[0] != 0x80) return layout;   // not a partition table
        if (type == 0xEE) layout.protectiveGpt = true;
        if (type == 0 || size == 0) continue;
        any = true;
        if (start < first) first = start;
    }
    layout.known = any;
    layout.firstStart = first;
    return layout;
}

// Sector 1 is never used: its number is the one that means "the file".
bool SectorIsOutsideData(const TRACK_ZERO_LAYOUT& layout, u32 sector) {
    return sector > kUseFile && layout.known && !layout.protectiveGpt && sector < layout.firstStart;
}

bool ReadFile16(const std::string& path, u8* bytes) {
    if (path.empty()) return false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    size_t n = std::fread(bytes, 1, 16, f);
    std::fclose(f);
    return n == 16;
}

ZKSTATUS WriteFile16(const u8* bytes) {
    std::string path = GetPreferenceFilePath();
    if (path.empty()) return ZK_FILE_NOT_FOUND;
    std::error_code ec;
    std::filesystem::create_directories(platform::GetConfig().stateDir, ec);
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) f = std::fopen(path.c_str(), "w+b");
    if (!f) return ZK_READ_ONLY_MEDIA;
    bool ok = std::fwrite(bytes, 1, 16, f) == 16;
    if (std::fclose(f) != 0) ok = false;
    return ok ? ZK_OK : ZK_READ_ONLY_MEDIA;
}

}  // namespace

const char* GetPreferenceFilePath() {
    const std::string& dir = platform::GetConfig().stateDir;
    g_prefPath = dir.empty() ? std::string() : dir + "/ZKDATA.002";
    return g_prefPath.c_str();
}

u16 GetPreferenceSector() { return g_prefSector; }

void ResetPreferenceSector() { g_prefSector = 0; }

// Only a sector that already carries the mark is used: a run that changes no volume
// leaves every disk as it was, so no sector is claimed; the record then lives in the
// file.
void FindPreferenceSector(DISK_INFO* di) {
    g_prefSector = kUseFile;
    if (!di || di->SectorsPerTrack < 2) return;
    const u32 spt = di->SectorsPerTrack;
    const u32 tries = spt - 1;
    // Only sectors outside every partition and outside a GPT are ours to use.
    const TRACK_ZERO_LAYOUT layout = ReadLayout(di);
    auto nextSector = [spt](u32 s) { return s + 1 > spt - 1 ? 1u : s + 1; };
    u32 s = kFirstTry <= spt - 1 ? kFirstTry : 1;
    u8 buf[SECTOR_SIZE];
    // Sectors 1 to spt - 1 in one read; where that fails (a bad sector among them),
    // each sector is read on its own, so that a bad one costs only itself.
    std::vector<u8> track;
    bool whole = false;
    try {
        track.resize(static_cast<size_t>(tries) * SECTOR_SIZE);
        whole = phyReadNoOverride(di, 1, track.data(), tries) == ZK_OK;
    } catch (...) {
    }
    for (u32 i = 0; i < tries; ++i, s = nextSector(s)) {
        const u8* b = buf;
        if (whole)
            b = track.data() + static_cast<size_t>(s - 1) * SECTOR_SIZE;
        else if (phyRead(di, s, buf, 1) != ZK_OK)
            continue;
        if ((GetU32(b + kMarkOldOffset) == ZK_PREF_MARK_OLD || GetU32(b + kMarkOffset) == ZK_PREF_MARK) &&
            SectorIsOutsideData(layout, s)) {
            g_prefSector = static_cast<u16>(s);
            return;
        }
    }
}

void NormalisePreferenceRecord(PREFERENCE_RECORD* r) {
    if (r->state == 1) {
        r->readOnlyBits = 0;
    } else if (r->state != 2) {
        // never written, or a state this engine does not know: the defaults
        r->flags = ZK_PREF_MODE_DEFAULT;
        r->badSectorBits = 0;
        r->readOnlyBits = 0;
    }
    r->state = 2;
}

ZKSTATUS ReadPreferenceRecord(PREFERENCE_RECORD* record) {
    if (!record) return ZK_BAD_PARAMETER;
    DISK_INFO* head = nullptr;
    ZKSTATUS st = zkGetDiskList(&head);
    if (st != ZK_OK) return st;
    record->state = 0;
    if (g_prefSector == 0) FindPreferenceSector(head);
    if (g_prefSector == kUseFile || !head) {
        u8 bytes[16];
        const std::string path = GetPreferenceFilePath();
        std::error_code ec;
        if (ReadFile16(path, bytes)) {
            Decode(bytes, record);
        } else if (!path.empty() && !std::filesystem::exists(path, ec) && !ec) {
            // The first run makes the record's place, a record never written yet, as
            // claiming a sector would; when it cannot, the defaults still apply.
            std::memset(bytes, 0, sizeof bytes);
            if (WriteFile16(bytes) != ZK_OK) DbgPrintf("\nReadPreferenceRecord: cannot make %s", path.c_str());
        }
    } else {
        u8 buf[SECTOR_SIZE];
        st = phyRead(head, g_prefSector, buf, 1);
        if (st == ZK_OK) Decode(buf + ZK_PREF_RECORD_OFFSET, record);
    }
    NormalisePreferenceRecord(record);
    return st;
}

ZKSTATUS WritePreferenceRecord(const PREFERENCE_RECORD* record) {
    if (!record) return ZK_BAD_PARAMETER;
    DISK_INFO* head = nullptr;
    ZKSTATUS st = zkGetDiskList(&head);
    if (st != ZK_OK) return st;
    if (g_prefSector == 0) FindPreferenceSector(head);
    u8 bytes[16];
    Encode(record, bytes);
    if (g_prefSector == kUseFile || !head) return WriteFile16(bytes);
    u8 buf[SECTOR_SIZE];
    st = phyRead(head, g_prefSector, buf, 1);
    if (st != ZK_OK) return st;
    std::memcpy(buf + ZK_PREF_RECORD_OFFSET, bytes, 16);
    return phyWrite(head, g_prefSector, buf, 1);
}

ZKSTATUS enReadPreferences(ENGINE_PREFERENCES*, PREFERENCE_RECORD* dest) {
    DbgPrintf("\nenReadPreferences ...");
    ZKSTATUS st = dest ? ReadPreferenceRecord(dest) : ZK_STATUS_955;
    DbgPrintf("\nenReadPreferences complete (zkRet == %lu)", static_cast<u32>(st));
    return st;
}

ZKSTATUS enWritePreferences(ENGINE_PREFERENCES*, const PREFERENCE_RECORD* src) {
    DbgPrintf("\nenWritePreferences ...");
    ZKSTATUS st = src ? WritePreferenceRecord(src) : ZK_STATUS_955;
    DbgPrintf("\nenWritePreferences complete (zkRet == %lu)", static_cast<u32>(st));
    return st;
}

// ---- ENGINE_PREFERENCES ----

u32 ENGINE_PREFERENCES::CheckBadSectors(u32 disk) const {
    if (g_BadSectorOverride & ZK_BADSECT_NBS) return 0;
    if (g_BadSectorOverride & ZK_BADSECT_CBS) return 1;
    if (disk >= ZK_MAX_PREF_DISKS) return 0;
    return (record.badSectorBits >> disk) & 1;
}

void ENGINE_PREFERENCES::SetCheckBadSectors(u32 disk, u32 on) {
    if (disk >= ZK_MAX_PREF_DISKS) return;
    if (on)
        record.badSectorBits |= 1u << disk;
    else
        record.badSectorBits &= ~(1u << disk);
}

u32 ENGINE_PREFERENCES::IsDiskReadOnly(u32 disk) const {
    if (disk >= ZK_MAX_PREF_DISKS) return 1;
    return (record.readOnlyBits >> disk) & 1;
}

void ENGINE_PREFERENCES::SetDiskReadOnly(u32 disk, u32 on) {
    if (disk >= ZK_MAX_PREF_DISKS) return;
    if (on)
        record.readOnlyBits |= 1u << disk;
    else
        record.readOnlyBits &= ~(1u << disk);
    // 4 only for a disk not present: the bit waits for it.
    (void)enSetDiskReadOnly(static_cast<u16>(disk), on ? 1 : 0);
}

void ENGINE_PREFERENCES::SetMode(u32) {
    record.flags &= ~ZK_PREF_MODE_DEFAULT;
    record.flags |= ZK_PREF_MODE_SET;
}

ZKSTATUS ENGINE_PREFERENCES::ReadAtStart() {
    ZKSTATUS st = enReadPreferences(this, &record);
    record.flags |= ZK_PREF_ALLOW_CANCEL;
    record.flags &= ~ZK_PREF_RESERVED;
    return st;
}

ZKSTATUS ENGINE_PREFERENCES::Apply() {
    ZKSTATUS st = enReadPreferences(this, &record);
    record.flags |= ZK_PREF_ALLOW_CANCEL;
    SetMode(0);
    DISK_INFO* head = nullptr;
    (void)zkGetDiskList(&head);  // always ZK_OK
    u32 n = 0;
    for (DISK_INFO* di = head; di; di = di->Next, ++n)
        st = enSetDiskReadOnly(static_cast<u16>(n), IsDiskReadOnly(n));
    return st;
}

ZKSTATUS ENGINE_PREFERENCES::Write() { return enWritePreferences(this, &record); }

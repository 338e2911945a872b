// Engine option word and the user's lasting preferences.
#pragma once
#include "engine/core/ZkTypes.h"

constexpr u32 ZK_OPTION_NETWARE = 1;

struct ENGINE_OPTIONS {
    explicit ENGINE_OPTIONS(u32 word = 0) : word(word) {}
    virtual ~ENGINE_OPTIONS() = default;
    u32 Test(u32 bits) const { return (word & bits) ? 1u : 0u; }
    ZKSTATUS Set(u32 bits) { word |= bits; return ZK_OK; }
    ZKSTATUS Clear(u32 bits) { word &= ~bits; return ZK_OK; }
    u32 word;
};

// Preference flags.
constexpr u32 ZK_PREF_SKIP_EA_CHECK = 0x02;
constexpr u32 ZK_PREF_MODE_DEFAULT = 0x04;
constexpr u32 ZK_PREF_MODE_SET = 0x08;
constexpr u32 ZK_PREF_ALLOW_64K = 0x10;
constexpr u32 ZK_PREF_ALLOW_CANCEL = 0x20;
constexpr u32 ZK_PREF_RESERVED = 0x40;

// The 16-byte preference record, little-endian on disk and in the file.
struct PREFERENCE_RECORD {
    u32 state = 0;        // 0 never written, 1 older record, 2 current
    u32 flags = 0;
    u32 badSectorBits = 0;
    u32 readOnlyBits = 0;
};
static_assert(sizeof(PREFERENCE_RECORD) == 16);

constexpr u32 ZK_MAX_PREF_DISKS = 32;   // bits 0..31 of the per-disk words

struct ENGINE_PREFERENCES {
    ENGINE_PREFERENCES() = default;
    virtual ~ENGINE_PREFERENCES() = default;

    u32 SkipEaCheck() const { return Flag(ZK_PREF_SKIP_EA_CHECK); }
    u32 Allow64KClusters() const { return Flag(ZK_PREF_ALLOW_64K); }
    u32 AllowUserCancel() const { return Flag(ZK_PREF_ALLOW_CANCEL); }
    u32 GetReservedFlag() const { return Flag(ZK_PREF_RESERVED); }
    void SetSkipEaCheck(u32 on) { SetFlag(ZK_PREF_SKIP_EA_CHECK, on); }
    void SetAllow64KClusters(u32 on) { SetFlag(ZK_PREF_ALLOW_64K, on); }
    void SetAllowUserCancel(u32 on) { SetFlag(ZK_PREF_ALLOW_CANCEL, on); }
    void SetReservedFlag(u32 on) { SetFlag(ZK_PREF_RESERVED, on); }

    // 0 with NBS, 1 with CBS (g_BadSectorOverride), else the disk's bit (0 for a disk beyond the bit set).
    u32 CheckBadSectors(u32 disk) const;
    void SetCheckBadSectors(u32 disk, u32 on);   // disks beyond the bit set are ignored
    u32 IsDiskReadOnly(u32 disk) const;          // 1 beyond the bit set
    void SetDiskReadOnly(u32 disk, u32 on);
    void SetMode(u32 mode);

    ZKSTATUS ReadAtStart();   // enStartEngine's read
    ZKSTATUS Apply();
    ZKSTATUS Write();

    PREFERENCE_RECORD record;

private:
    u32 Flag(u32 bit) const { return (record.flags & bit) ? 1u : 0u; }
    void SetFlag(u32 bit, u32 on) { if (on) record.flags |= bit; else record.flags &= ~bit; }
};

ZKSTATUS enReadPreferences(ENGINE_PREFERENCES* prefs, PREFERENCE_RECORD* dest);
ZKSTATUS enWritePreferences(ENGINE_PREFERENCES* prefs, const PREFERENCE_RECORD* src);
// The record lives in a sector of the first disk's first track that already carries
// the mark, else in ZKDATA.002 in the host's state directory (ZK_STATE), which the
// first read makes when it is missing.
ZKSTATUS ReadPreferenceRecord(PREFERENCE_RECORD* record);
ZKSTATUS WritePreferenceRecord(const PREFERENCE_RECORD* record);
// Normalises a record after a read (state 2 afterwards).
void NormalisePreferenceRecord(PREFERENCE_RECORD* record);

// The remembered preference sector: 0 not searched yet, 1 the file, else the sector
// (so sector 1 itself is never used).
u16 GetPreferenceSector();
// Forgets it, so the next read searches again (a new disk list).
void ResetPreferenceSector();
// Full path of the preference file in the host's state directory ("" when it has none).
const char* GetPreferenceFilePath();

constexpr u32 ZK_PREF_MARK_OLD = 0x94028FC2;   // u32 at byte 396
constexpr u32 ZK_PREF_MARK = 0x17C49628;       // u32 at byte 400
constexpr u32 ZK_PREF_RECORD_OFFSET = 408;

// Engine-wide objects, made by enCreateEngineGlobals and deleted by enDestroyEngineGlobals
// (null outside that span); the pointers are defined with these classes.
extern ENGINE_OPTIONS* g_EngineOptions;
extern ENGINE_PREFERENCES* g_EnginePreferences;

// Bad-sector override word, set by enStartEngine from the switches.
constexpr u32 ZK_BADSECT_NBS = 4;   // switch NBS given
constexpr u32 ZK_BADSECT_CBS = 8;   // switch CBS given
extern u32 g_BadSectorOverride;

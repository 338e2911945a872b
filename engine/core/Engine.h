// Engine life cycle: the engine-wide objects, start and stop, the engine state,
// the abort poll, the working directory, timing statistics and partition naming.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
struct DISK_INFO;
class PROGRESS_MONITOR;
class REBOOT_MANAGER;
class TIMER;

// Engine state, as enGetEngineState answers it.
using ENGINE_STATE = u32;
constexpr ENGINE_STATE ENGINE_STOPPED = 0;
constexpr ENGINE_STATE ENGINE_LIB_OPEN = 1;     // disk library open
constexpr ENGINE_STATE ENGINE_INITIALISED = 2;  // partitions measured and rated

// Engine-wide objects, made by enCreateEngineGlobals and destroyed by
// enDestroyEngineGlobals; all null outside that span. Declared with their classes:
// g_dbgMgr (DbgMgr.h), g_stringFormatter (Messages.h), g_switchSet (Switches.h),
// g_EnginePreferences and g_EngineOptions (Options.h), g_ErrorList (ErrorList.h).
// The main progress record has no pointer of its own: it is the root of the
// progress chain (GetMainProgress).
extern PROGRESS_MONITOR* g_ProgressMonitor;
extern REBOOT_MANAGER* g_RebootManager;

extern ENGINE_STATE g_EngineState;

// The callers' string kind given to enCreateEngineGlobals (labels are converted
// into it).
extern u32 g_CallerStringKind;

// Start-up timers "Program Total" and "Section Total", or null.
extern TIMER* g_ProgramTotalTimer;
extern TIMER* g_SectionTotalTimer;

// Environment words written at every start: [0] is zkIsWindowsHost (the disk
// opener marks the partition holding the Windows directory while it is set); the
// other two are always 0 and unused.
extern u32 g_EngineEnv[3];

// The bad-sector override word is g_BadSectorOverride (Options.h).

// Life cycle.
ZKSTATUS enCreateEngineGlobals(const void* resource, u32 resourceLength, u32 stringKind,
                               u32 runMode, u32 options);
void enDestroyEngineGlobals();
ZKSTATUS enStartEngine(u32 options);
ZKSTATUS enInitializeEngine(u32 showProgress);
ZKSTATUS enStopEngine();
ZKSTATUS enRestartEngine();
ENGINE_STATE enGetEngineState();
ZKSTATUS enCheckForAbort();
ZKSTATUS enReboot(u32 rebootArg);
ZKSTATUS enResetLegalOps();

// Working directory: up to 260 characters, always ending in a backslash.
ZKSTATUS GetDefaultWorkingDirectory(char* dest, u32 size);
ZKSTATUS enGetWorkingDirectory(char* dest, u32 size);
ZKSTATUS enSetWorkingDirectory(const char* path);

// Disks and partitions.
ZKSTATUS enGetDiskList(DISK_INFO** head);
ZKSTATUS enSetDiskReadOnly(u16 diskNumber, u32 mode);
ZKSTATUS enIsLockable(PART_INFO* pi);
ZKSTATUS enBootAndProcessBatch(const char* batchPath);
ZKSTATUS enWriteFatBootCode(PART_INFO* pi, u8 loaderType);
ZKSTATUS UpdateUnformatted(PART_INFO* pi);
ZKSTATUS MatchHiddenState(PART_INFO* pi, u8* type);
u32 IsLogicalPartition(const PART_INFO* pi);
ZKSTATUS enMarkPartnerCandidates(PART_INFO* pi);

// Names. Each answers in one static buffer that the next call overwrites.
const char* GetPartitionDisplayName(const PART_INFO* pi);
const char* GetFileSystemKindName(u8 kind);
const char* GetPartitionTypeLabel(u8 kind, u8 type, u32 bad, u32 hidden, u32 messageTexts,
                                  u32 byKind);
const char* enGetPartitionTypeName(PART_INFO* pi);
void GetPartitionTextAfterColon(const char* source, char* dest);

// Cylinder grid of a partition.
u32 RoundPartitionSector(const PART_INFO* pi, u32 sector, u32 mode);
u32 RoundPartitionEnd(const PART_INFO* pi, u32 sector, u32 mode);
u32 GetCylinderSize(const PART_INFO* pi);
u32 SectorToCylinder(const DISK_INFO* di, u32 sector);

// Timing statistics in the debug log.
void enLogTimingStats(const char* title, u32 featureMask);
void enResetTimingStats();

// Two entry points without behaviour.
u32 enAlwaysOne();
ZKSTATUS enNoOp();

// Engine life cycle: the engine-wide objects, start, initialisation and stop.
#include "engine/core/Engine.h"

#include <cstring>
#include <new>
#include <utility>
#include <string>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/EngineTest.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Messages.h"
#include "engine/core/Options.h"
#include "engine/core/Progress.h"
#include "engine/core/Switches.h"
#include "engine/core/Timer.h"
#include "engine/disk/BootDump.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtCheck.h"
#include "engine/disk/RebootMgr.h"
#include "engine/disk/Remote.h"
#include "engine/disk/UsedSpace.h"
#include "engine/disk/ZkLib.h"
#include "engine/windows/DiskRegistry.h"
#include "engine/windows/OsVersion.h"
#include "engine/windows/Services.h"
#include "fs/ext2/Ext2Services.h"
#include "fs/fat/FatVolumeLabel.h"
#include "fs/ntfs/NtfsServices.h"
#include "fs/swap/SwapServices.h"

// Brings the engine up and takes it down in two layers. The create call makes the engine-wide
// objects and loads the code pages and language resources; the start call makes the timers, opens
// the library and surveys the disks. The survey walks each disk's partition records, filling in
// sector usage, label and legal operations and logging a table. The engine state records how far a
// start got, and the stop call uses it to decide what to undo. In normal use the order is create,
// start, stop, destroy, since start and stop use the engine-wide objects.
PROGRESS_MONITOR* g_ProgressMonitor = nullptr;
REBOOT_MANAGER* g_RebootManager = nullptr;
// enStartEngine raises this in steps and enStopEngine reads it, so it must match what is really
// open at each point.
ENGINE_STATE g_EngineState = ENGINE_STOPPED;
// The string kind that ReadLabel converts every label it reads through CpConvertString into, set
// once per enCreateEngineGlobals.
u32 g_CallerStringKind = CP_KIND_WIN;
TIMER* g_ProgramTotalTimer = nullptr;
TIMER* g_SectionTotalTimer = nullptr;
u32 g_EngineEnv[3] = {0, 0, 0};

namespace {

constexpr const char kSource[] = "..\\Engine";
constexpr const char kBanner[] =
    "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-\n";

// The main progress record, made and destroyed here but reached as the chain's root.
Progress* s_mainProgress = nullptr;

// Test seams: the order in which the engine-wide objects are made and destroyed,
// and an allocation to refuse.
std::vector<std::string> s_globalsLog;
// Indices passed to MakeGlobal run from 0 to 8, so -1 refuses nothing.
int s_failGlobal = -1;

// The log keeps the latest entries only: a process that starts the engine again
// and again (a fuzz run) must not grow with it.
constexpr std::size_t kGlobalsLogKept = 128;
// The oldest entry goes before the new one is added, so the size stays at 128 or less: the 129th
// entry pushes out the first.
void LogGlobal(std::string entry) {
  if (s_globalsLog.size() >= kGlobalsLogKept) s_globalsLog.erase(s_globalsLog.begin());
  s_globalsLog.push_back(std::move(entry));
}

// Answers null both for a refused index and for a failed allocation, so a test takes the same path
// as a real shortage of memory. Arguments are taken by value and their types are deduced, which is
// why the caller spells out u32 for literals. Only objects really made are logged.
template <class T, class... A>
T* MakeGlobal(int index, const char* name, A... args) {
  if (index == s_failGlobal) return nullptr;
  T* p = new (std::nothrow) T(args...);
  if (p) LogGlobal(std::string("make ") + name);
  return p;
}

// Takes the pointer by reference and clears it, so a second call for the same object does nothing
// and logs nothing. The pointer is cleared after the delete, so it is still set while the
// destructor runs.
template <class T>
void DeleteGlobal(T*& p, const char* name) {
  if (!p) return;
  delete p;
  p = nullptr;
  LogGlobal(std::string("delete ") + name);
}

// Timers are kept unless the host enabled the switch TIMER without giving it.
bool TimersWanted() { return !SwIsEnabled(SW_TIMER) || SwIsSet(SW_TIMER); }

// Whether enStartEngine holds a user of the timer registry.
bool s_registryHeld = false;

// Deletes the timers before giving up the registry that created them. The held flag ties each
// release to one successful acquire, so this can run at the beginning of a start, after a failed
// start and again at stop.
void DeleteStartTimers() {
  DeleteTimer(g_ProgramTotalTimer);
  DeleteTimer(g_SectionTotalTimer);
  g_ProgramTotalTimer = nullptr;
  g_SectionTotalTimer = nullptr;
  if (s_registryHeld) ReleaseTimerRegistry();
  s_registryHeld = false;
}

// Runs in the reverse of the creation order, with the debug manager last. Objects that were never
// made are null and are skipped, so it suits any partial set.
void DeleteAllGlobalsOnFailure() {
  DeleteGlobal(g_EngineOptions, "ENGINE_OPTIONS");
  DeleteGlobal(g_ErrorList, "ERROR_LIST");
  DeleteGlobal(g_EnginePreferences, "ENGINE_PREFERENCES");
  DeleteGlobal(g_RebootManager, "REBOOT_MANAGER");
  DeleteGlobal(g_switchSet, "SWITCH_SET");
  DeleteGlobal(s_mainProgress, "Progress");
  DeleteGlobal(g_ProgressMonitor, "PROGRESS_MONITOR");
  DeleteGlobal(g_stringFormatter, "STRING_FORMATTER");
  DeleteGlobal(g_dbgMgr, "DbgMgr");
}

// Decides whether usage and label are read for a record. A set is measured once, through its first
// member: a stand-alone NTFS partition and the first NTFS member of a set answer true, a second
// member false. Kinds not listed count only as the first member of a set, so a stand-alone
// unformatted partition answers false.
bool IsMeasured(const PART_INFO* pi) {
  bool member = (pi->MemberFlags & PIM_SET_MEMBER) != 0;
  bool firstOfSet = member && pi->FirstMember == pi;
  switch (pi->Kind) {
    case PK_FAT: case PK_FAT32: case PK_HPFS: case PK_NTFS: case PK_EXT2: case PK_EXT3:
    case PK_LINUX_SWAP:
      return !member || firstOfSet;
    case PK_NETWARE:
      return g_EngineOptions && g_EngineOptions->Test(ZK_OPTION_NETWARE) && (!member || firstOfSet);
    default:
      return firstOfSet;
  }
}

// The record's label from its file system; the field changes only when the read
// works.
void ReadLabel(PART_INFO* pi) {
  switch (pi->Kind) {
    case PK_FAT:
    case PK_FAT32: {
      char raw[PI_LABEL_SIZE] = {};
      if (fatGetVolumeLabel(pi, raw, sizeof raw) != ZK_OK) return;
      raw[sizeof raw - 1] = '\0';
      // Trailing blanks go before the comparison below, so a label padded as "NO NAME   " becomes
      // "NO NAME" and is then stored as empty.
      for (size_t n = std::strlen(raw); n > 0 && raw[n - 1] == ' '; --n) raw[n - 1] = '\0';
      char label[PI_LABEL_SIZE] = {};
      CpConvertString(g_CallerStringKind, label, CP_KIND_DOS, raw, sizeof label);
      if (std::strcmp(label, "NO NAME") == 0) label[0] = '\0';
      std::memcpy(pi->Label, label, sizeof pi->Label);
      break;
    }
    case PK_NTFS: {
      // One unit more than 256 leaves room for the terminator forced into raw[256]; the size
      // passed to the read is in bytes, not units.
      u16 raw[257] = {};
      if (ntfsGetVolumeLabel(pi, raw, sizeof raw) != ZK_OK) return;
      raw[256] = 0;
      CpConvertString(g_CallerStringKind, pi->Label, CP_KIND_UTF16, raw, sizeof pi->Label);
      break;
    }
    case PK_EXT2:
    case PK_EXT3: {
      char raw[PI_LABEL_SIZE] = {};
      if (ext2GetVolumeLabel(pi, raw, sizeof raw) != ZK_OK) return;
      raw[sizeof raw - 1] = '\0';
      CpConvertString(g_CallerStringKind, pi->Label, CP_KIND_UTF8, raw, sizeof pi->Label);
      break;
    }
    case PK_LINUX_SWAP:
      // A label that cannot be read leaves the field as it was.
      (void)swapGetVolumeLabel(pi, pi->Label, sizeof pi->Label);
      break;
    default:
      break;  // HPFS and NetWare: no label is read here
  }
}

u32 CountDisks() {
  u32 n = 0;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next) ++n;
  return n;
}

}  // namespace

// ---- Test seams ----

const std::vector<std::string>& enTestGlobalsLog() { return s_globalsLog; }
void enTestClearGlobalsLog() { s_globalsLog.clear(); }
// The refusal stays in force for later creates until another index is set; -1 turns it off.
void enTestFailGlobal(int index) { s_failGlobal = index; }

// ---- Life cycle ----

ZKSTATUS enCreateEngineGlobals(const void* resource, u32 resourceLength, u32 stringKind,
                               u32 runMode, u32 options) {
  SetEngineRunMode(runMode);
  g_CallerStringKind = stringKind;
  g_dbgMgr = MakeGlobal<DbgMgr>(0, "DbgMgr");
  g_stringFormatter = MakeGlobal<STRING_FORMATTER>(1, "STRING_FORMATTER");
  // An object that was made but is not valid is dropped here, so the joint null check below treats
  // it like a failed allocation.
  if (g_stringFormatter && !g_stringFormatter->IsValid()) DeleteGlobal(g_stringFormatter, "STRING_FORMATTER");
  g_ProgressMonitor = MakeGlobal<PROGRESS_MONITOR>(2, "PROGRESS_MONITOR");
  s_mainProgress = MakeGlobal<Progress>(3, "Progress");
  g_switchSet = MakeGlobal<SWITCH_SET>(4, "SWITCH_SET");
  g_RebootManager = MakeGlobal<REBOOT_MANAGER>(5, "REBOOT_MANAGER");
  g_EnginePreferences = MakeGlobal<ENGINE_PREFERENCES>(6, "ENGINE_PREFERENCES");
  // These are only the starting limits; enCheck resets the list to its own before each check.
  g_ErrorList = MakeGlobal<ERROR_LIST>(7, "ERROR_LIST", ZKLIST_NO_LIMIT, u32{128}, u32{0xFFFFFFFF});
  g_EngineOptions = MakeGlobal<ENGINE_OPTIONS>(8, "ENGINE_OPTIONS", options);

  // Creation does not stop at the first failure. With index 3 refused, objects 4 to 8 are still
  // made, and then everything made is deleted together, so the caller gets either all of them or
  // none.
  if (!g_dbgMgr || !g_stringFormatter || !g_ProgressMonitor || !s_mainProgress || !g_switchSet ||
      !g_RebootManager || !g_EnginePreferences || !g_ErrorList || !g_EngineOptions) {
    DeleteAllGlobalsOnFailure();
    return ZK_NO_MEMORY;
  }
  const u8* block = static_cast<const u8*>(resource);
  // The tests short-circuit: a null resource fails before either loader runs, and the language
  // resources are loaded only once the code pages are in.
  if (!block || !LoadCodePages(block, resourceLength, stringKind) ||
      !LoadLanguageResources(block, resourceLength, false)) {
    DeleteAllGlobalsOnFailure();
    return ZK_UNABLE_INITIALIZE_ENGINE;
  }
  SetEngineRunMode(runMode);
  return ZK_OK;
}

// Unlike the failure path, the error list goes first and the options go after the debug manager.
// Each step skips a null pointer, so calling this twice, or after a failed create, does nothing
// more.
void enDestroyEngineGlobals() {
  DeleteGlobal(g_ErrorList, "ERROR_LIST");
  // The main record is the root of the progress chain; its destructor unlinks it.
  Progress* root = GetMainProgress();
  // The main record is deleted at this point only while it is still the root of the chain;
  // otherwise it waits for the last step, which finds null when this one has run.
  if (root && root == s_mainProgress) DeleteGlobal(s_mainProgress, "Progress");
  DeleteGlobal(g_EnginePreferences, "ENGINE_PREFERENCES");
  DeleteGlobal(g_RebootManager, "REBOOT_MANAGER");
  DeleteGlobal(g_switchSet, "SWITCH_SET");
  DeleteGlobal(g_ProgressMonitor, "PROGRESS_MONITOR");
  DeleteGlobal(g_stringFormatter, "STRING_FORMATTER");
  DeleteGlobal(g_dbgMgr, "DbgMgr");
  DeleteGlobal(g_EngineOptions, "ENGINE_OPTIONS");
  DeleteGlobal(s_mainProgress, "Progress");  // not the root any more: still ours
}

ZKSTATUS enStartEngine(u32 options) {
  DeleteStartTimers();  // a start after a start without a stop
  // The registry is acquired only when timers are wanted, and the flag is set only after success,
  // so DeleteStartTimers never releases a use that was not taken.
  if (TimersWanted() && AcquireTimerRegistry()) {
    s_registryHeld = true;
    TIMER_REGISTRY* reg = GetTimerRegistry();
    g_ProgramTotalTimer = reg->CreateTimer("Program Total", 1);
    g_SectionTotalTimer = reg->CreateTimer("Section Total", 1);
    if (g_ProgramTotalTimer) g_ProgramTotalTimer->Start(__LINE__, kSource);
    if (g_SectionTotalTimer) g_SectionTotalTimer->Start(__LINE__, kSource);
  } else {
    g_ProgramTotalTimer = nullptr;
    g_SectionTotalTimer = nullptr;
  }
  if (g_EngineOptions) (void)g_EngineOptions->Set(options);  // always ZK_OK: ORs the bits in
  DbgTraceEnter("enStartEngine", 192, kSource, 268, 1);
  g_EngineState = ENGINE_STOPPED;
  DbgLog(4, kBanner);
  DbgLog(4, "\n\tBegin Engine Initialization ...\n");
  DbgLog(4, "\n%s", kBanner);

  if (SwIsSet(SW_UVM)) g_MemoryFlags |= MEM_BUDGET_PAGEFILE;
  g_EngineEnv[0] = zkIsWindowsHost();
  g_EngineEnv[1] = 0;
  g_EngineEnv[2] = 0;
  if (SwIsSet(SW_NBS)) g_BadSectorOverride |= ZK_BADSECT_NBS;
  if (SwIsSet(SW_CBS)) g_BadSectorOverride |= ZK_BADSECT_CBS;

  ZKSTATUS rc = zkLibOpen();
  if (rc != ZK_OK) {
    // The state stays 0, so no stop would free the disk records a failed open
    // made, and the next start would list every disk twice.
    (void)zkLibClose();  // the open's failure is the result
  } else {
    // Set before the survey, so if that fails a later enStopEngine still closes the library but
    // skips the steps meant for an initialised engine.
    g_EngineState = ENGINE_LIB_OPEN;
    rc = enInitializeEngine(0);
  }
  if (rc == ZK_OK) {
    g_EngineState = ENGINE_INITIALISED;
    // Its status is not used: defaults stand.
    if (g_EnginePreferences) (void)g_EnginePreferences->ReadAtStart();
    if (!g_DiskList)
      DbgLog(2, "enStartEngine - Warning: No hard disks are present on the workstation\n");
    for (DISK_INFO* di = g_DiskList; di; di = di->Next)
      // A debug-log report only.
      for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) (void)DumpBootSector(pi);
    // Paired with ntUnlockServiceDatabase in enStopEngine, which runs only from the initialised
    // state set above.
    if (IsWin2000OrLater()) ntLockServiceDatabase();
    // This result becomes the result of the start. The state is already ENGINE_INITIALISED by
    // then, so a failure here still leaves a full stop to be done.
    if (!IsWin6OrLater()) rc = ntCheckBootExecuteKey();
  }
  // Level 5 is the lowest at which DbgPrintf writes. It is set after the survey and whatever the
  // result, so the table above appears only if the level was already that high.
  if (!SwIsSet(SW_LVL) && g_dbgMgr) g_dbgMgr->SetLevel(5);
  if (rc != ZK_OK) DeleteStartTimers();
  DbgTraceExit("enStartEngine", rc);
  return rc;
}

// A zero showProgress, as both callers in this module pass, makes no progress record, and every
// use of it below is guarded. Failures of single partitions do not change the result; only the
// allocation or the disk list can.
ZKSTATUS enInitializeEngine(u32 showProgress) {
  DbgPrintf("\nenInitializeEngine ...");
  ZKSTATUS rc = ZK_OK;
  Progress* progress = nullptr;
  if (showProgress) {
    progress = new (std::nothrow) Progress();
    if (!progress) rc = ZK_NO_MEMORY;
  }
  DISK_INFO* head = nullptr;
  if (rc == ZK_OK) rc = zkGetDiskList(&head);
  u32 n = 0;
  if (rc == ZK_OK) {
    n = CountDisks();
    rc = zkGetDiskList(&head);
  }
  if (rc == ZK_OK) {
    DbgPrintf("\n==================================================================\n");
    DbgPrintf("Volume        Partition       Serial   BootManager Used    Free\n");
    DbgPrintf("Letter:Label  Type            Number   Name   Flag Sectors Sectors\n");
    DbgPrintf("------------- --------------- -------- -------- -- ------- -------\n");
    u32 k = 0;
    for (DISK_INFO* di = head; di; di = di->Next, ++k) {
      // Each disk gets an equal share of the range: with three disks the shares are 0 to 33, 33 to
      // 66 and 66 to 100. Multiplying before dividing keeps the integer division from giving zero.
      if (progress) progress->SetRange(k * 100 / n, (k + 1) * 100 / n);
      u32 m = 0;
      // The count is needed first as the total for SetPosition; the position starts at 1, so the
      // last partition reports m of m.
      for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) ++m;
      u32 i = 1;
      for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next, ++i) {
        if (IsMeasured(pi)) {
          // When usage cannot be read the record is flagged, its label is not tried, and the
          // survey goes on.
          if (zkUpdateUsedFreeSects(pi, pi->FreeSects) != ZK_OK)
            pi->Flags |= PI_NO_USAGE;
          else
            ReadLabel(pi);
        }
        (void)ComputeLegalOps(pi);  // a partition's failure shows only in its flags
        // A question mark shows a drive letter that lacks PI_WINDOWS_LETTER; a record without any
        // letter gets the plain colon.
        char mark = ((pi->Flags & PI_WINDOWS_LETTER) || pi->DriveLetter == PI_NO_LETTER) ? ':' : '?';
        DbgPrintf("%c%c%-12s%-16s%08X %-8s %02X%8lu%8lu\n", pi->DriveLetter, mark, pi->Label,
                  GetPartitionTypeName(pi, 1), pi->Serial, pi->BootMgrName,
                  static_cast<u32>(pi->BootMgrValue), pi->UsedSects, pi->FreeSects);
        if (progress) (void)progress->SetPosition(i, m);  // no cancel during the start
      }
    }
  }
  delete progress;
  DbgPrintf("\nenInitializeEngine complete (zkRet == %lu)", static_cast<u32>(rc));
  return rc;
}

// Undoes what the state says was reached. Errors from the remote disks and the registry rebuild
// are only logged, so the result is that of zkLibClose, or ZK_OK when nothing was open.
ZKSTATUS enStopEngine() {
  DbgTraceEnter("enStopEngine", 193, kSource, 398, 1);
  ZKSTATUS rc = ZK_OK;
  if (g_EngineState == ENGINE_INITIALISED) {
    ZKSTATUS r = ClearRemoteDisks();
    if (r != ZK_OK) DbgPrintf("enStopEngine: error %d clearing remote disks\n", static_cast<u32>(r));
    if (IsWin2000OrLater()) ntUnlockServiceDatabase();
    r = ntDiskInfoRebuild(1);
    if (r != ZK_OK) DbgPrintf("enStopEngine: error %d writing HKLM\\SYSTEM\\DISK\n", static_cast<u32>(r));
    if (g_dbgMgr) g_dbgMgr->Uninit();
  }
  if (g_EngineState == ENGINE_LIB_OPEN || g_EngineState == ENGINE_INITIALISED) rc = zkLibClose();
  // Reset even if the close failed, so a second stop does not close the library again.
  g_EngineState = ENGINE_STOPPED;
  DeleteStartTimers();
  return rc;
}

// Closes, reopens and surveys again, stopping at the first failure. The timers, options and
// preferences from the start are kept, but disk and partition pointers must be fetched anew.
ZKSTATUS enRestartEngine() {
  DbgPrintf("\nenRestartEngine ...");
  ZKSTATUS rc = zkLibClose();
  if (rc == ZK_OK) rc = zkLibOpen();
  if (rc == ZK_OK) rc = enInitializeEngine(0);
  DbgPrintf("\nenRestartEngine complete (zkRet == %lu)", static_cast<u32>(rc));
  return rc;
}

ENGINE_STATE enGetEngineState() { return g_EngineState; }

// Reading the flag also clears it, so one request is reported once: the first call answers
// ZK_CANCELED and the next ZK_OK unless the flag was set again.
ZKSTATUS enCheckForAbort() {
  if (g_CtrlCFlag != 0) {
    g_CtrlCFlag = 0;
    return ZK_CANCELED;
  }
  return ZK_OK;
}

ZKSTATUS enGetDiskList(DISK_INFO** head) { return zkGetDiskList(head); }

ZKSTATUS enSetDiskReadOnly(u16 diskNumber, u32 mode) {
  DISK_INFO* di = g_DiskList;
  while (di && di->DiskNumber != diskNumber) di = di->Next;
  // Also the answer when the disk list is empty.
  if (!di) return ZK_BAD_PARAMETER;
  // The flag changes only for modes 1 and 0; any other value leaves it alone and just has the
  // ratings worked out again.
  if (mode == 1) {
    di->Flags |= DI_READ_ONLY;
    (void)enResetLegalOps();  // the result is ZK_OK: ratings show in the records
  } else if (mode == 0) {
    di->Flags &= ~DI_READ_ONLY;
  } else {
    (void)enResetLegalOps();  // the result is ZK_OK: ratings show in the records
  }
  return ZK_OK;
}

ZKSTATUS enResetLegalOps() {
  DbgTraceEnter("enResetLegalOps", 196, kSource, 1233, 0);
  ZKSTATUS rc = UpdateLegalOpsAllDisks();
  DbgTraceExit("enResetLegalOps", rc);
  return rc;
}

u32 enAlwaysOne() { return 1; }
ZKSTATUS enNoOp() { return ZK_OK; }

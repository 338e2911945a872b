// The engine's life cycle in this program and the engine-related commands.
#pragma once
#include "app/OutputLog.h"
#include "engine/core/ZkTypes.h"

struct PART_INFO;
class FILESYSTEM_BASE;
class TIMER;
class PROGRESS_DISPLAY;
class PROGRESS_CHANNEL;

// Status codes of the path resolver (texts in the engine's error-text table).
constexpr u32 FE_NO_SUCH_DRIVE = 88;          // a drive letter that no partition carries
constexpr u32 FE_PARTITION_NOT_FOUND = 101;   // no partition of that number or label
constexpr u32 FE_PLAIN_PATH = 320;            // no partition name: a path for the host
constexpr u32 FE_NOT_NT_SYSTEM = 23;          // the engine refuses this system

// Open flag: engine I/O, never the operating system.
constexpr u32 FE_OPEN_ENGINE_IO = 0x100;

constexpr u32 FE_MAX_SWITCH_TEXTS = 40;       // the program path and 39 switches

class ENGINE_CONTROL_BASE {
 public:
  ENGINE_CONTROL_BASE();
  virtual ~ENGINE_CONTROL_BASE();
  // Runs a command of the application's table as the driver does.
  virtual u32 ExecuteCommand(const char* name, const char* arg, const char* commandText) = 0;

  char appTitle[FE_PATH_CHARS + 1] = {};
};

class ENGINE_CONTROL : public ENGINE_CONTROL_BASE, public virtual OUTPUT_LOG {
 public:
  ENGINE_CONTROL();
  ~ENGINE_CONTROL() override;

  // Makes the engine globals and parses the switches once; with startWanted also
  // starts the engine. 0, 4 (switch error), 12 (switch help) or the engine's code.
  virtual u32 InitEngine(bool startWanted);
  // Called just before the switches are parsed.
  virtual void BeforeSwitches();

  // 0, or 7 once Ctrl-C was signalled while the engine runs (reported once).
  u32 CheckAbort();

  // Turns a leading partition name ("1:", "C:", ":LABEL:") into its record. path
  // gets the rest (or the whole argument) within size bytes. 0, 88, 101, 320, 505,
  // or the disk list's error.
  u32 ResolvePartitionPath(const char* arg, PART_INFO** record, char* path, u32 size, u32 flags);
  // The same; *tooLong is set when the path did not fit into size bytes (path then
  // holds what fits) and nothing is reported for it.
  u32 ResolvePartitionPathSized(const char* arg, PART_INFO** record, char* path, u32 size,
                                u32 flags, bool* tooLong);
  // True when arg is one letter alone that names nothing: no partition record and
  // no drive carries it (the engine is started).
  bool IsUnclaimedLetter(const char* arg);
  // The exclude entries that begin with a partition name match paths on that
  // partition only: binds them to their partitions and names the partition whose
  // paths the exclude tests are asked about now (none: the host).
  void SetExcludePartition(PART_INFO* record);
  // After a failure: a line for each partition the command named that has no file
  // system to work on (its disk refused, free, unformatted, boot sector unreadable).
  void PrintPartitionCauses();
  // Forgets the partitions named by the last command.
  void ForgetNamedPartitions();
  // Keeps the partition's file system open among the two most recent.
  void OpenCachedFileSystem(PART_INFO* record);
  // Stops the engine and releases what the engine control holds (run once, by
  // the application object's destructor).
  void ShutDownEngine();

  u32 CmdAutoFix(const char* arg);
  u32 CmdCheckDisk(const char* arg);
  u32 CmdEngine(const char* arg);
  u32 CmdTiming(const char* arg);
  u32 CmdEngineInit(const char* arg);
  u32 CmdReboot(const char* arg);
  u32 CmdDiskCache(const char* arg);
  u32 CmdAllowCtrlC(const char* arg);
  u32 CmdPartitionInfo(const char* arg);

  // Texts shown by partition-info for a partition kind.
  static const char* KindName(u8 kind);

  u8 engineStarted = 0;
  u8 globalsMade = 0;
  u8 reboot = 0;
  u8 allowCtrlC = 1;
  u8 autoFix = 0;
  u8 ctrlCReported = 0;
  u8 shutDown = 0;
  u32 switchCount = 1;
  u32 cacheSectors = 2048;
  u32 checkDiskFlags = 0;
  char* switchTexts[FE_MAX_SWITCH_TEXTS] = {};
  TIMER* appTimer = nullptr;
  u8 registryHeld = 0;
  u64 startTicks = 0;
  double startSeconds = 0;   // the performance clock at construction
  PROGRESS_CHANNEL* progressChannel = nullptr;   // nothing in this program opens one
  PROGRESS_DISPLAY* progressDisplay = nullptr;
  struct CACHED_FS {
    PART_INFO* record = nullptr;
    FILESYSTEM_BASE* fs = nullptr;
    u64 otherNameWrites = 0;   // its disk's count when it was opened
  };
  CACHED_FS fsCache[2];   // older first
  PART_INFO* named[2] = {};   // partitions the running command resolved, newest last
  u8 namedWithoutDisks = 0;   // the running command named a partition and no disk is configured

 private:
  u32 YesNoSetting(const char* arg, u8* setting, const char* defaultName, bool warnAfterStart);
};

// The engine control the callbacks print through (none outside its life).
ENGINE_CONTROL* GetLinkedEngineControl();

// The engine's error-text table by status code: the text for a code, or none. Tests
// may install another source; none restores the empty one.
const char* EngineErrorText(u32 code);
void SetEngineErrorTextSource(const char* (*source)(u32 code));

// The engine's life cycle in this program and the engine-related commands.
#pragma once
#include "app/OutputLog.h"
#include "engine/core/ZkTypes.h"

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

  // 0, or 7 once Ctrl-C was signalled while the engine runs.
  u32 CheckAbort();

  u32 CmdAutoFix(const char* arg);
  u32 CmdCheckDisk(const char* arg);
  u32 CmdEngine(const char* arg);
  u32 CmdTiming(const char* arg);
  u32 CmdEngineInit(const char* arg);
  u32 CmdReboot(const char* arg);
  u32 CmdDiskCache(const char* arg);
  u32 CmdAllowCtrlC(const char* arg);
  u32 CmdPartitionInfo(const char* arg);

  u8 engineStarted = 0;
  u8 globalsMade = 0;
  u8 reboot = 0;
  u8 allowCtrlC = 1;
  u8 autoFix = 0;
  u32 cacheSectors = 2048;
  u32 checkDiskFlags = 0;
};

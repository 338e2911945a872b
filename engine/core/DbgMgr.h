// Debug manager: the debug log, the script log, traces and dumps.
#pragma once
#include <cstdarg>

#include "engine/core/ZkTypes.h"

// Trace feature bits.
constexpr u32 DBG_FEATURE_EXIT_LINES = 2;
constexpr u32 DBG_FEATURE_TIME_CALLS = 4;
constexpr u32 DBG_FEATURE_ENTRY_DETAIL = 8;

// DEBUG_FILE flags.
constexpr u32 DEBUG_FILE_CREATE = 0x8;
constexpr u32 DEBUG_FILE_APPEND = 0x10;
constexpr u32 DEBUG_FILE_PREPEND_BOOT_INI = 0x8000000;

constexpr u32 DBG_MAX_DEPTH = 100;
constexpr u32 DBG_MAX_MARKS = 10;
constexpr u32 DBG_DEFAULT_CACHE = 1048576;

class DEBUG_FILE {
 public:
  DEBUG_FILE();
  ~DEBUG_FILE();   // closes the file when still open
  DEBUG_FILE(const DEBUG_FILE&) = delete;
  DEBUG_FILE& operator=(const DEBUG_FILE&) = delete;

  ZKSTATUS Open(const char* path, u32 flags);
  ZKSTATUS Close();
  ZKSTATUS Write(const char* text);
  ZKSTATUS Printf(const char* format, ...);
  void PrependSystemFiles();

  bool IsOpen() const { return handle != nullptr; }
  const char* GetPath() const { return path; }
  u32 GetFlags() const { return flags; }

 private:
  ZKSTATUS Flush();
  ZKSTATUS WriteRaw(const char* data, u32 length);

  void* handle;    // the whole-file cache object (FILE_BASE), written back at close
  char path[260];
  u32 flags;
  char* cache;     // unused: the file-access cache holds the text
  u32 cacheSize;   // capacity of the whole-file cache
  u32 cacheUsed;
  u64 written;     // bytes that reached the file so far
  bool spilled;    // the file already holds earlier text: later text is appended
};

class DbgMgr {
 public:
  DbgMgr();
  ~DbgMgr();
  DbgMgr(const DbgMgr&) = delete;
  DbgMgr& operator=(const DbgMgr&) = delete;

  ZKSTATUS Init();
  void Uninit();
  u32 SetLevel(u32 newLevel);   // answers the previous level
  u32 GetLevel() const { return level; }

  void Printf(u32 lineLevel, const char* format, ...);
  void VPrintf(u32 lineLevel, const char* format, va_list args);
  void PrintDirect(u32 lineLevel, const char* format, ...);

  u32 TraceEnter(const char* name, s32 id, const char* sourcePath, u32 line, u32 timeIt);
  void TraceExit(const char* name, u32 result);

  ZKSTATUS OpenDebugLog();
  ZKSTATUS OpenScriptLog();

  u32 SetFeatures(u32 mask);   // answers the previous mask
  u32 GetFeatures() const { return features; }
  void LockFeatures();
  void UnlockFeatures();

  void StartTimer();
  void ShowTimerDelta();
  void PushMark(u32 a, u32 b, u32 c);

  void DumpBytes(const void* data, u32 length);
  void DumpSectors(const void* data, u32 count);

  DEBUG_FILE* GetDebugLog() const { return debugLog; }
  DEBUG_FILE* GetScriptLog() const { return scriptLog; }
  // Path of the open debug log, none when no debug log is open.
  const char* GetDebugLogPath() const;
  u32 GetDepth() const { return depth; }

  // Writer behind Printf and DbgPrintf; a non-zero lineFlag ends the text with a line.
  void Write(u32 lineFlag, u32 lineLevel, const char* format, va_list args);

 private:
  u32 level;
  DEBUG_FILE* debugLog;
  DEBUG_FILE* scriptLog;
  u32 features;
  u32 depth;
  u32 entryTimes[DBG_MAX_DEPTH];
  u32 timerStart;
  u32 lockCount;
  u32 markCount;
  u32 marks[3][DBG_MAX_MARKS];
};

// The engine's debug manager, made by enCreateEngineGlobals (none before and after).
extern DbgMgr* g_dbgMgr;

// Extra detail: written (as level 4) only while the level is 5 or more.
void DbgPrintf(const char* format, ...);
// Null-safe g_dbgMgr->Printf.
void DbgLog(u32 lineLevel, const char* format, ...);
// Null-safe traces: "Entering %s(...)  ID:%d  File:%s  Line:%d\n" and the exit line.
u32 DbgTraceEnter(const char* name, s32 id, const char* sourcePath, u32 line, u32 timeIt);
void DbgTraceExit(const char* name, u32 result);

ZKSTATUS RotateDebugLogs(const char* path);
void WriteErrorFile(const char* text, u32 lineBreak);

class TRACE_SCOPE {
 public:
  explicit TRACE_SCOPE(const char* name);
  ~TRACE_SCOPE();
  TRACE_SCOPE(const TRACE_SCOPE&) = delete;
  TRACE_SCOPE& operator=(const TRACE_SCOPE&) = delete;

 private:
  char name[256];
};

// Test seam: the writer's process-wide state as at program start (no time
// prefix armed, not at a line start).
void DbgTestResetWriter();

// Processor identification.
bool HasCpuid();
bool CpuidLeaf(u32 leaf, u32* eax, u32* ebx, u32* ecx, u32* edx);
bool HasCpuFeature(u32 bit);
bool GetCpuBrandString(char* buffer, u32 length);
bool GetCpuVendorString(char* buffer, u32 length);

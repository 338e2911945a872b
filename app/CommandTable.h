// The static table of the program's 50 commands and the lookup over it.
#pragma once
#include "app/OutputLog.h"
#include "engine/core/ZkTypes.h"

class COMMAND_APP;
class LIST_OPTIONS;
class ENGINE_CONTROL;

// Which part of the application object receives a command.
enum class HANDLER_OWNER : u8 { None = 0, App, Output, List, Engine };

// A member operation with its receiver; owner None marks a removed handler.
struct COMMAND_HANDLER {
  HANDLER_OWNER owner = HANDLER_OWNER::None;
  u32 (COMMAND_APP::*app)(const char*) = nullptr;
  u32 (OUTPUT_LOG::*output)(const char*) = nullptr;
  u32 (LIST_OPTIONS::*list)(const char*) = nullptr;
  u32 (ENGINE_CONTROL::*engine)(const char*) = nullptr;

  bool operator==(const COMMAND_HANDLER& other) const;
};

struct COMMAND_ENTRY {
  u8 shown;
  const char* longName;
  const char* altName;    // "" when there is none
  const char* shortName;
  COMMAND_HANDLER handler;
  const char* hint;       // "" when the command takes no argument
  const char* help;
};

constexpr u32 COMMAND_COUNT = 50;
// The program's table (changed only by Remove and Hide).
extern COMMAND_ENTRY g_commandEntries[COMMAND_COUNT];

class COMMAND_TABLE : public virtual OUTPUT_LOG {
 public:
  COMMAND_TABLE(COMMAND_ENTRY* table, u32 entryCount, COMMAND_APP* tableOwner);
  ~COMMAND_TABLE() override;

  virtual u8 IsShown(u32 i) const;
  virtual const char* GetLongName(u32 i) const;
  virtual const char* GetAltName(u32 i) const;
  virtual const char* GetShortName(u32 i) const;
  virtual const char* GetHint(u32 i) const;
  virtual const char* GetHelp(u32 i) const;
  virtual bool IsAvailable(u32 i) const;
  virtual u32 Execute(u32 i, const char* arg);
  virtual void Remove(u32 i);
  virtual void Hide(u32 i, bool hide);
  virtual u32 PollAbort() = 0;
  virtual bool AreEquivalent(u32 i, u32 j) const;

  // Index of an available entry, -1 when no entry has the name, -(i + 2) when
  // entry i has it but is unavailable.
  s32 FindCommand(const char* name) const;

  // The pause of the help pager: only when stdin and stdout are terminals.
  virtual void PagerPause();

  u32 count;
  u8 logCommands = 0;
  COMMAND_ENTRY* entries;
  COMMAND_APP* owner;
};

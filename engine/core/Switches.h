// Engine switches: the table of every switch the engine knows and the set of
// switches given to this run.
#pragma once
#include <string>

#include "engine/core/ZkTypes.h"

// Status codes of the switch code (no texts in the engine's error-text table).
// Named in engine/core/StatusCodes.h: ZK_SW_NOT_SET, ZK_SW_NO_VALUE_KIND,
// ZK_SW_BAD_VALUE, ZK_SW_REJECTED, ZK_SW_NO_SUCH_ID.

// Value kinds.
constexpr u32 SW_VALUE_NONE = 0;
constexpr u32 SW_VALUE_REQUIRED = 1;
constexpr u32 SW_VALUE_OPTIONAL = 2;

// Value types.
constexpr u32 SW_TYPE_FLAG = 0;
constexpr u32 SW_TYPE_TEXT = 1;
constexpr u32 SW_TYPE_NUMBER = 2;
constexpr u32 SW_TYPE_SIZE = 3;
constexpr u32 SW_TYPE_FILE = 4;
constexpr u32 SW_TYPE_IP = 5;

// Parse result codes.
constexpr u32 SW_PARSE_HELP = 1;
constexpr u32 SW_PARSE_ERRORS = 2;
constexpr u32 SW_PARSE_NOT_A_SWITCH = 4;

// Longest value text a caller's 260-character buffer holds.
constexpr u32 SW_MAX_VALUE_LENGTH = 259;

// Switch ids: high 4 bits group, low 28 bits one bit within the group.
constexpr u32 SW_ARG = 0x30800000;
constexpr u32 SW_DBG = 0x00000010;
constexpr u32 SW_LVL = 0x10002000;
constexpr u32 SW_PAM = 0x00020000;
constexpr u32 SW_AMW = 0x00000001;
constexpr u32 SW_CBS = 0x00000004;
constexpr u32 SW_BBR = 0x10020000;
constexpr u32 SW_CEC = 0x20000001;
constexpr u32 SW_DCS = 0x10001000;
constexpr u32 SW_DPC = 0x30000008;
constexpr u32 SW_EPC = 0x10008000;
constexpr u32 SW_EPF = 0x10010000;
constexpr u32 SW_IPE = 0x00000200;
constexpr u32 SW_IRE = 0x00000400;
constexpr u32 SW_RAV = 0x00080000;
constexpr u32 SW_OMIT = 0x40004000;
constexpr u32 SW_ODL = 0x40008000;
constexpr u32 SW_NDBG = 0x20000010;
constexpr u32 SW_NBS = 0x00008000;
constexpr u32 SW_TIMER = 0x30000080;
constexpr u32 SW_UVM = 0x10000020;
constexpr u32 SW_LOG = 0x00001000;
constexpr u32 SW_CMD = 0x00000008;
constexpr u32 SW_ERR = 0x00000040;
constexpr u32 SW_MFS = 0x00002000;
constexpr u32 SW_I24 = 0x10004000;
constexpr u32 SW_TTLMIN = 0x40000400;
constexpr u32 SW_TTL = 0x20000400;
constexpr u32 SW_TCD = 0x40000010;
constexpr u32 SW_TCS = 0x40000020;
constexpr u32 SW_USG = 0x00800000;
constexpr u32 SW_AFX = 0x30000040;
constexpr u32 SW_NOAFX = 0x30020000;
constexpr u32 SW_IHF = 0x30000200;
constexpr u32 SW_NRB = 0x00010000;
constexpr u32 SW_SFC = 0x38000000;
constexpr u32 SW_IEB = 0x00000080;
constexpr u32 SW_UEB = 0x00400000;
constexpr u32 SW_DEL = 0x40000008;
constexpr u32 SW_SCO = 0x00100000;
constexpr u32 SW_UOBB = 0x30000100;
constexpr u32 SW_F4K = 0x30000800;
constexpr u32 SW_FEX = 0x30200000;
constexpr u32 SW_AFC = 0x30000020;
constexpr u32 SW_RDBG = 0x20000002;
constexpr u32 SW_FDSP = 0x40010000;
constexpr u32 SW_MUP = 0x00004000;
constexpr u32 SW_NMD = 0x30000001;

// One row of the switch table.
struct SWITCH_DEF {
  u32 id;
  const char* name;
  u8 enabled;
  u32 listed;
  u32 valueKind;
  u32 repeatable;
  u32 valueType;
  s32 helpId;      // message id, -1 none
  s64 minimum;     // numbers: value bounds; texts and files: length bounds; 0 = none
  s64 maximum;
  const char* ipMinimum;  // IP addresses: dotted bounds, or none
  const char* ipMaximum;
  char* value;     // owned copy of the last accepted value, or none
};

// The process-wide table (128 rows, in prefix-rule order).
SWITCH_DEF* GetSwitchTable(u32* count);
// 1-based position of the row with this id, 0 when the table lacks it.
u32 FindSwitchRow(u32 id);

class SWITCH_SET {
 public:
  SWITCH_SET();
  ~SWITCH_SET();
  SWITCH_SET(const SWITCH_SET&) = delete;
  SWITCH_SET& operator=(const SWITCH_SET&) = delete;

  // Table operations (the table is process-wide).
  void Enable(u32 id);
  void Disable(u32 id);
  u32 IsEnabled(u32 id) const;
  void ListInHelp(u32 id);
  void HideFromHelp(u32 id);

  u32 IsSet(u32 id) const;
  ZKSTATUS Set(u32 id, const char* value);
  ZKSTATUS Clear(u32 id);
  // Copies the value into dest (destSize bytes with its NUL). A value that does
  // not fit gives 1882 and an empty dest.
  ZKSTATUS GetString(u32 id, char* dest, u32 destSize = 260);
  ZKSTATUS GetNumber64(u32 id, u64* dest);
  ZKSTATUS GetNumber(u32 id, u32* dest);
  // Appends the message of a rejected value to messages when given.
  ZKSTATUS Validate(u32 id, const char* value, std::string* messages);

  // Answers none or a text allocated with malloc that the caller shows and frees
  // with free(). words[0] is the program path.
  char* Parse(u32 count, char** words, u32* resultCode, u32 startDebugLog);
  char* ParseText(const char* text, u32* resultCode);
  char* GetHelpText(u32 full);
  void GetArgs(u32* count, char*** vector);
  const char* GetProgramPath() const { return programPath; }
  char GetProgramDrive() const { return programDrive; }

 private:
  void FreeArgs();

  const char* programPath;
  char programDrive;
  u32 groupMasks[16];
  u32 argCount;
  char** argVector;   // owned words
};

// The engine's switch set, made by enCreateEngineGlobals (none before and after).
extern SWITCH_SET* g_switchSet;

// Null-safe shortcuts on g_switchSet: 0 / not set when there is no switch set.
u32 SwIsSet(u32 id);
u32 SwIsEnabled(u32 id);

bool ParseSwitchNumber(const char* text, u64* dest, bool suffixesAllowed);
bool ParseIpAddress(const char* text, u8 dest[4]);   // dest[0] is the highest byte
u32 ReadSwitchFile(const char* path, char* buffer, u32 size);
u32 CountSwitchWords(const char* text);
// Fills vector (CountSwitchWords entries) with words allocated with malloc.
void SplitSwitchWords(const char* text, char** vector);

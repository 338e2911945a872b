// The embedded message resource: message texts, named data sections and the
// substitution of %1 to %4.
#pragma once
#include "engine/core/ZkTypes.h"

constexpr u32 RESOURCE_SIGNATURE_LENGTH = 26;   // "Marrowdale resource file" 0x1A 0x0A
constexpr u32 STRING_FORMATTER_BUFFER = 4096;

// The resource block linked into the program: a u32 length, then the resource.
extern "C" const u8 ZK_RESOURCE_BLOCK[];
inline const u8* GetResourceFileData() { return ZK_RESOURCE_BLOCK + 4; }
inline u32 GetResourceFileLength() {
  return static_cast<u32>(ZK_RESOURCE_BLOCK[0]) | static_cast<u32>(ZK_RESOURCE_BLOCK[1]) << 8 |
         static_cast<u32>(ZK_RESOURCE_BLOCK[2]) << 16 | static_cast<u32>(ZK_RESOURCE_BLOCK[3]) << 24;
}

struct RESOURCE_SECTION_ENTRY {
  const char* name;   // points into the resource
  s32 size;
};

struct LANGUAGE_MESSAGE {
  u32 id;
  const char* text;
};

struct LANGUAGE_SECTION {
  char* name;     // owned copy
  const u8* data;
  s32 size;
};

class LANGUAGE_RESOURCES {
 public:
  LANGUAGE_RESOURCES();
  ~LANGUAGE_RESOURCES();
  LANGUAGE_RESOURCES(const LANGUAGE_RESOURCES&) = delete;
  LANGUAGE_RESOURCES& operator=(const LANGUAGE_RESOURCES&) = delete;
  void Clear();   // frees everything owned and zeroes the fields but the kind and mode

  LANGUAGE_MESSAGE* messages;
  u32 messageCount;
  LANGUAGE_SECTION* sections;
  u32 sectionCount;
  const char* textBlock;
  const u8* sectionData;
  u8 ownsCopies;
  u32 callersKind;
  u32 runMode;
};

// The process-wide object.
extern LANGUAGE_RESOURCES g_languageResources;

// On failure every output is zero and no table is handed back. The table, when
// asked for, is allocated with new[] and freed by the caller with delete[].
bool ParseResourceHeader(const u8* resource, u32 length, u32* headerLength, u32* version,
                         u32* indexCount, u32* textSize, const u8** index, u32* sectionCount,
                         RESOURCE_SECTION_ENTRY** sectionTable, u32* sectionBytes);
bool LoadLanguageResources(const u8* resource, u32 length, bool copy);

// Text of a message; "String Not Found" when absent or nothing is loaded.
const char* GetString(u32 id);
s32 GetResourceSection(const char* name, const char* type, void* buffer, u32 bufferSize);

class STRING_FORMATTER {
 public:
  STRING_FORMATTER();
  ~STRING_FORMATTER();
  STRING_FORMATTER(const STRING_FORMATTER&) = delete;
  STRING_FORMATTER& operator=(const STRING_FORMATTER&) = delete;
  bool IsValid() const { return buffers[0] && buffers[1] && buffers[2]; }

  char* buffers[3];
  u32 index;
};

// The engine's formatter, made by enCreateEngineGlobals (none before and after).
extern STRING_FORMATTER* g_stringFormatter;

// Fills %1..%4 (any value may be null); "%%" gives "%". The answer stays valid
// until the third call after it. A null formatter uses g_stringFormatter.
const char* FormatString(STRING_FORMATTER* formatter, const char* message, const char* value1,
                         const char* value2 = nullptr, const char* value3 = nullptr,
                         const char* value4 = nullptr);
const char* FormatMessageById(STRING_FORMATTER* formatter, u32 id, const char* value1 = nullptr,
                              const char* value2 = nullptr, const char* value3 = nullptr,
                              const char* value4 = nullptr);
// buffer needs 11 bytes.
char* ULongToText(char* buffer, u32 value);

u32 GetEngineRunMode();
void SetEngineRunMode(u32 mode);
char GetDecimalSeparator();

// Lookup in the engine's error-text table (the table itself is generated from
// resources/status_codes.txt into the resource library).
#include "engine/core/ErrorText.h"

const char* GetEngineErrorText(u32 code) {
  if (code >= kErrorTextCodes) return nullptr;
  u32 index = ENGINE_MESSAGE_TABLE[code];
  if (index == 0 || index >= ENGINE_MESSAGE_TEXT_COUNT) return nullptr;
  const char* text = ENGINE_MESSAGE_TEXTS[index];
  return (text && *text) ? text : nullptr;
}

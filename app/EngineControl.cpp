#include "app/EngineControl.h"

#include <cstring>

ENGINE_CONTROL_BASE::ENGINE_CONTROL_BASE() = default;
ENGINE_CONTROL_BASE::~ENGINE_CONTROL_BASE() = default;

ENGINE_CONTROL::ENGINE_CONTROL() : OUTPUT_LOG(nullptr) {
  // The application title is the program name (the shared output log is made first).
  size_t n = std::strlen(ProgramName());
  if (n > FE_PATH_CHARS) n = FE_PATH_CHARS;
  std::memcpy(appTitle, ProgramName(), n);
  appTitle[n] = 0;
}

ENGINE_CONTROL::~ENGINE_CONTROL() = default;

u32 ENGINE_CONTROL::CheckAbort() {
  // Ctrl-C is signalled through the engine's handler, which is installed when the
  // engine starts; this build never starts it, so there is nothing to ask yet.
  if (!allowCtrlC || !engineStarted) return ZK_OK;
  return ZK_OK;
}

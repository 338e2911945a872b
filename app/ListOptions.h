// The listing's column settings and totals (the listing itself comes with the
// file commands).
#pragma once
#include "app/OutputLog.h"
#include "engine/core/ZkTypes.h"

class LIST_OPTIONS : public virtual OUTPUT_LOG {
 public:
  LIST_OPTIONS();
  ~LIST_OPTIONS() override;

  u32 CmdComputeCrc(const char* arg);
  u32 CmdCreateDate(const char* arg);
  u32 CmdModifyDate(const char* arg);
  u32 CmdAccessDate(const char* arg);
  u32 CmdShowAttributes(const char* arg);
  u32 CmdShortName(const char* arg);

  u8 showCreate = 0;
  u8 showAccess = 0;
  u8 showModify = 1;
  u8 showAttributes = 1;
  u8 showShortName = 0;
  u8 showCrc = 0;
  u32 filesListed = 0;
  u32 dirsListed = 0;
  u64 bytesListed = 0;
};

// The listing's column settings, its totals and the rows it prints.
#pragma once
#include <string>

#include "app/OutputLog.h"
#include "engine/core/DateTime.h"
#include "engine/core/ZkTypes.h"

class CRC32;

// One row of the listing.
struct LIST_RECORD {
  u64 modificationTime = 0;   // Windows file times (UTC); 0 = none
  u64 creationTime = 0;
  u64 accessTime = 0;
  u64 size = 0;               // all ones for a directory
  u32 attributes = 0;
  u32 crc = 0;
  const char* prefix = "";    // base directory and current subdirectory
  const char* name = "";
  const char* shortName = nullptr;
  u8 isFile = 0;
  u8 crcKnown = 0;            // the file was read whole for its CRC
  u8 special = 0;             // a link not followed or a device node: never read
  u32 fault = 0;              // the file's own error: it cannot be read as listed
};

// "" for 0, else the local time "YYYY/MM/DD hh:mm:ss" rounded to the second
// (buffer of 20 bytes).
void FormatFileTime(u64 fileTime, char* buffer);
// Letters of an attribute word: "RHSDA" (and "C"), or the UNIX type, permission
// digits and "R" of a UNIX-style entry (buffer of 6 bytes).
void AttributeLetters(u32 attributes, char* buffer);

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

  // The header line with none, else one row.
  void PrintListRow(const LIST_RECORD* record);
  void PrintListTotals();
  void ResetListTotals();

  u8 showCreate = 0;
  u8 showAccess = 0;
  u8 showModify = 1;
  u8 showAttributes = 1;
  u8 showShortName = 0;
  u8 showCrc = 0;
  u32 filesListed = 0;
  u32 dirsListed = 0;
  u64 bytesListed = 0;
  CRC32* crc = nullptr;   // made by the first listing that shows CRCs

 private:
  u32 ColumnSetting(const char* arg, u8* setting, const char* emptyText, const char* badText);
  // False, with nothing printed or counted, for a row the pieces must print.
  bool PrintRowAtOnce(const LIST_RECORD* record);
  std::string rowText;
};

// Commands whose work needs the engine, the file-access layer or the listing, which
// this build of the program does not have yet. Each reports that it is not
// available (status 1) so that a run that asks for one never ends in a silent
// success. Each keeps its own body so that the table tells them apart.
#include "app/CommandApp.h"

namespace {

// Takes the log by reference, so a handler passes *this and the message goes out through the
// object that received the command. A class whose handlers call this must therefore convert to
// OUTPUT_LOG&.
u32 NotAvailable(OUTPUT_LOG& log, const char* name) {
  // The handler's status is whatever ErrorMessage answers, not a constant set here. The name goes
  // through CommandName first, so the message shows that call's result, not necessarily the
  // literal given below.
  return log.ErrorMessage(FE_IMPOSSIBLE_SETTING, "%s command is not available in this build",
                          log.CommandName(name));
}

}  // namespace

// The parameter has no name in these handlers because it is never read: a missing, valid or
// malformed argument gives the same message and the same status.
u32 COMMAND_APP::CmdVersion(const char*) { return NotAvailable(*this, "version"); }
u32 COMMAND_APP::CmdRecursive(const char*) { return NotAvailable(*this, "recursive"); }
u32 COMMAND_APP::CmdMkdir(const char*) { return NotAvailable(*this, "mkdir"); }
u32 COMMAND_APP::CmdRmdir(const char*) { return NotAvailable(*this, "rmdir"); }
u32 COMMAND_APP::CmdDeleteTree(const char*) { return NotAvailable(*this, "delete-tree"); }
u32 COMMAND_APP::CmdDelete(const char*) { return NotAvailable(*this, "delete"); }
u32 COMMAND_APP::CmdCopy(const char*) { return NotAvailable(*this, "copy"); }
u32 COMMAND_APP::CmdRename(const char*) { return NotAvailable(*this, "rename"); }
u32 COMMAND_APP::CmdMove(const char*) { return NotAvailable(*this, "move"); }
u32 COMMAND_APP::CmdTouch(const char*) { return NotAvailable(*this, "touch"); }
u32 COMMAND_APP::CmdTouchAccess(const char*) { return NotAvailable(*this, "touch-access"); }
u32 COMMAND_APP::CmdTouchCreate(const char*) { return NotAvailable(*this, "touch-create"); }
u32 COMMAND_APP::CmdAttributes(const char*) { return NotAvailable(*this, "attributes"); }
u32 COMMAND_APP::CmdList(const char*) { return NotAvailable(*this, "list"); }
u32 COMMAND_APP::CmdUseOsCalls(const char*) { return NotAvailable(*this, "use-os-calls"); }
// The literal is the command's spelling, not derived from the method name: here it has a dash that
// CmdOverwrite does not suggest. Change one without assuming the other follows.
u32 COMMAND_APP::CmdOverwrite(const char*) { return NotAvailable(*this, "over-write"); }

// These handlers only report. No exclusion is recorded, so a caller must not go on as if a filter
// had been set.
u32 OUTPUT_LOG::CmdExcludeDir(const char*) { return NotAvailable(*this, "exclude-dir"); }
u32 OUTPUT_LOG::CmdExcludeFile(const char*) { return NotAvailable(*this, "exclude-file"); }
// The literals "exclude-wc" and "exclude-attrib" are shorter than their method names, so a search
// for the method's words will not find them.
u32 OUTPUT_LOG::CmdExcludeWildcard(const char*) { return NotAvailable(*this, "exclude-wc"); }
u32 OUTPUT_LOG::CmdExcludeAttributes(const char*) { return NotAvailable(*this, "exclude-attrib"); }
u32 OUTPUT_LOG::CmdExcludeNone(const char*) { return NotAvailable(*this, "exclude-none"); }

u32 LIST_OPTIONS::CmdComputeCrc(const char*) { return NotAvailable(*this, "compute-crc"); }
u32 LIST_OPTIONS::CmdCreateDate(const char*) { return NotAvailable(*this, "create-date"); }
u32 LIST_OPTIONS::CmdModifyDate(const char*) { return NotAvailable(*this, "modify-date"); }
u32 LIST_OPTIONS::CmdAccessDate(const char*) { return NotAvailable(*this, "access-date"); }
u32 LIST_OPTIONS::CmdShowAttributes(const char*) { return NotAvailable(*this, "show-attrib"); }
u32 LIST_OPTIONS::CmdShortName(const char*) { return NotAvailable(*this, "short-name"); }

// No engine setting is read or changed before the message, so a refused command leaves the control
// object's own settings as they were.
u32 ENGINE_CONTROL::CmdAutoFix(const char*) { return NotAvailable(*this, "auto-fix"); }
u32 ENGINE_CONTROL::CmdCheckDisk(const char*) { return NotAvailable(*this, "check-disk"); }
u32 ENGINE_CONTROL::CmdEngine(const char*) { return NotAvailable(*this, "engine"); }
u32 ENGINE_CONTROL::CmdTiming(const char*) { return NotAvailable(*this, "timing"); }
u32 ENGINE_CONTROL::CmdEngineInit(const char*) { return NotAvailable(*this, "engine-init"); }
u32 ENGINE_CONTROL::CmdReboot(const char*) { return NotAvailable(*this, "reboot"); }
u32 ENGINE_CONTROL::CmdDiskCache(const char*) { return NotAvailable(*this, "disk-cache"); }
u32 ENGINE_CONTROL::CmdAllowCtrlC(const char*) { return NotAvailable(*this, "allow-ctrl-c"); }
u32 ENGINE_CONTROL::CmdPartitionInfo(const char*) { return NotAvailable(*this, "partition-info"); }

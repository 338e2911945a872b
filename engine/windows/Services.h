// Windows services, shares and the boot-time program list: the service-database
// lock of the engine's run, stopping and restarting the server and logon services,
// administrative shares, the file-system converter in BootExecute and the repair of
// a BootExecute entry that runs into the next one.
#pragma once
#include <string>
#include <vector>

#include "engine/core/ZkTypes.h"

struct PART_INFO;

ZKSTATUS ntCreateShare(const char* path, const char* shareName, const char* account,
                       const char* server);
ZKSTATUS ntCreateAdministrativeShare(PART_INFO* pi);
ZKSTATUS ntDeleteShare(const char* shareName);
ZKSTATUS ntDeleteAdministrativeShare(PART_INFO* pi);
ZKSTATUS ntUncompressFile(const char* path);
bool ntIsAdministrator();
bool ntIsServer();

ZKSTATUS ntStopServer();
ZKSTATUS ntStopService(void* serviceManager, const char* name);
ZKSTATUS ntSvcSaveStateAndStop(void* service, const char* name);
ZKSTATUS ntSvcStart(void* serviceManager, const char* name, u16 savedState);
ZKSTATUS ntRestoreServices();
// Frees any stopped-service records left.
void ntReleaseServiceStates();

void ntLockServiceDatabase();
void ntUnlockServiceDatabase();
bool ntIsServiceDatabaseLocked();

bool ntIsAutoConvScheduled();
// Drive letter A-Z only (4 otherwise).
ZKSTATUS ntScheduleAutoConv(char letter);
ZKSTATUS ntUnscheduleAutoConv();
ZKSTATUS ntCheckBootExecuteKey();

// Size of the repair buffer of ntCheckBootExecuteKey; a longer value is left alone.
constexpr u32 BOOT_EXECUTE_REPAIR_SIZE = 16384;
// The repair on a multi-string held in buffer (length bytes as read, size bytes of
// room): true when the first entry held "*autocheck" and was split; *newLength is
// the length to write back.
bool RepairBootExecuteValue(char* buffer, u32 length, u32 size, u32* newLength);

// A registry multi-string as its entries (bounded by length; an empty entry ends
// it), and entries joined back into one (at least two NULs).
std::vector<std::string> MultiStringEntries(const char* data, u32 length);
std::vector<char> MultiStringJoin(const std::vector<std::string>& entries);
// Writes a title and one line per entry to the debug log at a level.
void LogMultiStringEntries(u32 level, const char* title, const std::vector<std::string>& entries);

// Disk identification and start-up tests: the BIOS drive number of a disk, the
// Disk Manager and EZ-Drive overlays in sector 0, a Windows left in hibernation,
// and the partition that holds the running Windows.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct PART_INFO;


bool GetBiosDriveId(void* handle, u32 diskNumber, s16* id);
bool IsArcBootDisk(u32 diskNumber);
// 0, 4, 90 (EZ-Drive corrupt), 100 or 715.
ZKSTATUS SetEZDriveInstalledFlag(DISK_INFO* di);
// 0, 4, 100 or 715.
ZKSTATUS SetDiskManagerInstalledFlag(DISK_INFO* di);
// 0, 98 (Windows 2000/XP hibernated) or 99 (Windows Millennium hibernated).
ZKSTATUS CheckForHibernate();
// Each output (optional) takes at most size - 1 characters and a NUL; 0 or 4.
constexpr u32 MSDOS_SYS_DIR_SIZE = 260;
ZKSTATUS ReadMsdosSysDirs(PART_INFO* pi, char* winDir, char* winBootDir, char* hostWinBootDir);
// The values of msdos.sys text (length bytes): outputs as for ReadMsdosSysDirs; a
// text of 9 bytes or less gives none.
void ParseMsdosSysText(const char* text, u32 length, char* winDir, char* winBootDir,
                       char* hostWinBootDir);
ZKSTATUS MarkWindowsPartition();
PART_INFO* GetWindowsPartition();
u32 IsMSDOS7orGreaterRunning();
u32 IsFAT32Supported();

// Decisions of the hibernation test on the first bytes of a file (length bytes read).
bool IsW2kHibernateSignature(const u8* data, u32 length);
bool IsMillenniumHibernateSignature(const u8* data, u32 length);

// The host layer: what the engine asks of Windows, answered the Windows way on Linux.
// Include this one header; it includes every area:
//   WinTypes.h   base types (BOOL, DWORD, HANDLE, LARGE_INTEGER, FILETIME, SYSTEMTIME)
//   WinError.h   Windows error numbers, GetLastError / SetLastError
//   Config.h     ZK_DISKS, ZK_DRIVES, ZK_STATE, ZK_WINVER, ZK_FAULTS; host <-> Windows paths
//   Faults.h     injected disk faults for tests (ZK_FAULTS syntax)
//   Handles.h    CloseHandle, the own process
//   Disk.h       "\\.\PhysicalDriveN": CreateFileA, ReadFile, WriteFile, SetFilePointer(Ex),
//                FlushFileBuffers, DeviceIoControl with the disk control codes
//   Drives.h     GetLogicalDrives, GetDriveTypeA (ZK_DRIVES letters are network drives),
//                DOS devices and the volume-mount-point calls (no mount manager)
//   Files.h      files by path on the drive letters: attributes, times, searches,
//                directories, delete, move, copy, full paths, identity, free space
//   VolumeLock.h fcntl range locks of partitions between processes
//   Version.h    GetVersionExA and the version profiles
//   Native.h     NT calls bound at run time: GetModuleHandleA, LoadLibraryA, GetProcAddress;
//                the object namespace (no links), disks by NT device name
//   Memory.h     GlobalMemoryStatus(Ex), IsBadReadPtr / IsBadWritePtr
//   Clock.h      system and local time, file-time conversions, counters, Sleep, _ftime
//   Cpu.h        CPUID and the time-stamp counter
//   Threads.h    CreateThread, in-process events, WaitForSingleObject
//   Console.h    Ctrl-C: signal() and SetConsoleCtrlHandler over sigaction
//   Registry.h   the registry store in the state directory
//   Services.h   services, shares, security descriptors (a machine with none of them)
//   Restart.h    process token and privileges; restarts are refused
//   System.h     Windows, system and program paths, OutputDebugStringA, GetLocaleInfoA
//   Messages.h   message windows and per-thread queues (no screen)
//   Sockets.h    Winsock 2 over BSD sockets ("ws2_32.dll" by name)
// Internal.h (the handle table) belongs to the layer's own sources only.
#pragma once
#include "platform/Clock.h"
#include "platform/Config.h"
#include "platform/Console.h"
#include "platform/Cpu.h"
#include "platform/Disk.h"
#include "platform/Drives.h"
#include "platform/Faults.h"
#include "platform/Files.h"
#include "platform/Handles.h"
#include "platform/Memory.h"
#include "platform/Messages.h"
#include "platform/Native.h"
#include "platform/Registry.h"
#include "platform/Restart.h"
#include "platform/Services.h"
#include "platform/Sockets.h"
#include "platform/System.h"
#include "platform/Threads.h"
#include "platform/Version.h"
#include "platform/VolumeLock.h"
#include "platform/WinError.h"
#include "platform/WinTypes.h"

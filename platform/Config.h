// Host-layer configuration, read once from the environment at first use.
//
//   ZK_DISKS    disk list: path[,ro] entries separated by ':'; entry N is
//               "\\.\PhysicalDriveN" (image files or block devices, at most 32)
//   ZK_DRIVES   host directories as drive letters: X=/dir entries separated by ':';
//               they add to the default Z=/ (an entry for Z replaces it)
//   ZK_STATE    state directory (registry store, the Windows directory, preferences);
//               default $XDG_STATE_HOME/zkaccess, else ~/.local/state/zkaccess
//   ZK_WINVER   reported Windows version: nt4, 2000, xp (default), 2003, vista, 7
//   ZK_FAULTS   tests only: injected disk faults (syntax in platform/Faults.h)
//   ZK_DEBUG_OUTPUT  1: OutputDebugStringA writes to stderr; 0 or unset: nowhere
//
// With a bad ZK_DISKS entry no disk is served (later entries would change number).
// A bad value is never replaced by a default: ConfigError() holds the message
// ("ZK_DISKS: cannot open /x.img: No such file or directory") and the program stops
// with it. Host paths are UTF-8; conversion to the Windows code page belongs to the
// files-by-path area.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/Faults.h"
#include "platform/WinTypes.h"

namespace platform {

constexpr u32 kMaxDisks = 32;

class MemoryDisk;  // platform/MemoryDisk.h

struct DiskEntry {
  std::string path;       // host path as given
  bool readOnly = false;  // ",ro", or a medium the host will not write
  bool blockDevice = false;
  u64 sizeBytes = 0;      // whole 512-byte sectors
  // The first entry that names the same file or device (this one's own index when
  // none does): the names of one image are one disk.
  std::size_t firstName = 0;
  // A memory disk stands for the entry; an old configuration does not keep it alive.
  bool inMemory = false;
  std::weak_ptr<MemoryDisk> memory;
};

struct DriveEntry {
  char letter = 0;        // 'A'..'Z'
  std::string dir;        // absolute host directory, no trailing '/' (except "/")
};

enum class WinVersion : u8 { Nt4, Win2000, Xp, Server2003, Vista, Win7 };

struct Config {
  std::vector<DiskEntry> disks;
  std::vector<DriveEntry> drives;  // sorted by letter
  std::string stateDir;            // absolute
  WinVersion winver = WinVersion::Xp;
  FaultSet faults;
  bool debugOutput = false;
  std::vector<std::string> errors;  // one line per bad value; empty when all good
};

// The configuration, read from the environment on the first call.
const Config& GetConfig();
// Empty when the configuration is good, else the messages, one per line.
std::string ConfigError();
// Reads the environment again (tests change it in-process); also forgets the
// registry store and the fault counters, so they start afresh from the new values.
void ReloadConfig();

// Parsers, one per variable; each adds its messages to errors. Exposed for tests.
void ParseDisks(const char* value, std::vector<DiskEntry>& out, std::vector<std::string>& errors);
void ParseDrives(const char* value, std::vector<DriveEntry>& out,
                 std::vector<std::string>& errors);
bool ParseWinVersion(const char* value, WinVersion& out, std::vector<std::string>& errors);

// Host directory <-> Windows path on the ZK_DRIVES letters ("/home/me" <-> "Z:\home\me").
// The longest directory that holds the path wins. False when no drive holds it.
bool HostToWindowsPath(const std::string& hostPath, std::string& winPath);
bool WindowsToHostPath(const std::string& winPath, std::string& hostPath);

}  // namespace platform

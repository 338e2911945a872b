// boot.ini renumbering. The text is outside input: numbers of more than 3 digits or
// without their ")" leave the entry as it is, and the new text grows as it needs.
#include "bootconfig/BootIni.h"

#include <cstring>
#include <new>

#include "bootconfig/BootNumbers.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"

namespace {
constexpr u32 kUpdatingSystemInformation = 518;
// Entries are recognised by this exact lower-case beginning; a path in another form, such as one
// starting with multi(1), is copied through unchanged. The disk number follows directly behind it.
constexpr const char* kEntry = "multi(0)disk(0)rdisk(";
constexpr const char* kBootIni = "\\BOOT.INI";

size_t LineEnd(const std::string& t, size_t at) {
  // The result is an exclusive end: the index of the first CR or LF, or the text's size on a last
  // line without one.
  const size_t e = t.find_first_of("\r\n", at);
  return e == std::string::npos ? t.size() : e;
}
// Past the line end (a CR, an LF or both).
size_t NextLine(const std::string& t, size_t at) {
  // For "a\r\nb" and at = 0 this goes to 1, then 2, then 3, the start of the next line. At the end
  // of the text it returns the size.
  size_t e = LineEnd(t, at);
  if (e < t.size() && t[e] == '\r') ++e;
  if (e < t.size() && t[e] == '\n') ++e;
  return e;
}
// Indented entries count as well. The path behind "default=" does not, which keeps the entry scan
// from taking the default line for an entry.
bool AtLineStart(const std::string& t, size_t at) {
  while (at > 0 && (t[at - 1] == ' ' || t[at - 1] == '\t')) --at;
  return at == 0 || t[at - 1] == '\n' || t[at - 1] == '\r';
}
// A number of 1 to 3 digits closed by ")"; its digits' end in *end.
bool ReadNumber(const std::string& t, size_t at, u32* value, size_t* end) {
  // Up to four digits are scanned so that a number that is too long is noticed: "1234)" gives a
  // length of 4 and is refused. The limit of three also keeps stoul from throwing. On success *end
  // is the index of the ")".
  size_t e = at;
  while (e < t.size() && e - at < 4 && t[e] >= '0' && t[e] <= '9') ++e;
  if (e == at || e - at > 3 || e >= t.size() || t[e] != ')') return false;
  *value = static_cast<u32>(std::stoul(t.substr(at, e - at)));
  *end = e;
  return true;
}
// The partition number of an entry or a default value at `at`: where its digits lie.
bool EntryPartition(const std::string& t, size_t at, u32 disk, u32* number, size_t* from,
                    size_t* to) {
  if (t.compare(at, std::strlen(kEntry), kEntry) != 0) return false;
  u32 d = 0;
  size_t e = 0;
  if (!ReadNumber(t, at + std::strlen(kEntry), &d, &e) || d != disk) return false;
  // sizeof counts the closing NUL. The comparison therefore uses one less, and e + sizeof
  // kPartition is the first digit: e stands on ")", the 10 characters of the word follow, and the
  // digits begin at e + 11.
  static const char kPartition[] = "partition(";
  if (t.compare(e + 1, sizeof kPartition - 1, kPartition) != 0) return false;
  *from = e + sizeof kPartition;
  return ReadNumber(t, *from, number, to);
}

// Code 4 with a receiver: the removed partition's entries name the receiver, whose
// data now holds them; without one they go.
bool RenumberEntries(const std::string& text, u32 code, u32 disk, u32 p, u32 receiver,
                     std::string& out) {
  // The text is copied to out piece by piece; at is the first position not yet copied. Removed or
  // renumbered entries are the places where the copy departs from the text, and the default line
  // is adjusted at the end to agree with them.
  const size_t header = text.find("[operating systems]");
  // Only a default line wholly before the section is one: the rewrite below
  // finds it in out where it stood in the text.
  size_t defaultAt = text.find("default=");
  if (defaultAt != std::string::npos &&
      (header == std::string::npos || LineEnd(text, defaultAt + 8) > header))
    defaultAt = std::string::npos;
  std::string def;
  if (defaultAt != std::string::npos) {
    defaultAt += 8;
    def = text.substr(defaultAt, LineEnd(text, defaultAt) - defaultAt);
  }
  // Without the section header the scan covers the whole text, but the default line is then left
  // alone.
  size_t at = header == std::string::npos ? 0 : header;
  // The part before the section is copied as it is, so an offset there is valid in text and out
  // alike. The default rewrite depends on this.
  out.assign(text, 0, at);
  int mark = 0;   // 1 the default went, 2 up, 3 down, 4 it names the receiver
  bool changed = false;
  for (;;) {
    size_t hit = text.find(kEntry, at);
    while (hit != std::string::npos && !AtLineStart(text, hit)) hit = text.find(kEntry, hit + 1);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at);
    at = hit;
    u32 n = 0;
    size_t from = 0, to = 0;
    // Numbers below p do not shift when p is created or removed, so just p and later partitions of
    // this disk are considered.
    const bool ours = EntryPartition(text, hit, disk, &n, &from, &to) && n >= p;
    // An entry left alone is copied as far as this point, so that the next search starts behind it
    // and cannot find it again.
    const size_t keep = hit + std::strlen(kEntry);   // an entry left as it is
    if (!ours) {
      out.append(text, hit, keep - hit);
      at = keep;
      continue;
    }
    // The whole default value must open the entry line:
    // "multi(0)disk(0)rdisk(0)partition(2)\WINNT" matches the entry in which "=" and the
    // description follow. An empty default matches nothing.
    const bool isDefault = !def.empty() && text.compare(hit, def.size(), def) == 0;
    if (code == BOOT_CHANGE_REMOVED && n == p && !receiver) {
      at = NextLine(text, hit);   // the entry goes with its line end
      if (isDefault) mark = 1;
      changed = true;
      continue;
    }
    u32 m = n;
    // Removing 2 with receiver 1 turns 2 into 1 and 3 into 2. Creating 2 turns 2 into 3 and 3 into
    // 4.
    if (code == BOOT_CHANGE_REMOVED) m = n == p ? receiver : n - 1;
    if (code == BOOT_CHANGE_CREATED) m = n + 1;
    // Happens when the receiver came after the removed partition and now bears its number: entries
    // for p are already right, while those for p + 1 move down to it.
    if (m == n) {
      out.append(text, hit, keep - hit);
      at = keep;
      continue;
    }
    if (isDefault) mark = code == BOOT_CHANGE_CREATED ? 2 : n == p ? 4 : 3;
    // Copies up to the digits and writes the new number. The scan resumes at the ")", so the rest
    // of the line comes along with the next append.
    out.append(text, hit, from - hit);
    out += std::to_string(m);
    at = to;
    changed = true;
  }
  out.append(text, at, std::string::npos);
  if (!mark || header == std::string::npos || defaultAt == std::string::npos) return changed;
  // The default line lies before the section, so it stands in out where it stood.
  const size_t defEnd = LineEnd(out, defaultAt);
  std::string value;
  if (mark == 1) {
    // The default's own entry is gone, so the first path after the default line takes over, up to
    // its "=" or line end. If no entry is left, the value becomes C:\.
    const size_t next = out.find("multi(0)", defEnd);
    if (next == std::string::npos) {
      value = "C:\\";
    } else {
      size_t stop = out.find('=', next);
      const size_t eol = LineEnd(out, next);
      if (stop == std::string::npos || stop > eol) stop = eol;
      value = out.substr(next, stop - next);
    }
  } else {
    u32 n = 0;
    size_t from = 0, to = 0;
    // The loop did not touch the default line, so it still carries the old number, and the shift
    // recorded in mark is applied to it here.
    if (!EntryPartition(out, defaultAt, disk, &n, &from, &to)) return changed;
    if (mark == 3 && n == 0) return changed;
    const u32 m = mark == 2 ? n + 1 : mark == 4 ? receiver : n - 1;
    value = out.substr(defaultAt, from - defaultAt) + std::to_string(m) + out.substr(to, defEnd - to);
  }
  // Comes last because a value of another length moves the offsets behind it.
  out.replace(defaultAt, defEnd - defaultAt, value);
  return true;
}

// disk and p name the new copy, disk2 and p2 the partition it was made from. The source's entry
// serves as the pattern for a new line at the end; when no usable entry exists, out is the
// unchanged text and the result is false.
bool AddCopyEntry(const std::string& text, u32 disk, u32 p, u32 disk2, u32 p2,
                  std::string& out) {
  out = text;
  size_t section = text.find("[operating systems]");
  if (section == std::string::npos) section = text.find("[OPERATING SYSTEMS]");
  if (section == std::string::npos) return false;
  // The closing ")" belongs to the search text, so partition 1 does not match partition 12.
  const std::string path = std::string(kEntry) + std::to_string(disk2) + ")partition(" +
                           std::to_string(p2) + ")";
  size_t hit = text.find(path, section);
  while (hit != std::string::npos && !AtLineStart(text, hit)) hit = text.find(path, hit + 1);
  if (hit == std::string::npos) return false;
  const size_t eol = LineEnd(text, hit);
  const size_t eq = text.find('=', hit);
  if (eq == std::string::npos || eq > eol) return false;
  const size_t open = text.find('"', eq);
  if (open == std::string::npos || open > eol) return false;
  size_t close = text.find('"', open + 1);
  // A description without its closing quote runs to the line end.
  if (close == std::string::npos || close > eol) close = eol;
  const std::string description = text.substr(open + 1, close - open - 1);
  // The copy mark one past the highest on any line that holds the description.
  u32 copy = 0;
  for (size_t line = 0; line < text.size(); line = NextLine(text, line)) {
    const std::string l = text.substr(line, LineEnd(text, line) - line);
    if (description.empty() || l.find(description) == std::string::npos) continue;
    for (size_t m = l.find(" (#"); m != std::string::npos; m = l.find(" (#", m + 1)) {
      u32 v = 0;
      size_t e = 0;
      if (ReadNumber(l, m + 3, &v, &e) && v > copy) copy = v;
    }
    if (NextLine(text, line) == line) break;
  }
  ++copy;
  // Cutting at the first "(" drops a mark the description already has, so a copy of "NT (#1)" does
  // not end in two marks.
  const size_t cut = description.find_first_of("\"\r\n(");
  // Directory and options are carried over. With disk 1 and p 2, partition(1)\WINNT="NT"
  // /fastdetect on rdisk(0) yields partition(2)\WINNT="NT (#1)" /fastdetect on rdisk(1), if no
  // earlier mark exists.
  std::string line = std::string(kEntry) + std::to_string(disk) + ")partition(" +
                     std::to_string(p) + ")" + text.substr(hit + path.size(), eq - hit - path.size()) +
                     "=\"" + description.substr(0, cut) + " (#" + std::to_string(copy) + ")\"" +
                     (close < eol ? text.substr(close + 1, eol - close - 1) : std::string()) + "\r\n";
  // A last line without a line end would otherwise run together with the new entry.
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += "\r\n";
  out += line;
  return true;
}

// One partition's boot.ini; the attributes are set back whatever happens after they
// were cleared.
ZKSTATUS UpdateOne(PART_INFO* p, u32 code, u32 disk, u32 arc, u32 disk2, u32 arc2) {
  // Two passes over the file: the first reads it and builds the new text in memory, the second
  // writes, and only if the text changed.
  const u32 flags = FILE_COPY_MARK;
  u32 saved = 0;
  ZKSTATUS st = zkFileGetAttributes(kBootIni, &saved, p, flags | FILE_OPEN_READWRITE);
  if (st != ZK_OK) return st;
  // A file left read-only fails its open below.
  (void)zkFileSetAttributes(kBootIni, saved & ~(ZK_ATTR_READONLY | ZK_ATTR_HIDDEN | ZK_ATTR_SYSTEM), p,
                            flags | FILE_OPEN_READWRITE);
  FILE_BASE* f = nullptr;
  ZKSTATUS result = zkFileOpen(&f, kBootIni, flags | FILE_OPEN_READWRITE, p, nullptr, 0);
  std::string text, out;
  bool write = false;
  if (result == ZK_OK) {
    u64 size = 0;
    if (zkFileGetSize(f, &size) != ZK_OK) {
      result = ZK_FILE_SEEK_FAILED;
    } else if (size >= 0x100000000ull) {
      // The two limits differ in effect: ZK_FILE_TOO_LARGE ends the caller's walk over the
      // partitions, whereas ZK_NOT_SUPPORTED is logged and the walk goes on.
      result = ZK_FILE_TOO_LARGE;
    } else if (size > BOOT_MAX_FILE_SIZE) {
      result = ZK_NOT_SUPPORTED;   // passed over as unreadable
    } else if (size > 0) {
      // Running out of memory is turned into a status here, so that the file is still closed and
      // its attributes are still restored.
      try {
        text.resize(static_cast<size_t>(size));
        u32 got = 0;
        const ZKSTATUS r = zkFileRead(f, text.data(), static_cast<u32>(size), &got);
        // A short read is accepted only if the full size arrived. Otherwise write stays false and
        // the file keeps its old text, because renumbering a partial text would cut off the rest.
        if ((r == ZK_OK || r == ZK_FILE_SHORT_READ) && got == size)
          write = RenumberBootIniText(text, code, disk, arc, disk2, arc2, out);
      } catch (const std::bad_alloc&) {
        result = ZK_NO_MEMORY;
      }
    }
    (void)zkFileClose(f, 0, nullptr);  // nothing was written through it
    f = nullptr;
  }
  if (write) {
    result = zkFileOpen(&f, kBootIni, flags | FILE_OPEN_CREATE_ALWAYS, p, nullptr, 0);
    if (result == ZK_OK) {
      u32 done = 0;
      result = zkFileSeek(f, 0, 0, FILE_SEEK_BEGIN);
      if (result == ZK_OK) result = zkFileWrite(f, out.data(), static_cast<u32>(out.size()), &done);
      if (result == ZK_OK) result = zkFileSetSize(f, static_cast<u32>(out.size()), 0);
      // The handle is closed even after a failed write. A close error counts only if nothing
      // failed before it.
      const ZKSTATUS closed = zkFileClose(f, 0, nullptr);
      if (result == ZK_OK) result = closed;
    }
  }
  // Failing to restore the attributes outranks an earlier status, and the caller stops on it.
  if (zkFileSetAttributes(kBootIni, saved, p, flags | FILE_OPEN_READWRITE) != ZK_OK)
    return ZK_SET_ATTR_FAILED;
  return result;
}
}  // namespace

bool RenumberBootIniText(const std::string& text, u32 code, u32 disk, u32 partition,
                         u32 disk2, u32 partition2, std::string& out) {
  if (code == BOOT_CHANGE_COPIED) return AddCopyEntry(text, disk, partition, disk2, partition2, out);
  if (code != BOOT_CHANGE_CREATED && code != BOOT_CHANGE_REMOVED) {
    out = text;
    return false;
  }
  // The receiver counts only when it is on the same disk as the removed partition. Otherwise 0 is
  // passed and the removed partition's entries are dropped.
  return RenumberEntries(text, code, disk, partition,
                         code == BOOT_CHANGE_REMOVED && disk2 == disk ? partition2 : 0, out);
}

namespace {
// pi: the changed partition (code 4 after a join: the receiver), for its kind only.
ZKSTATUS UpdateBootIniFiles(u32 code, const PART_INFO* pi, u32 disk, u32 arc, u32 disk2,
                            u32 arc2) {
  DbgLog(4, "UpdateNTBootFiles started\n");
  if (!pi) return ZK_BAD_PARAMETER;
  if (pi->Kind == PK_FREE || pi->Kind == PK_EXTENDED || IsExtendedType(pi->Type) ||
      pi->Kind == PK_EPBR || pi->Kind == PK_BAD_TABLE || !pi->Disk)
    return ZK_OK;
  DISK_INFO* boot = nullptr;
  DISK_INFO* list = nullptr;
  ZKSTATUS st = zkGetDiskList(&list);
  if (st != ZK_OK) return st;
  for (DISK_INFO* di = list; di && !boot; di = di->Next)
    if (di->Flags & DI_BIOS_BOOT) boot = di;
  if (!boot) return ZK_NO_BOOT_DISK;
  if (static_cast<s32>(boot->DiskNumber) == OmittedDiskIndex()) {
    DbgLog(4, "UpdateNTBootFiles finished\n");
    return ZK_OK;
  }
  if (!boot->FirstPi) return ZK_NO_BOOT_DISK;
  // A zero ARC number ends the update quietly with ZK_OK. The second number is required for a copy
  // only; for a removal 0 is valid and means that no receiver exists.
  if ((code == BOOT_CHANGE_COPIED && !arc2) || !arc) {
    DbgLog(4, "UpdateNTBootFiles finished\n");
    return ZK_OK;
  }
  Progress progress;
  progress.SetTextById(kUpdatingSystemInformation);
  u32 count = 0, index = 0;
  // The partitions are counted beforehand because the progress display needs the total.
  for (PART_INFO* p = boot->FirstPi; p; p = p->Next) ++count;
  ZKSTATUS result = ZK_OK;
  for (PART_INFO* p = boot->FirstPi; p; p = p->Next, ++index) {
    if (progress.SetPosition(index, count) == ZK_CANCELED) {
      result = ZK_CANCELED;
      break;
    }
    if (p->Kind != PK_FAT && p->Kind != PK_FAT32 && p->Kind != PK_NTFS) continue;
    st = UpdateOne(p, code, disk, arc, disk2, arc2);
    // These statuses stop the walk and are returned. Other failures are logged and the next
    // partition is tried, and a missing boot.ini is not even logged, so ZK_OK does not mean that a
    // file was changed.
    if (st == ZK_FILE_SEEK_FAILED || st == ZK_FILE_TOO_LARGE || st == ZK_SET_ATTR_FAILED ||
        st == ZK_NO_MEMORY) {
      result = st;
      break;
    }
    if (st != ZK_OK && st != ZK_FILE_NOT_FOUND)
      DbgLog(4, "UpdateNTBootFiles: Unable to update boot.ini on partition %c\n", p->DriveLetter);
  }
  (void)progress.Done();  // progress only: the update's status stands
  DbgLog(4, "UpdateNTBootFiles finished\n");
  return result;
}
}  // namespace

ZKSTATUS UpdateNTBootFiles(u32 code, PART_INFO* pi, PART_INFO* second) {
  if (!pi) {
    DbgLog(4, "UpdateNTBootFiles started\n");
    return ZK_BAD_PARAMETER;
  }
  const u32 disk = pi->Disk ? pi->Disk->DiskNumber : 0;
  const u32 disk2 = second && second->Disk ? second->Disk->DiskNumber : 0;
  return UpdateBootIniFiles(code, pi, disk, GetArcPartitionNumber(pi), disk2,
                            GetArcPartitionNumber(second));
}

// The removed partition's disk and ARC number come from the saved record, the receiver's from its
// live one. The call therefore belongs after the removal, when the receiver has its new number.
ZKSTATUS UpdateNTBootFilesAfterRemoval(PART_INFO* receiver, const REMOVED_PARTITION& removed) {
  if (!receiver) {
    DbgLog(4, "UpdateNTBootFiles started\n");
    return ZK_BAD_PARAMETER;
  }
  const u32 disk = receiver->Disk ? receiver->Disk->DiskNumber : removed.DiskNumber;
  return UpdateBootIniFiles(BOOT_CHANGE_REMOVED, receiver, removed.DiskNumber, removed.ArcNumber,
                            disk, GetArcPartitionNumber(receiver));
}

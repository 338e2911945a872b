/*
 * Moves a whole file between a string and a partition in a loop of engine calls, closing the file
 * even after a failed transfer, whose error then outranks that of the close.
 */
#include "file_Io.h"

#include <algorithm>

#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"

namespace zktest {

ZKSTATUS ReadAll(PART_INFO* pi, const std::string& path, std::string& out) {
  out.clear();
  FILE_BASE* f = nullptr;
  ZKSTATUS rc = zkFileOpen(&f, path.c_str(), FILE_OPEN_READ, pi, nullptr, 0);
  if (rc != ZK_OK) return rc;
  char buf[7000];   // not a multiple of the sector size
  for (;;) {
    u32 got = 0;
    rc = zkFileRead(f, buf, sizeof buf, &got);
    out.append(buf, got);
    // The bytes of a short read were appended above, so the file's tail is kept and the end counts
    // as success.
    if (rc == ZK_FILE_SHORT_READ) {
      rc = ZK_OK;
      break;
    }
    if (rc != ZK_OK || got == 0) break;
  }
  ZKSTATUS c = zkFileClose(f, 0, nullptr);
  return rc != ZK_OK ? rc : c;
}

ZKSTATUS WriteAll(PART_INFO* pi, const std::string& path, const std::string& data, u32 mode) {
  FILE_BASE* f = nullptr;
  ZKSTATUS rc = zkFileOpen(&f, path.c_str(), mode, pi, nullptr, 0);
  if (rc != ZK_OK) return rc;
  size_t at = 0;
  while (rc == ZK_OK && at < data.size()) {
    // 12000 bytes go out as 5000, 5000 and 2000; empty data only opens and closes the file.
    u32 n = static_cast<u32>(std::min<size_t>(5000, data.size() - at));
    u32 done = 0;
    rc = zkFileWrite(f, data.data() + at, n, &done);
    at += done;
  }
  ZKSTATUS c = zkFileClose(f, 0, nullptr);
  return rc != ZK_OK ? rc : c;
}

}  // namespace zktest

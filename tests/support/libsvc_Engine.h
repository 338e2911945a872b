// Engine sessions with a debug log in the test's folder, for the library-service
// tests: the version profile and switches are set before the start.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace zktest {

class LibsvcEngine {
 public:
  // disks: the ZK_DISKS text; switches: (id, value) pairs set before the start.
  LibsvcEngine(const TempDir& dir, const std::string& disks, const char* winver = "xp",
               const std::vector<std::pair<std::uint32_t, const char*>>& switches = {},
               bool start = true);
  ~LibsvcEngine();
  LibsvcEngine(const LibsvcEngine&) = delete;
  LibsvcEngine& operator=(const LibsvcEngine&) = delete;
  std::uint32_t Start();
  // Stops the engine (once) and answers the whole debug log.
  std::string Stop();
  const std::string& LogPath() const { return log_; }
  std::uint32_t status = 0;

 private:
  std::string log_;
  void* session_ = nullptr;
};

// The text of a file, empty when it cannot be read.
std::string LibsvcReadText(const std::string& path);

}  // namespace zktest

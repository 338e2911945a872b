// Images with NetWare partition areas written by nwgen.py, and the engine started
// over them with the NetWare option set.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "engine/core/ErrorList.h"
#include "fs/netware/NetWareLimits.h"
#include "disk_Engine.h"

struct PART_INFO;

namespace zktest {

// Runs nwgen.py make on the image with a JSON spec.
bool NwMake(const std::string& image, const std::string& spec);
// The reader's value of a Python expression over its result r, as JSON text.
std::string NwQuery(const std::string& image, std::uint32_t start, std::uint32_t sects,
                    const std::string& expr);
// "data", "home" or "other": the pattern a block of spb sectors holds.
std::string NwBlock(const std::string& image, std::uint32_t start, std::uint32_t sector,
                    std::uint32_t id, std::uint32_t value, std::uint32_t spb);

// The engine over images, started with the NetWare option (or without it).
class NwEngine {
 public:
  explicit NwEngine(const TempDir& dir, const std::string& disks, const std::string& faults = "",
                    bool netware = true);
  ~NwEngine();
  std::uint32_t started() const { return started_; }
  PART_INFO* At(std::uint32_t start, std::uint32_t disk = 0);

 private:
  std::unique_ptr<EngineSession> session_;
  std::uint32_t started_ = 1;
};

}  // namespace zktest

namespace zktest {

// Runs nwgen.py volume with a JSON spec (partitions with volumes).
bool NwMakeVolumes(const std::string& spec);
// The volume reader's value of a Python expression over its result r.
std::string NwVolumeQuery(const std::string& parts, const std::string& expr);
// The values of several expressions from one reading (one line of output each;
// on a failure the reader's message is the first value).
std::vector<std::string> NwVolumeQueries(const std::string& parts, const std::vector<std::string>& exprs);

}  // namespace zktest

namespace zktest {

// The codes an error list holds, "code " each, or "code/severity " each.
std::string NwCodes(ERROR_LIST& list, bool severities = false);
// "start,size" of each partition sfdisk lists in the image, a line each.
std::string NwEntry(const std::string& image);
// The partition's resize limits as the engine's factory makes them (null when
// they are not NetWare limits).
std::unique_ptr<NETWARE_LIMITS> NwLimits(PART_INFO* pi, ZKSTATUS* rc);

}  // namespace zktest

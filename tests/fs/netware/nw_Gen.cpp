/*
 * Builds shell commands for the Python generator and turns their output into strings the tests
 * compare, and starts the engine over the resulting images. The make functions report only whether
 * the command exited with 0, while the query functions hand back text, so a failed query shows up
 * as a mismatching value. The engine wrapper works through process-wide state, the environment and
 * the global disk list, so its partition pointers belong to the running engine.
 */
#include "nw_Gen.h"

#include <algorithm>

#include "engine/core/Engine.h"
#include "engine/core/Options.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/ResizeLimitsEntry.h"

namespace zktest {

namespace {
std::string Gen() { return "python3 " + Quote(std::string(ZK_SOURCE_DIR) + "/tests/fs/netware/nwgen.py"); }
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
}  // namespace

bool NwMake(const std::string& image, const std::string& spec) {
  return RunOk(Gen() + " make " + Quote(image) + " " + Quote(spec)).status == 0;
}

std::string NwQuery(const std::string& image, std::uint32_t start, std::uint32_t sects,
                    const std::string& expr) {
  // Standard error is merged in and the exit status is not checked, so a reader failure comes back
  // as the returned text.
  RunResult r = Run(Gen() + " query " + Quote(image) + " " + std::to_string(start) + " " +
                    std::to_string(sects) + " " + Quote(expr) + " 2>&1");
  return Trim(r.output);
}

std::string NwBlock(const std::string& image, std::uint32_t start, std::uint32_t sector,
                    std::uint32_t id, std::uint32_t value, std::uint32_t spb) {
  RunResult r = Run(Gen() + " home " + Quote(image) + " " + std::to_string(start) + " " +
                    std::to_string(sector) + " " + std::to_string(id) + " " +
                    std::to_string(value) + " " + std::to_string(spb));
  return Trim(r.output);
}

NwEngine::NwEngine(const TempDir& dir, const std::string& disks, const std::string& faults,
                   bool netware) {
  // The environment has to name the disks and faults before the engine starts and reads them.
  SetDiskEnvironment(dir, disks, faults);
  session_ = std::make_unique<EngineSession>();
  started_ = enStartEngine(netware ? ZK_OPTION_NETWARE : 0);
}

NwEngine::~NwEngine() {
  // The session ends while ZK_FAULTS is still set; removing it afterwards keeps the faults out of
  // later tests.
  session_.reset();
  unsetenv("ZK_FAULTS");
}

PART_INFO* NwEngine::At(std::uint32_t start, std::uint32_t disk) {
  u32 d = 0;
  // Disks count from 0 in list order. Free-space and PK_EPBR entries are passed over even when
  // their start matches.
  for (DISK_INFO* di = g_DiskList; di; di = di->Next, ++d)
    if (d == disk)
      for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
        if (pi->StartSect == start && pi->Kind != PK_FREE && pi->Kind != PK_EPBR) return pi;
  return nullptr;
}

}  // namespace zktest

namespace zktest {

bool NwMakeVolumes(const std::string& spec) {
  return RunOk(Gen() + " volume " + Quote(spec)).status == 0;
}

std::string NwVolumeQuery(const std::string& parts, const std::string& expr) {
  RunResult r = Run(Gen() + " vquery " + Quote(parts) + " " + Quote(expr) + " 2>&1");
  return Trim(r.output);
}

std::vector<std::string> NwVolumeQueries(const std::string& parts, const std::vector<std::string>& exprs) {
  std::string command = Gen() + " vquery " + Quote(parts);
  for (const std::string& e : exprs) {
    command += ' ';
    command += Quote(e);
  }
  const RunResult r = Run(command + " 2>&1");
  std::vector<std::string> values;
  size_t at = 0;
  while (at < r.output.size()) {
    // A last line without a newline makes find return npos, which min cuts to the output size. For
    // "1\n22" the ends are 1 and 4, and at becomes 5, ending the loop.
    const size_t end = std::min(r.output.find('\n', at), r.output.size());
    values.push_back(r.output.substr(at, end - at));
    at = end + 1;
  }
  if (r.status != 0) values.insert(values.begin(), Trim(r.output));
  // Pads with empty strings or cuts, so callers can index one value per expression even after a
  // failure.
  values.resize(exprs.size());
  return values;
}

}  // namespace zktest

namespace zktest {

std::string NwCodes(ERROR_LIST& list, bool severities) {
  std::string found;
  for (u32 i = 0; i < list.GetCount(); ++i) {
    ERROR_OBJECT* r = nullptr;
    if (list.Retrieve(&r, i) != ZK_OK) return "retrieve failed";
    found += std::to_string(r->code);
    if (severities) found.append("/").append(std::to_string(r->severity));
    found += " ";
  }
  return found;
}

std::string NwEntry(const std::string& image) {
  RunResult r = Run("sfdisk -d " + Quote(image) +
                    " 2>&1 | sed -n 's/.*start= *\\([0-9]*\\), size= *\\([0-9]*\\).*/\\1,\\2/p'");
  std::string out = r.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::unique_ptr<NETWARE_LIMITS> NwLimits(PART_INFO* pi, ZKSTATUS* rc) {
  PARTITION_LIMITS* base = nullptr;
  *rc = enGetResizeLimits(pi, &base, 0);
  // The cast also gives null for a null base. Limits of another type are deleted here; otherwise
  // ownership passes to the returned pointer.
  NETWARE_LIMITS* nl = dynamic_cast<NETWARE_LIMITS*>(base);
  if (!nl) delete base;
  return std::unique_ptr<NETWARE_LIMITS>(nl);
}

}  // namespace zktest

// ZK_FAULTS parsing and the fault checks of the disk area.
#include "platform/Faults.h"

#include <atomic>
#include <cctype>
#include <mutex>

#include "platform/Config.h"
#include "platform/FaultTrace.h"

namespace platform {
namespace {

std::mutex& CounterLock() {
  // Built on first use, so a caller that runs during static initialisation still finds a
  // constructed mutex.
  static std::mutex m;
  return m;
}
// Changed under CounterLock, except the count of a write when no rule is set.
std::atomic<u64> writesDone[kMaxDisks];
// Indexed by a rule's position in the configured list, so the counts mean something only while
// that list stays the same. Grown on demand in FaultOnWrite and emptied by ResetFaultCounters.
std::vector<u64> rangeWrites;   // by rule: the writes that touched its range
std::vector<TracedWrite> traced[kMaxDisks];
// Per disk. Past this many entries writes still count in writesDone but are no longer traced.
constexpr size_t kTraceLimit = 1u << 20;

bool ParseNumber(const std::string& s, u64& v) {
  // Nineteen digits at most, since 9999999999999999999 still fits a u64 and the sum below cannot
  // wrap. Leading zeros use up the limit too.
  if (s.empty() || s.size() > 19) return false;
  v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<u64>(c - '0');
  }
  return true;
}

bool Covers(const FaultRule& r, u64 sector, u64 count) {
  // Both ends are inclusive. For a rule over 10-12, a transfer of 3 sectors from 8 ends at 10 and
  // hits, one of 2 ends at 9 and misses. An empty transfer touches nothing, and testing that first
  // keeps count - 1 from wrapping.
  return count > 0 && sector <= r.last && r.first <= sector + count - 1;
}

}  // namespace

// A bad item is reported and skipped while the good ones around it still take effect. A null value
// leaves an empty set and no error.
void ParseFaults(const char* value, FaultSet& out, std::vector<std::string>& errors) {
  out.rules.clear();
  if (!value) return;
  std::string text = value;
  for (char& c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) c = ' ';
  }
  std::string::size_type pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size()) break;
    auto end = text.find(' ', pos);
    std::string item = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end;

    auto bad = [&] {
      errors.push_back("ZK_FAULTS: bad item \"" + item +
                       "\": expected read@D:S, write@D:S, rw@D:S (S or S-E), write@D:S#K or writes@D:N");
    };
    auto at = item.find('@');
    auto colon = item.find(':', at == std::string::npos ? 0 : at);
    if (at == std::string::npos || colon == std::string::npos) {
      bad();
      continue;
    }
    std::string kind = item.substr(0, at);
    std::string disk = item.substr(at + 1, colon - at - 1);
    std::string arg = item.substr(colon + 1);
    FaultRule r;
    u64 d;
    if (!ParseNumber(disk, d) || d >= kMaxDisks) {
      bad();
      continue;
    }
    r.disk = static_cast<u32>(d);
    if (kind == "writes") {
      r.kind = FaultRule::WritesAfter;
      if (!ParseNumber(arg, r.first)) {
        bad();
        continue;
      }
    } else {
      if (kind == "read") {
        r.kind = FaultRule::Read;
      } else if (kind == "write") {
        r.kind = FaultRule::Write;
      } else if (kind == "rw") {
        r.kind = FaultRule::ReadWrite;
      } else {
        bad();
        continue;
      }
      // write@D:S#K: only the K-th write over the range fails.
      auto hash = arg.find('#');
      if (hash != std::string::npos) {
        // K of 0 is refused because nth 0 in a rule means that every write fails.
        if (r.kind != FaultRule::Write || !ParseNumber(arg.substr(hash + 1), r.nth) || !r.nth) {
          bad();
          continue;
        }
        // Drops "#K" so that the range parsing below sees just S or S-E.
        arg.resize(hash);
      }
      auto dash = arg.find('-');
      if (dash == std::string::npos) {
        if (!ParseNumber(arg, r.first)) {
          bad();
          continue;
        }
        r.last = r.first;
      } else if (!ParseNumber(arg.substr(0, dash), r.first) ||
                 !ParseNumber(arg.substr(dash + 1), r.last) || r.last < r.first) {
        bad();
        continue;
      }
    }
    out.rules.push_back(r);
  }
}

bool FaultOnRead(u32 disk, u64 sector, u64 count) {
  for (const auto& r : GetConfig().faults.rules) {
    if (r.disk == disk && (r.kind & FaultRule::Read) && r.kind != FaultRule::WritesAfter &&
        Covers(r, sector, count))
      return true;
  }
  return false;
}

bool FaultOnWrite(u32 disk, u64 sector, u64 count) {
  const auto& rules = GetConfig().faults.rules;
  if (rules.empty()) {
    // No fault to inject: the write only counts.
    if (disk < kMaxDisks) writesDone[disk].fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Writes refused here return before any counter moves, so they advance neither a K-th count nor
  // the budget.
  for (const auto& r : rules) {
    if (r.disk == disk && r.kind != FaultRule::WritesAfter && (r.kind & FaultRule::Write) && !r.nth &&
        Covers(r, sector, count))
      return true;
  }
  if (disk >= kMaxDisks) return false;
  std::lock_guard<std::mutex> g(CounterLock());
  bool nthHit = false;
  // Runs through all the rules even after a hit, so that each one counts this write.
  for (size_t i = 0; i < rules.size(); ++i) {
    const FaultRule& r = rules[i];
    if (r.disk != disk || !r.nth || !Covers(r, sector, count)) continue;
    if (rangeWrites.size() < rules.size()) rangeWrites.resize(rules.size());
    // Equality makes one write fail: with #3 the first two pass, the third fails and the fourth
    // passes again.
    if (++rangeWrites[i] == r.nth) nthHit = true;
  }
  if (nthHit) return true;
  bool budget = false;
  for (const auto& r : rules) {
    if (r.disk != disk || r.kind != FaultRule::WritesAfter) continue;
    // With writes@0:2 the counts 0 and 1 pass and 2 fails, and N of 0 fails the first write. Of
    // several budgets the smallest decides.
    if (writesDone[disk].load(std::memory_order_relaxed) >= r.first) return true;
    budget = true;
  }
  // Still under the lock taken before the check, so two threads cannot both use the last write of
  // a budget.
  writesDone[disk].fetch_add(1, std::memory_order_relaxed);
  if (budget && traced[disk].size() < kTraceLimit) traced[disk].push_back(TracedWrite{sector, count});
  return false;
}

void ResetFaultCounters() {
  std::lock_guard<std::mutex> g(CounterLock());
  for (auto& w : writesDone) w.store(0, std::memory_order_relaxed);
  for (auto& t : traced) t.clear();
  rangeWrites.clear();
}

u64 WritesDone(u32 disk) {
  if (disk >= kMaxDisks) return 0;
  std::lock_guard<std::mutex> g(CounterLock());
  return writesDone[disk].load(std::memory_order_relaxed);
}

std::vector<TracedWrite> TracedWrites(u32 disk) {
  if (disk >= kMaxDisks) return {};
  std::lock_guard<std::mutex> g(CounterLock());
  // The copy is made before the lock is released, so later writes do not change the caller's list.
  return traced[disk];
}

}  // namespace platform

// Two host directories mapped as X: and Y: (W: is a second name of X:'s directory),
// a recording status callback, and small host-file helpers.
#pragma once
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "engine/fileaccess/FileAccess.h"
#include "platform/Config.h"

// One status callback call as Record saw it, with both byte halves already joined.
struct FaEvent {
  u32 event;
  std::string path;
  u64 done;
  u64 total;
};

class FaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    A = Real(a.path());
    B = Real(b.path());
    setenv("ZK_STATE", (Real(state.path()) + "/st").c_str(), 1);
    setenv("ZK_DRIVES", ("X=" + A + ":Y=" + B + ":W=" + A).c_str(), 1);
    platform::ReloadConfig();
    // The list and the cancel position are statics that outlive a test, so both are reset before
    // the callback is registered.
    events().clear();
    cancelAt() = 0;
    zkFileSetStatusCallback(&Record, nullptr);
  }
  void TearDown() override {
    // Registrations are not tied to the fixture object, so they are dropped here, including
    // exclude callbacks a test may have set.
    zkFileSetStatusCallback(nullptr, nullptr);
    zkFileSetFileExcludeCallback(nullptr, nullptr);
    zkFileSetDirExcludeCallback(nullptr, nullptr);
    unsetenv("ZK_DRIVES");
    platform::ReloadConfig();
  }

  static std::string Real(const std::string& p) {
    // Resolves symbolic links; a path that cannot be resolved comes back unchanged.
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
  }
  static std::vector<FaEvent>& events() {
    static std::vector<FaEvent> e;
    return e;
  }
  // Answer 7 (cancel) at the n-th event (1-based); 0 never.
  static size_t& cancelAt() {
    static size_t n = 0;
    return n;
  }
  static ZKSTATUS Record(u32 event, const char* path, u32 dl, u32 dh, u32 tl, u32 th, void*) {
    // The high half is widened before the shift: dh 1 and dl 5 give 4294967301. A null path is
    // stored as "".
    events().push_back({event, path ? path : "", (u64(dh) << 32) | dl, (u64(th) << 32) | tl});
    // The event is stored first, so with cancelAt() 3 the list already holds the third event when
    // 7 is returned; a fourth call would get 0 again.
    if (cancelAt() && events().size() == cancelAt()) return 7;
    return 0;
  }
  std::vector<FaEvent> EventsOf(u32 event) const {
    std::vector<FaEvent> out;
    for (auto& e : events())
      if (e.event == event) out.push_back(e);
    return out;
  }

  static void Put(const std::string& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
  }
  static std::string Get(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static bool Exists(const std::string& p) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    return lstat(p.c_str(), &st) == 0;
  }
  static void Mkdir(const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }
  static bool Writable(const std::string& p) {
    struct stat st;
    // Tests the mode bits, not access(), which would succeed for root even on a 0444 file.
    return stat(p.c_str(), &st) == 0 && (st.st_mode & 0222) != 0;
  }
  static void ReadOnly(const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0444), 0); }
  // diff -r of two host trees: "" when equal.
  static std::string Diff(const std::string& x, const std::string& y) {
    auto r = zktest::Run("diff -r " + zktest::Quote(x) + " " + zktest::Quote(y));
    // A failure without output still gives a non-empty text, so "" means equal only.
    return r.status == 0 ? "" : (r.output.empty() ? "differ" : r.output);
  }

  zktest::TempDir a, b, state;
  std::string A, B;
};

// mkntfs volumes filled by ntfscp and through an ntfs-3g mount for the check
// tests, a host that records every finding and answers the fix questions, and the
// damage the tests do to a volume (through the engine's record writer, so the
// fix-ups hold).
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "NtfsIndexDisk.h"
#include "NtfsTestDisk.h"
#include "engine/core/AppCallbacks.h"
#include "engine/core/ErrorList.h"
#include "fs/ntfs/NtfsCheckSummary.h"
#include "fs/ntfs/NtfsServices.h"

namespace ntfstest {

struct Finding {
  u32 code = 0;
  u32 severity = 0;
  bool offered = false;
  std::vector<u32> values;
  std::vector<std::string> texts;
};

inline std::string NarrowText(const char16_t* t) {
  std::string s;
  for (; t && *t; ++t) s.push_back(*t < 128 ? static_cast<char>(*t) : '?');
  return s;
}

// Records what the check reports; answers the fix questions by code (none: 0).
struct CheckHost : APP_CALLBACKS {
  CheckHost() { SetAppCallbacks(this); }
  ~CheckHost() override { SetAppCallbacks(nullptr); }
  u32 ReportError(u32 handle) override {
    if (ERROR_OBJECT* r = ERROR_HANDLE_NODE::GetErrorObject(handle)) {
      Finding f;
      f.code = r->code;
      f.severity = r->severity;
      f.offered = r->mayFix != 0;
      for (u32 i = 0; i < r->GetTextCount(); ++i) {
        LIST_NODE* node = nullptr;
        EXPECT_EQ(r->texts.Retrieve(&node, i), 0u);
        if (auto* t = dynamic_cast<ERROR_TEXT_NODE*>(node)) {
          f.values.push_back(t->value);
          f.texts.push_back(NarrowText(t->text));
        }
      }
      findings.push_back(f);
    }
    return APP_CALLBACKS::ReportError(handle);
  }
  u32 AskFix(u32 code, u32, u32, const char16_t*, const char16_t*, const u32*, u32,
             const char16_t** answerText) override {
    asked.push_back(code);
    const auto it = answers.find(code);
    if (it == answers.end()) return 0;
    if (answerText) {
      keepText.clear();
      for (char ch : std::to_string(keep)) keepText.push_back(static_cast<char16_t>(ch));
      *answerText = keepText.c_str();
    }
    return it->second;
  }
  u32 DisplayError(u32, u32, u32, const char16_t*, const char16_t*) override { return 0; }
  u32 MessageBox(const char* text, u32 buttons, const char* title, u32) override {
    boxes.push_back({text ? text : "", title ? title : "", buttons});
    return boxAnswer;
  }
  void ReportFixResult(u32 code, u32 fixed) override {
    if (fixed) repaired.push_back(code);
  }
  std::vector<const Finding*> Of(u32 code) const {
    std::vector<const Finding*> out;
    for (const Finding& f : findings)
      if (f.code == code) out.push_back(&f);
    return out;
  }
  std::vector<u32> Codes() const {
    std::vector<u32> out;
    for (const Finding& f : findings) out.push_back(f.code);
    return out;
  }
  std::map<u32, u32> answers;
  u32 keep = 0;
  std::u16string keepText;
  std::vector<Finding> findings;
  std::vector<u32> asked;
  std::vector<u32> repaired;
  struct Box {
    std::string text, title;
    u32 flags;
  };
  std::vector<Box> boxes;
  u32 boxAnswer = 0;
};

inline bool CheckTools() {
  for (const char* tool : {"mkntfs", "ntfsinfo", "ntfsls", "ntfscp", "ntfsresize", "ntfscat", "ntfs-3g"})
    if (!zktest::RequireTool(tool)) return false;
  return true;
}

using zktest::Sha256;

// Runs a bash script inside the cut partition mounted by ntfs-3g at "$M".
inline void WithMount(NtfsDisk& disk, const std::string& part, const std::string& script) {
  const std::string mnt = disk.Dir().File("mnt");
  const std::string file = disk.Dir().File("in mount.sh");
  zktest::WriteFile(file, "set -e\nM=" + zktest::Quote(mnt) + "\n" + script);
  zktest::RunOk("mkdir -p " + zktest::Quote(mnt));
  zktest::RunOk("ntfs-3g " + zktest::Quote(part) + " " + zktest::Quote(mnt));
  const zktest::RunResult r = zktest::Run("bash " + zktest::Quote(file) + " 2>&1");
  zktest::Run("umount " + zktest::Quote(mnt) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
}

// A file of size bytes whose content depends on seed.
inline void WriteSource(const std::string& path, size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned s = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    s = s * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(s >> 16);
  }
  zktest::WriteFile(path, bytes);
}

// ntfscp of files (name, size) into the root of the cut partition.
inline void CopyFiles(NtfsDisk& disk, const std::string& part, const std::vector<std::pair<std::string, size_t>>& files) {
  std::string script;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string src = disk.Dir().File("source " + std::to_string(i));
    WriteSource(src, files[i].second, static_cast<unsigned>(i + 1));
    script += "ntfscp -f " + zktest::Quote(part) + " " + zktest::Quote(src) + " " +
              zktest::Quote("/" + files[i].first) + " >/dev/null || exit 1\n";
  }
  const std::string file = disk.Dir().File("copy files.sh");
  zktest::WriteFile(file, script);
  zktest::RunOk("bash " + zktest::Quote(file));
}

// The check run on the disk's partition with a fresh error list.
inline ZKSTATUS RunCheck(NtfsDisk& disk, u32 mode, NTFS_CHECK_SUMMARY* summary) {
  disk.Close();
  if (g_ErrorList) {
    EXPECT_EQ(g_ErrorList->Clear(), 0u);
  }
  return ntfsCheck(disk.Part(), summary, mode);
}

}  // namespace ntfstest

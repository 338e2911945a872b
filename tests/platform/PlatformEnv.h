// Sets host-layer variables for one test and reloads the configuration; restores
// them afterwards.
#pragma once
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/Config.h"

class PlatformEnv {
 public:
  PlatformEnv() = default;
  ~PlatformEnv() {
    for (auto& [name, old] : saved_) {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
    platform::ReloadConfig();
  }
  PlatformEnv& Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  PlatformEnv& Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
    return *this;
  }
  // Reloads and answers the configuration's messages ("" when good).
  std::string Apply() {
    platform::ReloadConfig();
    return platform::ConfigError();
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The real path of a directory (the layer reports real paths).
inline std::string RealDir(const std::string& dir) {
  char buf[PATH_MAX];
  return realpath(dir.c_str(), buf) ? std::string(buf) : dir;
}

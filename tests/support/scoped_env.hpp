#pragma once

// Environment variables set or unset for one test, put back as they were when the guard goes: a test that
// changes the process's environment leaves nothing behind for the next one.
//
//   vq_test::ScopedEnv env({{"APPDATA", tmp.path().string()}}, {"LOCALAPPDATA"});

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vq_test {

class ScopedEnv {
 public:
  ScopedEnv(const std::map<std::string, std::string>& set, const std::vector<std::string>& unset = {});
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets one more variable (or unsets it, for none), kept for the putting back like the first ones.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vq_test

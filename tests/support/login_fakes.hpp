#pragma once

// A fake of the start-at-login entry writer with failure injection: records each write in order and answers the
// code set for its operation (0, done, when none is set). Header-only: the writer is an interface of the shell's
// platform layer.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/platform/linux/login_items.hpp"

namespace vq_test {

class FakeLoginWriter final : public velquarin_desktop_lib::platform::linux_ports::LoginItemsWriter {
 public:
  // Operations "set", "delete_run", "delete_startup_state"; calls "set <name> <command>", "delete_run <name>",
  // "delete_startup_state <name>".
  std::map<std::string, std::uint32_t> answers;

  std::uint32_t set(const std::string& name, const std::string& command) const override {
    return record("set " + name + " " + command, "set");
  }
  std::uint32_t delete_run(const std::string& name) const override {
    return record("delete_run " + name, "delete_run");
  }
  std::uint32_t delete_startup_state(const std::string& name) const override {
    return record("delete_startup_state " + name, "delete_startup_state");
  }
  std::vector<std::string> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 private:
  std::uint32_t record(std::string call, const std::string& op) const {
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
    const auto found = answers.find(op);
    return found == answers.end() ? 0 : found->second;
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;  // guarded by mutex_
};

}  // namespace vq_test

/*
 * Changes environment variables through one path, set(), which notes a name's earlier value in
 * saved_ before touching it; the destructor walks that map to put the old state back.
 */
#include "tests/support/scoped_env.hpp"

#include <cstdlib>

namespace vq_test {

ScopedEnv::ScopedEnv(const std::map<std::string, std::string>& set_values, const std::vector<std::string>& unset) {
  for (const auto& [name, value] : set_values) set(name, value);
  for (const std::string& name : unset) set(name, std::nullopt);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Records only the first change: a variable at "1" set to "2" and then "3" still goes back to
  // "1".
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

}  // namespace vq_test

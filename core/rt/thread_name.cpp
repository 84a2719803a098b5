#include "core/rt/thread_name.hpp"

#include <pthread.h>

namespace desktop_core::rt {

std::string cut_thread_name(std::string_view name) {
  if (name.size() <= kThreadNameLimit) return std::string(name);
  std::size_t cut = kThreadNameLimit;
  // Back off over UTF-8 continuation bytes so that the cut falls between characters.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  const std::string cut = cut_thread_name(name);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buffer[64] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace desktop_core::rt

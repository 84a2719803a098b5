#pragma once

// Thread names. Linux keeps at most 15 bytes of a thread's name; longer names are cut, never refused.

#include <cstddef>
#include <string>
#include <string_view>

namespace desktop_core::rt {

inline constexpr std::size_t kThreadNameLimit = 15;

// The name cut to kThreadNameLimit bytes, backing off so that no UTF-8 sequence is split.
std::string cut_thread_name(std::string_view name);

// Names the calling thread with the cut name; a failure of the system call is ignored.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system keeps it ("" when it cannot be read).
std::string current_thread_name();

}  // namespace desktop_core::rt

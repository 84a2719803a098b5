// Linked only into a profiling build compiled with -finstrument-functions: records every function of the
// executable that runs, in the order of its first call, and writes their offsets from the executable's start to
// the file VQ_HOT_TEXT_OUT names when the process exits.

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 20;  // a power of two, far more than the program's functions

// Builtins rather than std::atomic: its members are functions, which would call the hook themselves.
std::uintptr_t seen[kSlots];
std::uintptr_t order[kSlots];
std::size_t count = 0;

__attribute__((no_instrument_function)) void remember(std::uintptr_t fn) {
  std::size_t slot = (fn * 0x9E3779B97F4A7C15ull) >> 44 & (kSlots - 1);
  for (;;) {
    std::uintptr_t held = __atomic_load_n(&seen[slot], __ATOMIC_RELAXED);
    if (held == fn) return;
    if (held == 0) {
      if (__atomic_compare_exchange_n(&seen[slot], &held, fn, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        const std::size_t at = __atomic_fetch_add(&count, 1, __ATOMIC_RELAXED);
        if (at < kSlots) __atomic_store_n(&order[at], fn, __ATOMIC_RELAXED);
        return;
      }
      if (held == fn) return;
    }
    slot = (slot + 1) & (kSlots - 1);
  }
}

__attribute__((destructor, no_instrument_function)) void write_out() {
  const char* path = std::getenv("VQ_HOT_TEXT_OUT");
  if (!path) return;
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&write_out), &info)) return;
  const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  std::FILE* out = std::fopen(path, "w");
  if (!out) return;
  const std::size_t held = __atomic_load_n(&count, __ATOMIC_ACQUIRE);
  const std::size_t n = held < kSlots ? held : kSlots;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uintptr_t fn = __atomic_load_n(&order[i], __ATOMIC_RELAXED);
    if (fn) std::fprintf(out, "%zx\n", fn - base);
  }
  std::fclose(out);
}

}  // namespace

extern "C" {
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void*) {
  remember(reinterpret_cast<std::uintptr_t>(fn));
}
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
}

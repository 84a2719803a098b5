#pragma once

// Why a normal start ended without a started app.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velquarin_desktop_lib::startup {

struct StartError {
  enum class Case : std::uint8_t { NormalStart, ImportBusy, HandedBack, NoTransport, StepUnfinished };
  Case error = Case::NormalStart;
  std::uint8_t assembly_code = 0;  // NormalStart: the core assembly's own code (0-12)
  // NormalStart: the core assembly's own error text (for a store failure it names the file), for the log line of
  // the failed start. Not part of display().
  std::string cause;

  static StartError normal_start(std::uint8_t assembly_code, std::string cause = {}) {
    return {Case::NormalStart, assembly_code, std::move(cause)};
  }
  static StartError of(Case c) { return {c, 0, {}}; }

  // The assembly's code for NormalStart, else 13 ImportBusy, 14 HandedBack, 15 NoTransport, 16 StepUnfinished.
  std::uint8_t code() const;
  // The fixed text; NormalStart does not carry the assembly error's own text.
  std::string_view display() const;
  // NormalStart with one of the config store's own codes (0-9): the store could not be opened or written.
  bool store_failed() const { return error == Case::NormalStart && assembly_code <= kLastStoreCode; }

  static constexpr std::uint8_t kLastStoreCode = 9;
};

}  // namespace velquarin_desktop_lib::startup

#pragma once

// Why a normal start ended without a started app.

#include <cstdint>
#include <string_view>

namespace velquarin_desktop_lib::startup {

struct StartError {
  enum class Case : std::uint8_t { NormalStart, ImportBusy, HandedBack, NoTransport, StepUnfinished };
  Case error = Case::NormalStart;
  std::uint8_t assembly_code = 0;  // NormalStart: the core assembly's own code (0-12)

  static StartError normal_start(std::uint8_t assembly_code) { return {Case::NormalStart, assembly_code}; }
  static StartError of(Case c) { return {c, 0}; }

  // The assembly's code for NormalStart, else 13 ImportBusy, 14 HandedBack, 15 NoTransport, 16 StepUnfinished.
  std::uint8_t code() const;
  // The fixed text; NormalStart does not carry the assembly error's own text.
  std::string_view display() const;
};

}  // namespace velquarin_desktop_lib::startup

/*
 * Maps each start error to a numeric code and a fixed text; NormalStart passes on the assembly's
 * 0-12, and the other cases start at 13, so the codes stay distinct.
 */
#include "shell/startup/start_error.hpp"

namespace velquarin_desktop_lib::startup {

std::uint8_t StartError::code() const {
  switch (error) {
    case Case::NormalStart: return assembly_code;
    case Case::ImportBusy: return 13;
    case Case::HandedBack: return 14;
    case Case::NoTransport: return 15;
    case Case::StepUnfinished: return 16;
  }
  // Reached only when error holds a value outside the enum.
  return 0;
}

std::string_view StartError::display() const {
  switch (error) {
    case Case::NormalStart: return "the normal start failed";
    case Case::ImportBusy: return "an import holds the import lock";
    case Case::HandedBack: return "the move was handed back to the bridge";
    case Case::NoTransport: return "an HTTP transport could not be built";
    case Case::StepUnfinished: return "a start step did not finish";
  }
  return "the normal start failed";
}

}  // namespace velquarin_desktop_lib::startup

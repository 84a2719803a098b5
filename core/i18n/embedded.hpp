#pragma once

// The two documents compiled into the program as text, so the core reads no file at run time: the translations
// document as written, and the window contract generated from it at build time.

#include <string_view>

namespace desktop_core::i18n::embedded {

// Both valid for the life of the process.
std::string_view translations();
std::string_view windows_export();

}  // namespace desktop_core::i18n::embedded

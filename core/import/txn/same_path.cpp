/*
 * Compares two paths, exactly at first and then, for a win32 journal, without regard to ASCII
 * case.
 */
#include "core/import/txn/same_path.hpp"

#include <algorithm>
#include <string>

#include "core/util/utf8.hpp"

namespace desktop_core::import::txn {

namespace {

std::string folded(const std::filesystem::path& path) {
  std::string text = util::utf8::lossy(path.native());
  // Only A to Z change: "App" and "app" fold alike, while "É" and "é" stay different.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b, journal::Platform platform) {
  if (std::equal(a.begin(), a.end(), b.begin(), b.end())) return true;
  return platform == journal::Platform::win32 && folded(a) == folded(b);
}

}  // namespace desktop_core::import::txn

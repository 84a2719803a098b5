/*
 * Checks the file name rule against a table of names, each run as a test of its own through a
 * parameterized suite. A failing case prints the name it was given.
 */
#include "core/import/journal/dir/windows_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using desktop_core::import::journal::dir::is_valid_windows_name;

struct NameCase {
  std::string name;
  bool valid;
};

class WindowsName : public testing::TestWithParam<NameCase> {};

TEST_P(WindowsName, FollowsTheFileNameRules) {
  EXPECT_EQ(is_valid_windows_name(GetParam().name), GetParam().valid) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsName,
    testing::Values(NameCase{"con", false}, NameCase{"Con.txt", false}, NameCase{"LPT1", false},
                    NameCase{"com\xC2\xB9", false}, NameCase{"name.", false}, NameCase{"name ", false},
                    NameCase{"a|b", false}, NameCase{"", false}, NameCase{".", false}, NameCase{"..", false},
                    NameCase{"tab\tname", false}, NameCase{"c\xC2\x85", false}, NameCase{"a:b", false},
                    NameCase{"nul .txt", false}, NameCase{"CONOUT$", false},
                    NameCase{"COM10", true}, NameCase{"CONSOLE", true}, NameCase{"lpt", true},
                    NameCase{"COM\xC2\xB4", true}, NameCase{"Velquarin", true}, NameCase{".hidden", true},
                    NameCase{"\xC3\xA9t\xC3\xA9", true}, NameCase{"a\\b", true},
                    // Longer sequences are whole characters: their continuation bytes are no C1 controls.
                    NameCase{"\xE2\x82\xACuro", true}, NameCase{"\xE5\xA4\xAA\xE9\x83\x8E", true},
                    NameCase{"\xF0\x9F\x98\x80", true},
                    // Bytes that are not UTF-8 name no Windows file.
                    NameCase{"a\xFF", false}, NameCase{"a\xE2\x82", false}, NameCase{"\xC0\xAF", false}));

}  // namespace

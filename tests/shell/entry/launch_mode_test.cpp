/*
 * Pins down how a command line is sorted into the import, normal, hand-off or invalid mode, and
 * which arguments survive a restart. Rows of arguments go through parse_launch_mode, and the
 * variant it returns is reduced to a plain enum for comparison. As the rows show, the bare import
 * switch wins wherever it stands, while the hand-off needs exactly its switch and one valid value.
 * The other tests look at the data a mode carries and at restart_arguments.
 */
#include "shell/launch_mode.hpp"

#include <gtest/gtest.h>

namespace velquarin_desktop_lib {
namespace {

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

enum class Kind { import_mode, normal, handoff, invalid };

Kind kind_of(const LaunchMode& m) {
  if (std::holds_alternative<ImportMode>(m)) return Kind::import_mode;
  if (std::holds_alternative<NormalMode>(m)) return Kind::normal;
  if (std::holds_alternative<HandoffMode>(m)) return Kind::handoff;
  // Whatever is none of the three above counts as invalid, so a mode added to the variant would
  // show up as invalid until it gets a line here.
  return Kind::invalid;
}

struct Case {
  ArgList args;
  Kind kind;
};

TEST(LaunchMode, ClassifiesEveryForm) {
  const std::string u = kUuid;
  const std::vector<Case> cases = {
      {{}, Kind::normal},
      {{"--foo"}, Kind::normal},
      {{"several", "plain", "words"}, Kind::normal},
      {{"--handoffx"}, Kind::normal},  // begins with the word but is neither
      {{"--import-electron"}, Kind::import_mode},
      {{"stage", "--import-electron", "--handoff", u}, Kind::import_mode},
      {{"--import-electron=stage"}, Kind::invalid},
      {{"--import-electron="}, Kind::invalid},
      {{"--handoff", u}, Kind::handoff},
      {{"--handoff"}, Kind::invalid},
      {{"--handoff", u, "x"}, Kind::invalid},
      {{"x", "--handoff", u}, Kind::invalid},
      {{u, "--handoff"}, Kind::invalid},
      {{"--handoff=" + u}, Kind::invalid},
      {{"--handoff="}, Kind::invalid},
      {{"--handoff", "0F8FAD5B-D9CB-469F-A165-70867728950E"}, Kind::invalid},  // upper case
      {{"--handoff", "0f8fad5b-d9cb-069f-a165-70867728950e"}, Kind::invalid},  // version 0
      {{"--handoff", "0f8fad5b-d9cb-969f-a165-70867728950e"}, Kind::invalid},  // version 9
      {{"--handoff", "0f8fad5b-d9cb-469f-c165-70867728950e"}, Kind::invalid},  // variant c
      {{"--handoff", "0f8fad5b-d9cb-469f-a165-70867728950"}, Kind::invalid},   // 35 bytes
      {{"--handoff", "0f8fad5b-d9cb-469f-a165-70867728950e\xff"}, Kind::invalid},
      {{"--handoff", "0f8fad5bxd9cb-469f-a165-70867728950e"}, Kind::invalid},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(kind_of(parse_launch_mode(c.args)), c.kind) << shown;
  }
}

TEST(LaunchMode, CarriesTheWholeListOrTheValue) {
  ArgList import_args = {"a", "--import-electron", "--handoff", kUuid};
  auto import = std::get<ImportMode>(parse_launch_mode(import_args));
  EXPECT_EQ(import.args, import_args);

  auto handoff = std::get<HandoffMode>(parse_launch_mode({"--handoff", kUuid}));
  EXPECT_EQ(handoff.value, kUuid);
  // Index 14 is the version digit: eight digits, a dash, four digits and a dash come before it. 1
  // to 8 pass here, and the table above has 0 and 9 refused.
  for (char v : std::string("12345678")) {
    std::string value = kUuid;
    value[14] = v;
    EXPECT_TRUE(is_handoff_value(value)) << value;
  }
  // Index 19 opens the fourth group, five places after the version digit, and carries the variant.
  for (char variant : std::string("89ab")) {
    std::string value = kUuid;
    value[19] = variant;
    EXPECT_TRUE(is_handoff_value(value)) << value;
  }
}

TEST(RestartArguments, DropsEveryLaunchModeArgument) {
  struct R {
    ArgList in;
    ArgList out;
  };
  // Words are dropped by how they begin, so --handoffx goes too, although it classifies as a
  // normal start. Only the exact --handoff also takes the argument after it: a, --handoff, the
  // value, b leaves a, b.
  const std::vector<R> cases = {
      {{}, {}},
      {{"--minimized", "x"}, {"--minimized", "x"}},
      {{"--handoff", kUuid}, {}},
      {{"a", "--handoff", kUuid, "b"}, {"a", "b"}},
      {{"a", "--handoff"}, {"a"}},  // no value after it
      {{"--handoff=v", "--handoffx", "keep"}, {"keep"}},
      {{"--import-electron", "stage", "--import-electron=x", "--import-electronic"}, {"stage"}},
      {{"-handoff", "--handof"}, {"-handoff", "--handof"}},
  };
  for (const auto& c : cases) EXPECT_EQ(restart_arguments(c.in), c.out);
}

}  // namespace
}  // namespace velquarin_desktop_lib

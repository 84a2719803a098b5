/*
 * Checks the text that name() gives for a failure stage, built three ways: from a tag alone, from
 * a tag with a detail number, and from a staging detail. One table pairs stages with expected
 * names, and a last check pins the number of the tag that staging details share.
 */
#include "core/updater/machine/failure.hpp"

#include <gtest/gtest.h>

namespace desktop_core::updater::machine {
namespace {

TEST(FailureStage, NamesOfEveryTagAndStagingDetail) {
  using Tag = FailureStage::Tag;
  using Staging = FailureStage::Staging;
  // The swap tag appears twice: with detail 1 its name turns from swap into swap_location, so
  // name() has to read both fields.
  const std::pair<FailureStage, std::string_view> cases[] = {
      {FailureStage::of(Tag::extract), "extract"},
      {FailureStage::of(Tag::layout), "layout"},
      {FailureStage::of(Tag::identity), "identity"},
      {FailureStage::of(Tag::version), "version"},
      {FailureStage::of(Tag::code_signature), "code_signature"},
      {FailureStage::of(Tag::bundle_min_os_too_high), "bundle_min_os_too_high"},
      {FailureStage::of(Tag::min_os_mismatch), "min_os_mismatch"},
      {FailureStage::of(Tag::changed), "changed"},
      {FailureStage::of(Tag::swap), "swap"},
      {FailureStage{Tag::swap, 1}, "swap_location"},
      {FailureStage::of(Tag::no_space), "no_space"},
      {FailureStage::of(Tag::io), "io"},
      {FailureStage::of(Tag::launch), "launch"},
      {FailureStage::staging(Staging::candidates_dir_failed), "candidates_dir_failed"},
      {FailureStage::staging(Staging::candidates_dir_moved), "candidates_dir_moved"},
      {FailureStage::staging(Staging::candidate_unbound), "candidate_unbound"},
      {FailureStage::staging(Staging::sentinel_failed), "sentinel_failed"},
      {FailureStage::staging(Staging::sentinel_unbound), "sentinel_unbound"},
  };
  for (const auto& [stage, name] : cases) EXPECT_EQ(stage.name(), name) << int(stage.tag) << "/" << int(stage.detail);
  // Pins the numeric value itself, so renumbering the tags fails here even while the names still
  // match.
  EXPECT_EQ(static_cast<int>(FailureStage::staging(Staging::sentinel_unbound).tag), 12);
}

}  // namespace
}  // namespace desktop_core::updater::machine

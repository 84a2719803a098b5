// The fixed display texts of error types whose modules build on them.

#include <gtest/gtest.h>

#include "core/bridge/request_failure.hpp"
#include "core/bridge/secret_buffer_error.hpp"
#include "core/i18n/export_error.hpp"
#include "core/import/seed_apply_error.hpp"
#include "core/updater/held_file_error.hpp"
#include "core/util/io.hpp"
#include "core/worker/spawn_error.hpp"

using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;

// Only the status case shows its number; the others show a fixed code, and their rows leave the
// number out.
TEST(ErrorTexts, CloudRequestFailureShowsTheBareStatusOrItsCode) {
  using desktop_core::bridge::RequestFailure;
  EXPECT_EQ((RequestFailure{RequestFailure::Case::status, 429}.display()), "429");
  EXPECT_EQ((RequestFailure{RequestFailure::Case::status, 503}.display()), "503");
  EXPECT_EQ(RequestFailure{RequestFailure::Case::bad_response}.display(), "bad_response");
  EXPECT_EQ(RequestFailure{RequestFailure::Case::timeout}.display(), "timeout");
  EXPECT_EQ(RequestFailure{RequestFailure::Case::network}.display(), "network");
}

TEST(ErrorTexts, TranslationsDocument) {
  using desktop_core::i18n::ExportError;
  // The version found goes into the text, while the detail, empty here, has no place in it.
  EXPECT_EQ((ExportError{ExportError::Case::Version, 2, ""}.display()),
            "desktop i18n export has version 2, expected 1");
  // The reverse of the version case: the parser's message is appended and the number is not shown.
  EXPECT_EQ((ExportError{ExportError::Case::Json, 0, "expected value at line 1 column 1"}.display()),
            "desktop i18n export is not valid JSON of the expected shape: expected value at line 1 column 1");
}

TEST(ErrorTexts, FixedTextsInCaseOrder) {
  namespace wp = desktop_core::worker::process;
  namespace gw = desktop_core::import::generation_writer;
  // The position in this list is the enumerator's numeric value, so the texts must stand in the
  // order of the enum.
  const std::string_view spawn[] = {"worker entry is missing", "worker command refused", "worker could not be started",
                                    "worker probe directory exists"};
  // The cast turns 0 to 3 into the enumerators. Moving one of them breaks this test although its
  // text is unchanged, and a new one is not covered until both the list and the bound grow.
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(wp::display(static_cast<wp::SpawnError>(i)), spawn[i]);

  const std::string_view seed[] = {
      "the fallback seed file is not a regular file",
      "the fallback seed file could not be read",
      "the fallback seed file is not a marked config",
      "the generation config could not be read",
      "the generation config was lost; the seed is not applied over defaults",
      "the generation config already shows use",
      "the fallback seed could not be written",
  };
  // Works as the loop above, with seven values; the bound has to follow the list by hand.
  for (std::uint8_t i = 0; i < 7; ++i) EXPECT_EQ(gw::display(static_cast<gw::SeedApplyError>(i)), seed[i]);

  // The two that travel as payloads of I/O errors.
  auto held = IoError::with_payload(ErrorKind::InvalidData, desktop_core::updater::held_file::HeldFileError::not_written_one);
  // The I/O error shows the payload's own text, and neither here nor below does the error kind add
  // anything to it.
  EXPECT_EQ(held.display(), "the held object is not the written one");
  auto buffer = IoError::with_payload(ErrorKind::Other,
                                      desktop_core::bridge::secret_buffer::SecretBufferError::capacity_exceeded);
  EXPECT_EQ(buffer.display(), "secret buffer capacity exceeded");
}

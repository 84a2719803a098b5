#pragma once

// The two identifier texts of the import: a migration's id (the name of its directory under "migration") and a
// generation's id (the name of its directory under "gen" and the content of the current pointer). A value of
// either type always holds a text that passed its check.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_core::import::journal {

// A lower-case UUID text of version 1 to 8 with variant 8, 9, a or b.
class MigrationId {
 public:
  static std::optional<MigrationId> parse(std::string_view text);

  const std::string& text() const { return text_; }

  friend auto operator<=>(const MigrationId&, const MigrationId&) = default;

 private:
  explicit MigrationId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A lower-case UUID text of version 4 with variant 8, 9, a or b.
class GenerationId {
 public:
  static std::optional<GenerationId> parse(std::string_view text);

  const std::string& text() const { return text_; }

  friend auto operator<=>(const GenerationId&, const GenerationId&) = default;

 private:
  explicit GenerationId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace desktop_core::import::journal

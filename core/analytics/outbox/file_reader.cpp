/*
 * Forwards the outbox's whole-file reads to the store's capped reader through one shared object.
 */
#include "core/analytics/outbox/file_reader.hpp"

namespace desktop_core::analytics::outbox {

namespace {

class CappedFileReader final : public FileReader {
 public:
  std::expected<std::optional<util::secret::SecretBytes>, util::io::IoError> read(const std::filesystem::path& path,
                                                                                std::size_t cap) const override {
    return store::atomic_file::read_capped(path, cap);
  }
};

}  // namespace

std::shared_ptr<const FileReader> capped_file_reader() {
  // Built by the first call; the language initialises a local static once even when threads race
  // here.
  static const auto reader = std::make_shared<const CappedFileReader>();
  return reader;
}

}  // namespace desktop_core::analytics::outbox

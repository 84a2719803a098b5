/*
 * Binds the clean-up pass's store operations to one directory, one set of import inputs and one
 * file port. The import's answer is converted from the journals' type to the pass's own, which
 * keeps "no import to act on" apart from "no answer". The file operations forward to free
 * functions with the stored directory and port.
 */
#include "core/app/electron_cleanup/run/state_store.hpp"

#include <utility>

namespace desktop_core::app::electron_cleanup::run {

namespace context = import::txn::context;

std::string_view display(SourceError) { return "the import journals cannot be read"; }

SourceAnswer import_source_of(const context::CleanupSource& source) {
  using Kind = context::CleanupSource::Kind;
  switch (source.kind) {
    case Kind::unknown: return std::unexpected(SourceError::unavailable);
    // A success that holds an empty optional, unlike the error for unknown: a caller checks the
    // expected first, then the optional.
    case Kind::none: return std::optional<ImportSource>();
    case Kind::bridge: {
      ImportSource bridge{source.id, source.install_dir, source.uninstaller_path, CleanupRoute::bridge, std::nullopt};
      if (source.install_scope) {
        bridge.scope = *source.install_scope == import::journal::InstallScope::user ? InstallScope::user
                                                                                      : InstallScope::machine;
      }
      return bridge;
    }
    case Kind::fallback:
      return ImportSource{source.id, std::nullopt, std::nullopt, CleanupRoute::fallback, std::nullopt};
  }
  // Reached only when kind holds a value outside the cases above.
  return std::unexpected(SourceError::unavailable);
}

FileStateStore::FileStateStore(std::filesystem::path dir, context::ImportEnv env, const StateFs& io)
    : dir_(std::move(dir)), env_(std::move(env)), io_(&io) {}

SourceAnswer FileStateStore::import_source() { return import_source_of(context::current_import_generation(env_)); }

// The run:: qualifier is needed: the bare name would find this member instead of the free
// function.
Presence FileStateStore::blocked_marker_present() { return run::blocked_marker_present(dir_, *io_); }

ReplaceOutcome FileStateStore::write_state(const CleanupState& state) { return run::write_state(dir_, state, *io_); }

ReplaceOutcome FileStateStore::write_blocked_marker(CleanupCode code) {
  return run::write_blocked_marker(dir_, code, *io_);
}

std::expected<void, IoError> FileStateStore::move_damaged_state() { return run::move_damaged_state(dir_, *io_); }

}  // namespace desktop_core::app::electron_cleanup::run

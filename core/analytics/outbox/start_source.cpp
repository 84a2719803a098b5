/*
 * Packs what the start intake needs into one immutable object. The activation event is built once,
 * at the caller's `now_ms`, while the bridge state is not touched until `reports` is called, which
 * is why that call belongs on the blocking pool.
 */
#include "core/analytics/outbox/start_source.hpp"

#include <string>
#include <utility>

#include "core/analytics/health/builders.hpp"

namespace desktop_core::analytics::outbox {

namespace {

class BuiltStartSource final : public StartSource {
 public:
  BuiltStartSource(std::string migration_id, DesktopEvent activation, health::BridgeSourceParts bridge)
      : migration_id_(std::move(migration_id)), activation_(std::move(activation)), bridge_(std::move(bridge)) {}

  // The view points into this object and must not outlive it; take_intake copies it into a string
  // of its own.
  std::string_view migration_id() const override { return migration_id_; }
  std::optional<DesktopEvent> activation() const override { return activation_; }
  health::BridgeReports reports() const override { return health::take_bridge_reports(bridge_); }

 private:
  const std::string migration_id_;
  const DesktopEvent activation_;
  const health::BridgeSourceParts bridge_;
};

}  // namespace

std::shared_ptr<const StartSource> build_start_source(const MigrationActivation& activation, const Device& device,
                                                      const EnvelopeConstants& constants,
                                                      std::optional<std::filesystem::path> bridge_state,
                                                      std::uint64_t now_ms, std::shared_ptr<const FileReader> reader) {
  // A null source means no intake: take_over_root then goes straight on to the root file.
  if (!constants.host) return nullptr;
  std::optional<DesktopEvent> event = health::build_migration_activated(device, constants, activation, now_ms);
  if (!event) return nullptr;
  // The default argument covers an omitted `reader`; one passed as null falls back to
  // capped_file_reader() here.
  health::BridgeSourceParts bridge{device, constants, std::move(bridge_state),
                                   reader ? std::move(reader) : capped_file_reader()};
  return std::make_shared<const BuiltStartSource>(activation.migration_id, std::move(*event), std::move(bridge));
}

}  // namespace desktop_core::analytics::outbox

#include "shell/wiring/tray_clicks.hpp"

#include <utility>

#include "build_settings.hpp"
#include "core/i18n/lookup.hpp"

namespace velquarin_desktop_lib::wiring {

namespace ta = desktop_core::app::effects::tray_actions;
namespace asio = boost::asio;

namespace {

class CoreServer final : public ta::ServerPort {
 public:
  explicit CoreServer(std::shared_ptr<as::WorkerPort> worker) : worker_(std::move(worker)) {}
  bool is_running() override { return worker_->is_up(); }
  bool would_interrupt_session() override { return worker_->active_sessions() > 0; }
  void start() override { (void)worker_->start(); }
  asio::awaitable<void> stop() override { return worker_->stop(); }

 private:
  std::shared_ptr<as::WorkerPort> worker_;
};

}  // namespace

std::optional<std::string> tray_page(std::uint8_t kind, const std::string& language) {
  if (kind == 1) return desktop_core::i18n::download_url(language);
  if (kind == 2) return std::string(build_settings::kSupportMailLink);
  return std::nullopt;
}

ta::TrayActions normal_tray_actions(const as::AssembledCore& core, NormalTrayInputs inputs) {
  ta::NormalClickPorts ports;
  const desktop_core::app::RuntimeHandle& runtime = core.app.services().runtime;
  ports.check.runtime = runtime.executor;
  ports.check.pool = runtime.blocking;
  ports.tray_model = [state = core.state] { return state ? state->tray_model() : desktop_core::i18n::TrayModel{}; };
  ports.open_dashboard = std::move(inputs.open_dashboard);
  if (core.worker_port) ports.server = std::make_shared<CoreServer>(core.worker_port);
  ports.dialogs = core.dialogs;
  ports.open_page = std::move(inputs.open_page);
  ports.exit_request = std::move(inputs.exit_request);
  return ta::TrayActions::normal(std::move(ports));
}

}  // namespace velquarin_desktop_lib::wiring

#include <optional>

#include "shell/windows/commands/answers.hpp"
#include "shell/windows/commands/commands.hpp"

namespace velquarin_desktop_lib::windows::commands {
namespace {

namespace ui = desktop_core::ui;

using ServerOperation = asio::awaitable<ui::ServerOutcome> (CoreHost::*)() const;

// Waits as long as the operation takes; the answer carries the state built after it, the refusal none.
asio::awaitable<CommandAnswer> server_command(std::optional<Admitted> admitted, ServerOperation operation) {
  if (!admitted) co_return CommandAnswer::text(std::string(kRefusedText));
  auto run = ((*admitted->host).*operation)();
  const ui::ServerOutcome outcome = co_await std::move(run);
  co_return CommandAnswer::text(server_answer_json(outcome));
}

}  // namespace

// Starting needs no focus: the page offers it while the window may be in the background.
asio::awaitable<CommandAnswer> start_server(Caller caller) {
  co_return co_await server_command(require_dashboard_window(caller), &CoreHost::start_server);
}

asio::awaitable<CommandAnswer> stop_server(Caller caller) {
  co_return co_await server_command(require_focus(caller), &CoreHost::stop_server);
}

asio::awaitable<CommandAnswer> restart_server(Caller caller) {
  co_return co_await server_command(require_focus(caller), &CoreHost::restart_server);
}

}  // namespace velquarin_desktop_lib::windows::commands

#include "shell/windows/commands/answers.hpp"
#include "shell/windows/commands/commands.hpp"

namespace velquarin_desktop_lib::windows::commands {
namespace {

namespace ui = desktop_core::ui;

CommandAnswer refused() { return CommandAnswer::text(std::string(kRefusedText)); }

}  // namespace

// Each waits as long as its operation takes; the answer carries the state built after it.
asio::awaitable<CommandAnswer> start_server(Caller caller) {
  const auto admitted = require_dashboard_window(caller);
  if (!admitted) co_return refused();
  auto start = admitted->host->start_server();
  const ui::ServerOutcome outcome = co_await std::move(start);
  co_return CommandAnswer::text(server_answer_json(outcome));
}

asio::awaitable<CommandAnswer> stop_server(Caller caller) {
  const auto admitted = require_focus(caller);
  if (!admitted) co_return refused();
  auto stop = admitted->host->stop_server();
  const ui::ServerOutcome outcome = co_await std::move(stop);
  co_return CommandAnswer::text(server_answer_json(outcome));
}

asio::awaitable<CommandAnswer> restart_server(Caller caller) {
  const auto admitted = require_focus(caller);
  if (!admitted) co_return refused();
  auto restart = admitted->host->restart_server();
  const ui::ServerOutcome outcome = co_await std::move(restart);
  co_return CommandAnswer::text(server_answer_json(outcome));
}

}  // namespace velquarin_desktop_lib::windows::commands

/*
 * Carries a start through safe mode as one coroutine, run_safe_mode, which takes its numbered
 * steps in order and ends by handing back a SafeApp that closes the updater and flushes the outbox
 * at exit. The tray is drawn once directly, then a separate task redraws it and may ask for the
 * exit. Notices and tray renders run behind guards that swallow exceptions. The jobs that settle
 * the update attempt or write the start record signal their end through a RecordCell, whose waiter
 * is registered as a teardown before the job starts.
 */
#include "shell/safe_mode/safe_mode.hpp"

#include <algorithm>
#include <utility>

#include "core/app/activation_request.hpp"
#include "core/app/tracker.hpp"
#include "core/log/log.hpp"
#include "core/rt/select.hpp"
#include "core/store/launch_state.hpp"

namespace velquarin_desktop_lib::safe_mode {

namespace app = desktop_core::app;
namespace tracker = desktop_core::app::tracker;
namespace analytics = desktop_core::analytics;

namespace {

constexpr std::string_view kAppVersion = "3.0.2";

void guarded_notice(const ShellPorts& shell, std::string_view key, std::string_view language) {
  if (!shell.notify) return;
  try {
    shell.notify(key, language);
  } catch (...) {
    VQ_WARN(kLogTarget, "a UI adapter panicked; the start goes on", {"what", "notice"});
  }
}

// The teardown bodies are plain callables that start a coroutine over values they copy, so the coroutine never
// refers to the callable, which the lifecycle may drop after the call.
lifecycle::Teardown record_teardown(std::string_view name, rt::WatchReceiver<std::uint8_t> cell,
                                    std::shared_ptr<rt::Clock> clock) {
  return lifecycle::Teardown::make_drain(name, [cell = std::move(cell), clock = std::move(clock)](rt::Duration share) {
    return record_within(cell, share, clock);
  });
}

asio::awaitable<bool> close_updater(desktop_core::util::service::Service<app::assembly::UpdaterHost> updater,
                                    rt::Duration share) {
  // The smaller bound wins: a share of 5 s is cut to 2 s, a share of 500 ms stays as it is. The
  // answer is true when the updater did not drain, the same sense as in record_within, where true
  // means the wait ran out.
  const auto outcome = co_await updater->drain(std::min(share, kUpdaterCloseCap));
  co_return outcome != app::shutdown::DrainOutcome::drained;
}

std::uint8_t cohort_bucket(const tracker::LaunchTracker* held, const std::filesystem::path& data_dir) {
  if (held) {
    // The tracker's bucket comes first; the launch state is loaded only when there is no tracker
    // or it has no bucket. A stored 7 is used as it is, while a stored 12 or no stored value gives
    // 0. The load is why run_safe_mode calls this on the blocking pool.
    if (auto bucket = tracker::read_cohort_bucket(*held)) return *bucket;
  }
  const auto stored = desktop_core::store::launch_state::load(data_dir).cohort_bucket;
  return stored && *stored < 10 ? *stored : 0;
}

}  // namespace

std::string_view SafeModeState::status_key() const {
  return unreadable ? "desktop.tray.fallback_unreadable_status" : "desktop.tray.safe_mode_status";
}

std::string_view SafeModeState::tooltip_key() const {
  return unreadable ? "desktop.tray.fallback_unreadable_tooltip" : "desktop.tray.safe_mode_tooltip";
}

bool InstallFlowCell::offer(app::App value) {
  std::lock_guard guard(lock_);
  // The check and the emplace share one lock, so of two threads offering at once exactly one gets
  // true.
  if (app_) return false;
  app_.emplace(std::move(value));
  return true;
}

std::optional<app::App> InstallFlowCell::get() const {
  std::lock_guard guard(lock_);
  // Returns a copy made under the lock, so the caller holds no reference into the guarded member.
  return app_;
}

void guarded_ui_call(std::string_view what, const std::function<void(const SafeModeState&)>& render,
                     const SafeModeState& state) {
  if (!render) return;
  // The adapter draws from its own copy, so what it sees does not depend on the caller's object.
  const SafeModeState snapshot = state;
  try {
    render(snapshot);
  } catch (...) {
    VQ_WARN(kLogTarget, "a UI adapter panicked; the start goes on", {"what", what});
  }
}

asio::awaitable<void> retry_tray(std::function<void(const SafeModeState&)> render, SafeModeState state,
                                 std::function<void(std::uint8_t)> exit_request, std::shared_ptr<rt::Clock> clock,
                                 std::shared_ptr<std::atomic<std::uint8_t>> created, unsigned attempts,
                                 rt::Duration pause) {
  // The first render has already happened in run_safe_mode, so the loop makes one render fewer
  // than attempts. With 3 attempts and a 1 s pause it redraws at about 1 s and 2 s, and the exit
  // is asked for at about 3 s. With 1 attempt the loop is skipped and a single pause remains. A
  // sleep that does not end as ready stops the task quietly, without an exit request.
  attempts = std::max(attempts, 1u);
  for (unsigned counter = 1; counter < attempts; ++counter) {
    if (co_await clock->sleep_for(pause) != rt::WaitStatus::ready) co_return;
    if (created->load() != 0) co_return;
    guarded_ui_call("safe-mode tray", render, state);
  }
  if (co_await clock->sleep_for(pause) != rt::WaitStatus::ready) co_return;
  if (created->load() != 0) co_return;
  VQ_WARN(kLogTarget, "the safe-mode tray could not be created; the launch ends as failed");
  if (exit_request) exit_request(kTrayExitRequest);
}

void create_tray(const SafeModeContext& context, SafeModeState state) {
  // The flag is shared by the shell's callback and the retry task, so it lives until both are done
  // with it. A callback with false leaves it at 0, and without the on_tray_created port nothing
  // sets it, so the retry runs to its end. The task takes everything by value and does not need
  // the context afterwards.
  auto created = std::make_shared<std::atomic<std::uint8_t>>(0);
  if (context.shell.on_tray_created) {
    context.shell.on_tray_created([created](bool up) {
      if (up) created->store(1);
    });
  }
  rt::spawn(context.executor,
            retry_tray(context.shell.render_tray, std::move(state), context.exit_request, context.clock, created,
                       context.tray_attempts, context.tray_pause),
            {kLogTarget, "the safe-mode tray retry panicked"});
}

RecordCell RecordCell::make() {
  // The cell starts at 0, the value that record_within treats as not yet filled.
  auto [tx, rx] = rt::make_watch<std::uint8_t>(0);
  return {std::move(tx), std::move(rx)};
}

asio::awaitable<bool> record_within(rt::WatchReceiver<std::uint8_t> cell, rt::Duration share,
                                    std::shared_ptr<rt::Clock> clock) {
  const rt::Duration wait = std::min(share, kRecordWaitCap);
  auto filled = cell.wait_for([](std::uint8_t value) { return value != 0; });
  auto bound = clock->sleep_for(wait);
  // Index 0 is the filled wait, whatever its result, so a job that threw and dropped its writer
  // ends the wait as well and is not reported as late. Index 1 means the time ran out; a share of
  // 10 s is cut to 3 s.
  auto won = co_await rt::select_biased(std::move(filled), std::move(bound));
  if (won.index() == 0) co_return false;
  VQ_WARN(kLogTarget, "the record of the safe start did not finish in time");
  co_return true;
}

void no_updater_notice() { VQ_DEBUG(kLogTarget, "safe mode shows no updater notice"); }

asio::awaitable<std::uint8_t> SafeApp::start(std::shared_ptr<lifecycle::ClosingFlags>,
                                             std::optional<lifecycle::CleanExitMark> mark, rt::Duration budget) {
  std::uint8_t answer = 0;
  const auto drained = co_await updater_->drain(std::min(budget, kUpdaterCloseCap));
  // A failed drain sets the answer to 1 but does not stop the exit: the outbox is still flushed
  // and the mark is still awaited, last of the three.
  if (drained != app::shutdown::DrainOutcome::drained) answer = 1;
  const auto flushed = co_await root_outbox_->flush_at_exit(budget);
  if (flushed.unfinished) answer = 1;
  if (mark) co_await std::move(*mark);
  co_return answer;
}

app::App build_safe_app(const SafeModeContext& context, std::string settlement_text) {
  // The tray's update entries reach the updater through this set; the settlement's text is the install flow's,
  // which this build binds elsewhere.
  (void)settlement_text;
  app::ServiceSet set;
  set.runtime = {context.executor, context.pool};
  set.updater = context.updater;
  if (context.lifecycle) {
    set.closing = context.lifecycle->closing_flags();
    set.exit_notice = context.lifecycle->exit_notice_port();
  }
  return app::App::make(std::move(set));
}

asio::awaitable<std::unique_ptr<lifecycle::ExitRunner>> run_safe_mode(SafeModeReason reason,
                                                                      std::shared_ptr<const SafeModeContext> ctx) {
  using Kind = SafeModeReason::Kind;
  const bool counter = reason.kind == Kind::Counter;
  // Null for every kind but Counter, and also for a Counter reason built without a tracker, which
  // is why later steps test it again.
  auto held = counter ? reason.tracker : nullptr;

  // 1. Second launches are consumed; nothing opens.
  if (ctx->pool && ctx->lifecycle) {
    app::activation_request::WatchPorts ports{ctx->clock, ctx->wall_clock_ms, ctx->pool};
    rt::spawn(ctx->executor,
              app::activation_request::watch(ctx->data_dir, std::move(ports), ctx->lifecycle->exit_token(), nullptr),
              {kLogTarget, "the second-launch watcher panicked"});
  }

  // 2-4.
  const std::string locale = ctx->system_locale ? ctx->system_locale() : std::string();
  const AnalyticsPorts::Form form = ctx->analytics.form;
  SafeStartReport report;
  report.reason = safe_reason_number(reason);
  if (held) {
    report.streak = held->unstable_streak();
    report.launch_id = held->launch_id();
  }
  SafeModeState state;
  state.language = ctx->language_for ? ctx->language_for(locale) : std::string("en");
  state.unreadable = reason.kind == Kind::Fallback && reason.code == 2;
  auto cell = counter ? std::make_shared<InstallFlowCell>() : nullptr;

  // 5.
  TrayClickHandler actions = ctx->tray_actions ? ctx->tray_actions(state, held, cell) : TrayClickHandler();
  guarded_ui_call("safe-mode tray", ctx->shell.render_tray, state);
  if (ctx->shell.set_tray_click_handler) ctx->shell.set_tray_click_handler(std::move(actions));

  // 6.
  create_tray(*ctx, state);

  // 7-8.
  if (reason.kind == Kind::StoreDamaged) {
    guarded_notice(ctx->shell, "desktop.notification.store_damaged", state.language);
  } else if (reason.kind == Kind::Fallback) {
    VQ_INFO(kLogTarget, "the Electron fallback is in safe mode", {"reason", fallback_name(reason.code)});
  }
  VQ_INFO(kLogTarget, "safe mode");

  // 9. Counter: the tray's verdict goes to the tracker; the stored update attempt is settled.
  std::string settlement_text;
  if (counter) {
    if (ctx->shell.on_tray_created) {
      std::function<void(tracker::LaunchTracker&)> report_up = ctx->report_tray_up;
      // Only a shown tray is heard; a tray that never shows is judged by the retry task, which ends the launch.
      ctx->shell.on_tray_created([held, report_up](bool up) {
        if (up && held && report_up) report_up(*held);
      });
    }
    auto record = RecordCell::make();
    // Registered before the job is started, so an exit that begins while the job runs finds the
    // waiter and gives the job time to finish.
    if (ctx->lifecycle) ctx->lifecycle->register_teardown(record_teardown("attempt-record", record.waiter, ctx->clock));
    auto slot = std::make_shared<std::optional<SettleAnswer>>();
    auto settle = ctx->settle_attempt;
    auto job = [settle, slot, filled = std::move(record.filled)]() mutable {
      auto writer = std::move(filled);  // gone with the job, also when it panics
      if (settle) slot->emplace(settle());
      // Sent after the answer is stored, so the teardown's wait covers the whole settlement.
      writer.send(1);
    };
    // The result is dropped because the answer travels through the slot. Without a pool the job
    // never runs; its writer is destroyed at the end of this block, which releases the waiter.
    if (ctx->pool) (void)co_await rt::spawn_blocking(*ctx->pool, std::move(job));
    // The slot is read after the job has been awaited, so it needs no lock. It is empty when there
    // was no pool, no settle port, or the settlement threw; then no notice is shown and the text
    // stays empty.
    if (*slot) {
      if ((*slot)->notice_due) {
        guarded_notice(ctx->shell, "desktop.notification.update_install_failed", state.language);
      }
      settlement_text = (*slot)->text.value_or("");
    }
  }

  // 10. The safe start record, by the analytics client's form.
  desktop_core::util::service::Service<analytics::AnalyticsPort> root_outbox;
  // The branches exclude each other, so a start is recorded by the direct write or by begin, not
  // by both. With the form off neither runs.
  if (form == AnalyticsPorts::Form::not_built && ctx->analytics.record_safe_start) {
    auto record = RecordCell::make();
    if (ctx->lifecycle) ctx->lifecycle->register_teardown(record_teardown("safe-record", record.waiter, ctx->clock));
    auto write = ctx->analytics.record_safe_start;
    auto job = [write, report, filled = std::move(record.filled)]() mutable {
      auto writer = std::move(filled);
      // A failed write is logged and the cell is filled all the same, since the waiter asks
      // whether the job ended, not whether it succeeded.
      if (!write(report)) VQ_WARN(kLogTarget, "the safe start could not be recorded");
      writer.send(1);
    };
    if (ctx->pool) (void)co_await rt::spawn_blocking(*ctx->pool, std::move(job));
  } else if (form == AnalyticsPorts::Form::present) {
    std::optional<AnalyticsIdentity> identity;
    if (ctx->analytics.read_identity && ctx->pool) {
      auto read = ctx->analytics.read_identity;
      auto answer = co_await rt::spawn_blocking(*ctx->pool, std::move(read));
      // Two layers are unwrapped here: the outer one is empty when the job failed, the inner one
      // when the device has no identity. Either way begin is called without an identity.
      if (answer) identity = std::move(*answer);
    }
    if (ctx->analytics.build_root_outbox) root_outbox = ctx->analytics.build_root_outbox();
    if (!root_outbox.is_null() && ctx->analytics.begin) ctx->analytics.begin(root_outbox.shared(), identity, report);
  }

  // 11. Counter: the app handle that the tray's safe-mode actions read.
  std::optional<app::App> safe_app;
  if (counter) {
    safe_app.emplace(build_safe_app(*ctx, settlement_text));
    // The cell has been shared since step 5, so another holder may have filled it; the first app
    // then stays and this one is not stored.
    if (!cell->offer(*safe_app)) VQ_DEBUG(kLogTarget, "the safe-mode install flow was set already");
  }

  // 12. The updater: closed by the exit within 2 s, swept, bound without notices.
  if (ctx->lifecycle) {
    auto updater = ctx->updater;
    // Registered before the sweep is awaited, so an exit during the sweep already has the
    // updater's closing step.
    ctx->lifecycle->register_teardown(lifecycle::Teardown::make_drain(
        "updater", [updater](rt::Duration share) { return close_updater(updater, share); }));
  }
  {
    co_await ctx->updater->sweep_at_start();
    // Stays 0 when there is no pool or the read failed. The job captures the shared tracker, which
    // keeps the raw pointer given to cohort_bucket valid while it runs.
    std::uint8_t bucket = 0;
    if (ctx->pool) {
      auto read = [held, dir = ctx->data_dir] { return cohort_bucket(held.get(), dir); };
      auto answer = co_await rt::spawn_blocking(*ctx->pool, std::move(read));
      if (answer) bucket = *answer;
    }
    app::assembly::UpdaterBinding binding;
    binding.notice = [](const app::effects::NoticeRequest&, const std::string&) { no_updater_notice(); };
    binding.language = [language = state.language] { return language; };
    binding.cohort = bucket;
    ctx->updater->bind(std::move(binding));
  }

  // 13.
  if (counter && ctx->put_install_flow) ctx->put_install_flow(*cell->get());

  co_return std::make_unique<SafeApp>(ctx->updater, std::move(root_outbox));
}

}  // namespace velquarin_desktop_lib::safe_mode

// The dashboard's settings panel: the four stored settings, one write at a time, and the login item that follows
// autoStart (changed with the setting, put back when it cannot follow, and synced once the core serves).

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/app/windows/blocking_step.hpp"
#include "core/app/windows/window_state.hpp"
#include "core/i18n/languages.hpp"
#include "core/log/log.hpp"

namespace desktop_core::app::windows {
namespace {

namespace cs = store::config_store;
using store::config::ConfigDocument;

// The page's value in its stored form, for the three settings other than autoStart.
struct ThemeValue {
  cs::Theme theme;
};
struct LanguageValue {
  std::string code;
};
struct StartOnLaunchValue {
  bool start;
};
struct AutoStartValue {
  bool enabled;
};
using Setting = std::variant<ThemeValue, LanguageValue, StartOnLaunchValue, AutoStartValue>;

std::optional<cs::Theme> theme_of(std::string_view text) {
  if (text == "system") return cs::Theme::System;
  if (text == "light") return cs::Theme::Light;
  if (text == "dark") return cs::Theme::Dark;
  return std::nullopt;
}

// The key and value as the page sent them; none for anything the table does not accept (exact texts, no case
// folding, a boolean only as a JSON boolean).
std::optional<Setting> accepted(const json::Value& key, const json::Value& value) {
  const std::string* name = key.if_string();
  if (!name) return std::nullopt;
  const std::string* text = value.if_string();
  const bool* flag = value.if_bool();
  if (*name == "theme") {
    if (!text) return std::nullopt;
    const std::optional<cs::Theme> theme = theme_of(*text);
    if (!theme) return std::nullopt;
    return ThemeValue{*theme};
  }
  if (*name == "uiLang") {
    if (!text || !i18n::is_supported_language(*text)) return std::nullopt;
    return LanguageValue{*text};
  }
  if (*name == "startServerOnLaunch") {
    if (!flag) return std::nullopt;
    return StartOnLaunchValue{*flag};
  }
  if (*name == "autoStart") {
    if (!flag) return std::nullopt;
    return AutoStartValue{*flag};
  }
  return std::nullopt;
}

enum class WriteResult : std::uint8_t { unchanged, stored, failed };

// Whether the stored value, read with the table's defaults, is the requested one.
bool stored_equal(const ConfigDocument& doc, const Setting& setting) {
  if (const auto* theme = std::get_if<ThemeValue>(&setting)) {
    const std::optional<cs::Theme> stored = doc.theme ? theme_of(*doc.theme) : std::nullopt;
    return stored.value_or(cs::Theme::System) == theme->theme;
  }
  if (const auto* language = std::get_if<LanguageValue>(&setting)) return doc.ui_lang == language->code;
  if (const auto* start = std::get_if<StartOnLaunchValue>(&setting)) {
    return doc.start_server_on_launch.value_or(true) == start->start;
  }
  return doc.auto_start.value_or(false) == std::get<AutoStartValue>(setting).enabled;
}

void store_into(ConfigDocument& doc, const Setting& setting) {
  if (const auto* theme = std::get_if<ThemeValue>(&setting)) {
    doc.set_theme(theme->theme);
  } else if (const auto* language = std::get_if<LanguageValue>(&setting)) {
    doc.ui_lang = language->code;
  } else if (const auto* start = std::get_if<StartOnLaunchValue>(&setting)) {
    doc.start_server_on_launch = start->start;
  }
}

// The blocking write of theme, uiLang or startServerOnLaunch.
WriteResult write_setting(cs::ConfigStore& config, const Setting& setting) {
  if (config.read([&](const ConfigDocument& doc) { return stored_equal(doc, setting); })) {
    return WriteResult::unchanged;
  }
  auto written = cs::update(config, [&](ConfigDocument& doc) { store_into(doc, setting); });
  if (!written) {
    VQ_WARN(kLogTarget, "a dashboard setting could not be stored", {"error", written.error().display()});
    return WriteResult::failed;
  }
  return WriteResult::stored;
}

bool stored_auto_start(const cs::ConfigStore& config) {
  return config.read([](const ConfigDocument& doc) { return doc.auto_start.value_or(false); });
}

// Absent stores no autoStart at all.
std::expected<void, cs::ConfigStoreError> store_auto_start(cs::ConfigStore& config, std::optional<bool> enabled) {
  return cs::update(config, [enabled](ConfigDocument& doc) { doc.auto_start = enabled; });
}

// The blocking autoStart write: the setting first, then the login item; the setting is put back as it was (an
// absent one absent again) when the item was not changed.
WriteResult write_auto_start(cs::ConfigStore& config, LoginItemPort& login_item, bool enabled) {
  const std::optional<bool> old = config.lock().document().auto_start;
  if (old.value_or(false) == enabled) return WriteResult::unchanged;
  auto stored = store_auto_start(config, enabled);
  if (!stored) {
    VQ_WARN(kLogTarget, "autoStart could not be stored", {"error", stored.error().display()});
    return WriteResult::failed;
  }
  const LoginItemAnswer answer = login_item.set(enabled);
  if (answer == LoginItemAnswer::done) return WriteResult::stored;
  VQ_WARN(kLogTarget, "the login item was not changed; autoStart restored", {"error", display(answer)});
  auto restored = store_auto_start(config, old);
  if (!restored) VQ_WARN(kLogTarget, "autoStart could not be restored", {"error", restored.error().display()});
  return WriteResult::failed;
}

SettingOutcome outcome_of(WriteResult written) {
  switch (written) {
    case WriteResult::unchanged: return {true, false};
    case WriteResult::stored: return {true, true};
    case WriteResult::failed: break;
  }
  return {false, false};
}

class NoLoginItem final : public LoginItemPort {
 public:
  bool available() override { return false; }
  LoginItemAnswer set(bool) override { return LoginItemAnswer::not_this_process; }
};

}  // namespace

std::string_view display(LoginItemAnswer answer) {
  switch (answer) {
    case LoginItemAnswer::not_this_process: return "not_this_process";
    case LoginItemAnswer::failed: return "failed";
    case LoginItemAnswer::done: return "done";
  }
  return "failed";
}

std::shared_ptr<LoginItemPort> LoginItemPort::null_object() {
  return util::service::shared_null<LoginItemPort, NoLoginItem>();
}

std::optional<DialogGuard> WindowState::try_settings_write() {
  std::optional<DialogGuard> guard = DialogGuard::try_acquire(settings_flag_);
  if (!guard) VQ_DEBUG(kLogTarget, "a settings write is in flight; this one is refused");
  return guard;
}

asio::awaitable<SettingOutcome> WindowState::set_setting(json::Value key, json::Value value) {
  const auto self = shared_from_this();
  if (is_closing()) co_return SettingOutcome{};
  std::optional<Setting> setting = accepted(key, value);
  if (!setting) co_return SettingOutcome{};
  if (const auto* auto_start = std::get_if<AutoStartValue>(&*setting)) {
    auto writing = write_login_item(auto_start->enabled);
    co_return co_await std::move(writing);
  }

  std::optional<DialogGuard> guard = try_settings_write();
  if (!guard) co_return SettingOutcome{};
  auto job = [config = in_.config, setting = std::move(*setting), hold = std::move(guard)]() mutable {
    // The guard goes when the write ends, whichever way it ends.
    const std::optional<DialogGuard> held = std::exchange(hold, std::nullopt);
    return write_setting(*config, setting);
  };
  auto writing = blocking_step(in_.runtime, std::move(job));
  const std::optional<WriteResult> result = co_await std::move(writing);
  // A write that panicked or was cut counts as failed.
  const WriteResult written = result.value_or(WriteResult::failed);
  if (written != WriteResult::unchanged) refresh();
  co_return outcome_of(written);
}

asio::awaitable<SettingOutcome> WindowState::write_login_item(bool enabled) {
  std::optional<DialogGuard> guard = try_settings_write();
  if (!guard) co_return SettingOutcome{};
  auto ask = [login_item = in_.login_item] { return login_item->available(); };
  auto asking = blocking_step(in_.runtime, std::move(ask));
  const std::optional<bool> available = co_await std::move(asking);
  if (!available.value_or(false)) {
    VQ_DEBUG(kLogTarget, "no login item in this build; autoStart not changed");
    co_return SettingOutcome{};
  }
  std::optional<rt::AsyncLock::Guard> lock = login_lock_.try_lock();
  if (!lock) {
    VQ_INFO(kLogTarget, "a login item change is in flight; this one is refused");
    co_return SettingOutcome{};
  }
  auto job = [config = in_.config, login_item = in_.login_item, enabled, hold = std::move(guard),
              permit = std::move(lock)]() mutable {
    // The lock and the guard go when the write ends, whichever way it ends.
    const std::optional<rt::AsyncLock::Guard> locked = std::exchange(permit, std::nullopt);
    const std::optional<DialogGuard> held = std::exchange(hold, std::nullopt);
    return write_auto_start(*config, *login_item, enabled);
  };
  auto writing = blocking_step(in_.runtime, std::move(job));
  const std::optional<WriteResult> result = co_await std::move(writing);
  // A write that panicked or was cut counts as failed.
  const WriteResult written = result.value_or(WriteResult::failed);
  if (written != WriteResult::unchanged) refresh();
  co_return outcome_of(written);
}

asio::awaitable<void> WindowState::sync_login_item() {
  const auto self = shared_from_this();
  if (is_closing()) co_return;
  auto ask = [login_item = in_.login_item] { return login_item->available(); };
  auto asking = blocking_step(in_.runtime, std::move(ask));
  const std::optional<bool> available = co_await std::move(asking);
  if (!available.value_or(false)) co_return;

  auto locking = login_lock_.lock();
  std::optional<rt::AsyncLock::Guard> lock = co_await std::move(locking);
  if (!lock || is_closing()) co_return;
  auto job = [config = in_.config, login_item = in_.login_item, permit = std::move(lock)]() mutable {
    const std::optional<rt::AsyncLock::Guard> locked = std::exchange(permit, std::nullopt);
    const LoginItemAnswer answer = login_item->set(stored_auto_start(*config));
    if (answer == LoginItemAnswer::not_this_process) {
      VQ_INFO(kLogTarget, "no login item for this process; autoStart not synced");
    } else if (answer == LoginItemAnswer::failed) {
      VQ_WARN(kLogTarget, "the login item could not be synced with autoStart", {"error", display(answer)});
    }
    return true;
  };
  auto syncing = blocking_step(in_.runtime, std::move(job));
  co_await std::move(syncing);
}

}  // namespace desktop_core::app::windows

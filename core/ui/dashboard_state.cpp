/*
 * Writes the dashboard's JSON answers straight into a sink, without building a tree first. A small
 * chaining writer, Out, carries the sink and the first error; each to_json_text hands text_of a
 * function that drives it and gets back the finished string or that error.
 * DashboardState::serialize also accepts a sink of the caller's own, and a ServerOutcome nests the
 * whole state through the same route. Commas and braces are spelled out by hand inside the fixed
 * fragments, so the order of the calls is what keeps the text valid JSON.
 */
#include "core/ui/dashboard_state.hpp"

#include <cmath>

namespace desktop_core::ui {
namespace {

using json::WriteError;
using json::WriteResult;

constexpr std::size_t kFirstRoom = 128;

std::string_view status_name(WorkerStatus status) {
  switch (status) {
    case WorkerStatus::running: return "running";
    case WorkerStatus::stopped: return "stopped";
    case WorkerStatus::error: return "error";
  }
  // Stands in for a value outside the enumerators, so the page still receives a name from the
  // known set.
  return "error";
}

std::string_view phase_name(UpdatesView::Phase phase) {
  switch (phase) {
    case UpdatesView::Phase::idle: return "idle";
    case UpdatesView::Phase::checking: return "checking";
    case UpdatesView::Phase::downloading: return "downloading";
    case UpdatesView::Phase::ready: return "ready";
    case UpdatesView::Phase::error: return "error";
    case UpdatesView::Phase::manual: return "manual";
  }
  return "idle";
}

// Member names and punctuation are fixed ASCII: each run between two values goes out in one raw write.
template <json::Sink S>
class Out {
 public:
  explicit Out(S& sink) : sink_(sink) {}

  Out& raw(std::string_view bytes) {
    // After the first failure each write is skipped. Callers can therefore chain without checks,
    // and result() still holds the error that came first.
    if (ok()) result_ = json::write_raw(sink_, bytes);
    return *this;
  }
  Out& text(std::string_view value) {
    if (ok()) result_ = json::write_string(sink_, value);
    return *this;
  }
  Out& text_or_null(const std::optional<std::string_view>& value) { return value ? text(*value) : raw("null"); }
  Out& flag(bool value) { return raw(value ? "true" : "false"); }
  Out& u64(std::uint64_t value) {
    if (ok()) result_ = json::write_u64(sink_, value);
    return *this;
  }
  // A number that is not finite is written null.
  Out& number(double value) {
    // JSON has no literal for NaN or infinity, so this test must come before write_f64.
    if (!std::isfinite(value)) return raw("null");
    if (ok()) result_ = json::write_f64(sink_, value);
    return *this;
  }
  // {"name":"text",...} in the map's order, which is ascending byte order of the names.
  Out& map(const i18n::TextMap& entries) {
    raw("{");
    bool first = true;
    for (const auto& [name, value] : entries) {
      if (!first) raw(",");
      first = false;
      // Names take the same string writer as values, so a quote in a name is escaped too. An empty
      // map gives {}.
      text(name).raw(":").text(value);
    }
    return raw("}");
  }
  template <class Document>
  Out& document(const Document& document) {
    // The nested document writes to the same sink through its own Out. Taking over its result
    // makes a failure inside it stop the outer writer as well.
    if (ok()) result_ = document.serialize(sink_);
    return *this;
  }

  bool ok() const { return result_.has_value(); }
  WriteResult result() const { return result_; }

 private:
  S& sink_;
  // Must start out as success, or ok() would block the first write.
  WriteResult result_;
};

template <class Write>
std::expected<std::string, WriteError> text_of(Write&& write) {
  // Declared before the sink, which writes into it. On failure the partial text is dropped and
  // only the error is returned.
  std::string out;
  out.reserve(kFirstRoom);
  json::StringSink sink(out);
  Out<json::StringSink> o(sink);
  write(o);
  if (!o.ok()) return std::unexpected(o.result().error());
  return out;
}

}  // namespace

std::string_view platform_name(Platform platform) {
  switch (platform) {
    case Platform::darwin: return "darwin";
    case Platform::win32: return "win32";
    case Platform::linux: return "linux";
  }
  return "win32";
}

std::string_view theme_name(Theme theme) {
  switch (theme) {
    case Theme::System: return "system";
    case Theme::Light: return "light";
    case Theme::Dark: return "dark";
  }
  return "system";
}

// Top-level members go out in ascending byte order of their names. A fragment often closes one
// object and opens the next, so adding or moving a member means mending the fragments on both
// sides of it.
template <json::Sink S>
json::WriteResult DashboardState::serialize(S& sink) const {
  Out<S> o(sink);
  o.raw("{\"appVersion\":").text(app_version);
  o.raw(",\"downloadUrl\":").text(download_url);
  o.raw(",\"extensionStoreUrl\":").text(extension_store_url);
  o.raw(",\"locale\":").text(locale);
  o.raw(",\"logoUrl\":").text(logo_url);
  o.raw(",\"platform\":").text(platform_name(platform));
  o.raw(",\"presence\":{\"activeSessions\":").u64(presence.active_sessions);
  o.raw(",\"connectionLost\":").flag(presence.connection_lost);
  o.raw(",\"extensionDetected\":").flag(presence.extension_detected);
  o.raw("},\"server\":{\"errorCode\":");
  // An error code of none is written null, just like an absent one.
  if (server.error_code && *server.error_code != WorkerErrorCode::none) {
    o.text(worker::supervisor::error_code_name(*server.error_code));
  } else {
    o.raw("null");
  }
  o.raw(",\"port\":").u64(server.port);
  o.raw(",\"portInUse\":").flag(server.port_in_use);
  o.raw(",\"status\":").text(status_name(server.status));
  o.raw("},\"serverWsUrl\":").text(server_ws_url);
  o.raw(",\"session\":");
  if (session) {
    o.raw("{\"kind\":").text(session->kind == SessionKind::demo ? "demo" : "meeting");
    o.raw(",\"label\":").text(session->label);
    o.raw(",\"startedAt\":").u64(session->started_at);
    // Voices with neither line set are left out entirely, so the page never receives an empty
    // object here.
    if (session->voices && (session->voices->incoming || session->voices->outgoing)) {
      const SessionVoices& voices = *session->voices;
      o.raw(",\"voices\":{");
      if (voices.incoming) o.raw("\"incoming\":").text(*voices.incoming);
      // The comma depends on the line before: with only outgoing set to "A" the object is
      // {"outgoing":"A"}, with both set it is {"incoming":"B","outgoing":"A"}.
      if (voices.outgoing) o.raw(voices.incoming ? ",\"outgoing\":" : "\"outgoing\":").text(*voices.outgoing);
      o.raw("}");
    }
    o.raw("}");
  } else {
    o.raw("null");
  }
  o.raw(",\"settings\":{\"autoStart\":").flag(settings.auto_start);
  o.raw(",\"startServerOnLaunch\":").flag(settings.start_server_on_launch);
  o.raw("},\"setupProgress\":{\"extensionConnected\":").flag(setup_progress.extension_connected);
  o.raw(",\"firstSubtitle\":").flag(setup_progress.first_subtitle);
  o.raw(",\"meetJoined\":").flag(setup_progress.meet_joined);
  o.raw(",\"sttConfigured\":").flag(setup_progress.stt_configured);
  // The pointer is followed unchecked, here and for ui_lang_options and ux below, so none of the
  // three may be null.
  o.raw("},\"strings\":").map(*strings);
  o.raw(",\"theme\":").text(theme_name(theme));
  o.raw(",\"uiLangOptions\":[");
  bool first = true;
  for (const windows_export::UiLangOption& option : *ui_lang_options) {
    // The comma belongs to the opening of every option but the first, so an empty list gives [].
    o.raw(first ? "{\"value\":" : ",{\"value\":").text(option.value);
    o.raw(",\"label\":").text(option.label).raw("}");
    first = false;
  }
  o.raw("],\"uiLangStored\":").text_or_null(ui_lang_stored);
  o.raw(",\"updates\":{\"phase\":").text(phase_name(updates.phase));
  // The object is still open here and is closed by the fragment after the switch. Downloading at
  // 40 percent gives {"phase":"downloading","percent":40}; idle and checking carry the phase
  // alone.
  switch (updates.phase) {
    case UpdatesView::Phase::idle:
    case UpdatesView::Phase::checking: break;
    case UpdatesView::Phase::downloading: o.raw(",\"percent\":").u64(updates.percent); break;
    case UpdatesView::Phase::ready: o.raw(",\"version\":").text(updates.version); break;
    case UpdatesView::Phase::error: o.raw(",\"message\":").text(updates.message); break;
    case UpdatesView::Phase::manual:
      o.raw(",\"version\":").text(updates.version);
      o.raw(",\"installerUrl\":").text(updates.installer_url);
      break;
  }
  o.raw("},\"updatesChecked\":").flag(updates_checked);
  o.raw(",\"updatesSupported\":").flag(updates_supported);
  o.raw(",\"ux\":").map(*ux);
  o.raw(",\"websiteUrl\":").text(website_url).raw("}");
  return o.result();
}

// The template's body lives in this file, so another sink type needs its own instantiation here
// and a matching extern line in the header, or linking fails.
template json::WriteResult DashboardState::serialize(json::StringSink&) const;
template json::WriteResult DashboardState::serialize(json::CountingSink&) const;

std::expected<std::string, json::WriteError> DashboardState::to_json_text() const {
  return text_of([&](auto& o) { o.document(*this); });
}

std::expected<std::string, json::WriteError> ServerOutcome::to_json_text() const {
  return text_of([&](auto& o) {
    o.raw("{\"ok\":").flag(ok);
    // With ok true, cancelled false and no state, the answer is just {"ok":true}.
    if (cancelled) o.raw(",\"cancelled\":true");
    if (state) o.raw(",\"state\":").document(*state);
    o.raw("}");
  });
}

std::expected<std::string, json::WriteError> CommandOutcome::to_json_text() const {
  return text_of([&](auto& o) {
    o.raw("{\"ok\":").flag(ok);
    if (error) o.raw(",\"error\":").text(*error);
    o.raw("}");
  });
}

std::expected<std::string, json::WriteError> UsageAnswer::to_json_text() const {
  return text_of([&](auto& o) {
    switch (kind) {
      // These two kinds are complete answers, so they return before the figure's opening brace is
      // written.
      case Kind::unavailable: o.raw("null"); return;
      case Kind::unauthorized: o.raw("{\"status\":\"unauthorized\"}"); return;
      case Kind::figure: break;
    }
    o.raw("{\"usedSeconds\":").number(figure.used_seconds);
    o.raw(",\"limitSeconds\":").number(figure.limit_seconds);
    o.raw(",\"percent\":").number(figure.percent);
    o.raw(",\"legacyPeriod\":").flag(figure.legacy_period);
    // An absent period member is omitted, while one that is present but not finite is written
    // null.
    if (figure.period_started_at) o.raw(",\"periodStartedAt\":").number(*figure.period_started_at);
    if (figure.period_ends_at) o.raw(",\"periodEndsAt\":").number(*figure.period_ends_at);
    if (figure.period_kind) {
      o.raw(",\"periodKind\":").text(*figure.period_kind == PeriodKind::calendar ? "calendar" : "transition");
    }
    o.raw("}");
  });
}

}  // namespace desktop_core::ui

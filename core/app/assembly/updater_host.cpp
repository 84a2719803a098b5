// The assembly's updater host over the updater's port: the one adapter between the two shapes. The host's drain
// answers drained or timed out where the port answers a count, its sweeps are the port's with the pass as the
// candidates-only flag, its binding becomes the port's notice sink and language source, and the dashboard's and the
// tray's update state are read from the port's published status.

#include <utility>

#include "core/app/assembly/ports.hpp"
#include "core/app/assembly/tasks.hpp"
#include "core/i18n/tray_texts.hpp"
#include "core/log/log.hpp"

namespace desktop_core::app::assembly {
namespace {

namespace um = updater::machine;
using ui::windows_export::UpdateSummary;

// Translates the port's notices into the app's requests. An update_ready notice keeps its version;
// any other kind becomes update_error without one, so a new kind in the port shows as an error
// until it gets a branch here.
class BindingNotices final : public um::NoticeSink {
 public:
  explicit BindingNotices(std::function<void(const effects::NoticeRequest&, const std::string&)> show)
      : show_(std::move(show)) {}
  void notify(const um::UpdateNotice& notice, std::string_view language) override {
    // The binding may carry an empty function, and calling that would throw; the notice is dropped
    // instead.
    if (!show_) return;
    effects::NoticeRequest request;
    if (notice.kind == um::UpdateNotice::Kind::update_ready) {
      request.kind = effects::NoticeRequest::Kind::update_downloaded;
      request.version = notice.version;
    } else {
      request.kind = effects::NoticeRequest::Kind::update_error;
    }
    show_(request, std::string(language));
  }

 private:
  std::function<void(const effects::NoticeRequest&, const std::string&)> show_;
};

class BindingLanguage final : public um::LanguageSource {
 public:
  explicit BindingLanguage(std::function<std::string()> read) : read_(std::move(read)) {}
  // Reads the language anew at each call, so a change made after the binding takes effect. Without
  // a reader the answer is an empty string.
  std::string language() override { return read_ ? read_() : std::string(); }

 private:
  std::function<std::string()> read_;
};

// A free coroutine that owns the port through its argument, so a drain under way does not depend
// on the host staying alive.
asio::awaitable<shutdown::DrainOutcome> drain_port(std::shared_ptr<um::UpdaterPort> port, rt::Duration share) {
  const std::optional<std::uint64_t> left = co_await port->drain(share);
  // The presence of a count decides, not its size: none means drained, while a count of 2 logs 2
  // and answers timed_out, which updater_teardown passes on as true.
  if (!left) co_return shutdown::DrainOutcome::drained;
  VQ_WARN(kLogTarget, "updater: work was still in flight when its drain ended", {"count", *left});
  co_return shutdown::DrainOutcome::timed_out;
}

class PortHost final : public UpdaterHost {
 public:
  explicit PortHost(util::service::Service<um::UpdaterPort> port) : port_(std::move(port)) {}

  asio::awaitable<shutdown::DrainOutcome> drain(rt::Duration share) override {
    return drain_port(port_.shared(), share);
  }
  // Not a coroutine: the port is called right away and its awaitable is handed on, as in the late
  // sweep and the check below.
  asio::awaitable<void> sweep_at_start() override { return port_->sweep(0); }
  asio::awaitable<void> sweep(std::uint8_t pass) override { return port_->sweep(pass); }
  // Both adapters are made even when the binding's functions are empty, so the port gets real
  // objects and the test for emptiness stays inside them.
  void bind(UpdaterBinding binding) override {
    um::Binding bound;
    bound.notices = std::make_shared<BindingNotices>(std::move(binding.notice));
    bound.language = std::make_shared<BindingLanguage>(std::move(binding.language));
    bound.bucket = binding.cohort;
    port_->bind(std::move(bound));
  }
  rt::WatchReceiver<um::UpdaterStatus> status_receiver() override { return port_->subscribe(); }
  UpdateSummary dashboard_summary() const override {
    // The status is read once into a local copy, so the summary's fields all come from the same
    // reading. Separate reads could pair the phase of one status with the version of another.
    const um::UpdaterStatus status = port_->status();
    UpdateSummary summary;
    // Converts by number, which holds only while both lists give a phase the same code; the
    // assertions below the class pin this.
    summary.phase = static_cast<UpdateSummary::Phase>(status.kind);
    // The detail is taken as a percentage only while downloading; in other phases the summary
    // keeps its default percent.
    if (status.kind == um::StatusKind::downloading) summary.percent = status.detail;
    summary.version = status.version;
    summary.updates_supported = status.available;
    summary.updates_checked = status.offer_seen;
    return summary;
  }
  asio::awaitable<void> check(bool user_asked) override { return port_->check_detached(user_asked); }
  util::service::Service<um::UpdaterPort> port() const override { return port_; }

 private:
  util::service::Service<um::UpdaterPort> port_;
};

// The two phase lists share their codes, so the cast above is exact.
static_assert(static_cast<int>(UpdateSummary::Phase::downloading) == static_cast<int>(um::StatusKind::downloading));
// The build stops when either list shifts one of the pinned codes. A phase added to one list needs
// the same code in the other, and a case in tray_tag.
static_assert(static_cast<int>(UpdateSummary::Phase::manual) == static_cast<int>(um::StatusKind::manual));
static_assert(static_cast<int>(UpdateSummary::Phase::error) == static_cast<int>(um::StatusKind::error));

i18n::UpdaterTrayStatus::Tag tray_tag(UpdateSummary::Phase phase) {
  using Tag = i18n::UpdaterTrayStatus::Tag;
  switch (phase) {
    case UpdateSummary::Phase::idle: return Tag::idle;
    case UpdateSummary::Phase::checking: return Tag::checking;
    case UpdateSummary::Phase::downloading: return Tag::downloading;
    case UpdateSummary::Phase::ready: return Tag::ready;
    case UpdateSummary::Phase::manual: return Tag::manual;
    case UpdateSummary::Phase::error: return Tag::error;
  }
  // The cast in dashboard_summary can yield a number outside the listed phases; the tray then
  // shows an error.
  return Tag::error;
}

}  // namespace

// Phase, percent and version are passed on unfiltered, so the tray and the dashboard work from the
// same summary.
i18n::TrayUpdateState tray_update_of(const UpdateSummary& summary) {
  return i18n::tray_update_state(i18n::UpdaterTrayStatus{tray_tag(summary.phase), summary.percent, summary.version});
}

std::shared_ptr<UpdaterHost> UpdaterHost::over_port(util::service::Service<um::UpdaterPort> port) {
  return std::make_shared<PortHost>(std::move(port));
}

// One host is shared by the whole process and made at the first call; the language makes the
// initialisation of a local static thread-safe.
std::shared_ptr<UpdaterHost> UpdaterHost::null_object() {
  static const std::shared_ptr<UpdaterHost> instance = over_port(um::UpdaterPort::null_object());
  return instance;
}

}  // namespace desktop_core::app::assembly

/*
 * Puts tray updates from different threads in order and applies them on the event loop. TrayHost
 * numbers each update under state_mutex_ and passes it to TrayRenderer, which posts a closure; the
 * closure checks its number against the shared Marks before render_now or apply_tooltip touches
 * the backend. The first successful icon creation travels back through TrayHost::icon_created to
 * the waiting callbacks. Locks are released before a closure is posted or a callback runs.
 */
#include "shell/tray/host.hpp"

#include "core/i18n/tray_texts.hpp"
#include "core/log/log.hpp"

namespace velquarin_desktop_lib::tray {

namespace {

// Raises `mark` to `seq` unless it is above already; answers whether it did.
bool raise_to(std::atomic<std::uint64_t>& mark, std::uint64_t seq) {
  std::uint64_t seen = mark.load();
  // Equality passes because numbers and marks both start at 0: with a strict comparison the first
  // update, number 0, would be dropped. A failed exchange reloads `seen`, so a mark raised
  // meanwhile is compared again.
  while (seen <= seq) {
    if (mark.compare_exchange_weak(seen, seq)) return true;
  }
  return false;
}

void render_closure(const TrayContext& context, TrayRenderer::Marks& marks, platform::TrayBackend& tray,
                    TrayView view) {
  const std::uint64_t s = view.seq;
  if (!raise_to(marks.render_high, s)) {
    VQ_DEBUG(kLogTarget, "a stale tray render is dropped");
    return;
  }
  bool tooltip_current = false;
  // A render also carries a tooltip, so it competes for the tooltip mark as well. If render 4 runs
  // after tooltip 5, its menu and image are still drawn but the text of 5 stays. If render 6 runs
  // first, it raises the mark to 6 and tooltip 5 is dropped when it arrives.
  std::uint64_t t = marks.tooltip_high.load();
  while (true) {
    if (s < t) {
      // A newer tooltip was applied: keep it, and give it to an icon this render creates.
      std::lock_guard lock(marks.mutex);
      if (marks.last_tooltip && s < marks.last_tooltip->first) view.tooltip = marks.last_tooltip->second;
      tooltip_current = false;
      break;
    }
    if (marks.tooltip_high.compare_exchange_weak(t, s)) {
      tooltip_current = true;
      break;
    }
  }
  render_now(context, tray, std::move(view), tooltip_current);
}

void tooltip_closure(const TrayContext& context, TrayRenderer::Marks& marks, platform::TrayBackend& tray,
                     std::uint64_t s, const std::string& text) {
  if (!raise_to(marks.tooltip_high, s)) return;
  {
    // The text is kept even when no icon exists and apply_tooltip does nothing: an older render
    // that creates the icon later takes it from here.
    std::lock_guard lock(marks.mutex);
    marks.last_tooltip.emplace(s, text);
  }
  apply_tooltip(context, tray, text);
}

void report_created(const TrayContext& context, bool success) {
  if (const auto host = context.host.lock()) host->icon_created(success);
}

}  // namespace

TrayRenderer::TrayRenderer(TrayContext context) : context_(std::move(context)) {}

void TrayRenderer::render(TrayView view) const {
  // The closure owns copies of the context and of the marks pointer, so it can run after this
  // renderer is gone, and all closures of one renderer compare against the same marks.
  const bool posted = context_.app && context_.app([context = context_, marks = marks_,
                                                    view = std::move(view)](platform::TrayBackend& tray) mutable {
    render_closure(context, *marks, tray, std::move(view));
  });
  if (!posted) VQ_DEBUG(kLogTarget, "the event loop is gone; the tray is left as it is", {"what", "render"});
}

void TrayRenderer::tooltip(std::uint64_t seq, std::string text) const {
  const bool posted = context_.app && context_.app([context = context_, marks = marks_, seq,
                                                    text = std::move(text)](platform::TrayBackend& tray) {
    tooltip_closure(context, *marks, tray, seq, text);
  });
  if (!posted) VQ_DEBUG(kLogTarget, "the event loop is gone; the tray is left as it is", {"what", "tooltip"});
}

std::shared_ptr<TrayHost> TrayHost::create() { return std::make_shared<TrayHost>(); }

void TrayHost::attach(std::shared_ptr<const TrayRenderer> renderer) {
  std::optional<TrayView> pending;
  {
    std::unique_lock lock(state_mutex_);
    // After a teardown no renderer is stored, so a late attach cannot bring the tray back.
    if (torn_down_->load()) {
      pending_.reset();
      return;
    }
    if (renderer_) {
      lock.unlock();
      VQ_WARN(kLogTarget, "the tray host was attached twice; the first one stays");
      return;
    }
    // Storing the renderer and taking the pending view happen under one lock, so a concurrent
    // render either is taken here or sees the renderer. It may even post first: if pending view 3
    // reaches the loop after render 4, the render mark drops it.
    renderer_ = renderer;
    pending.swap(pending_);
  }
  if (pending) renderer->render(std::move(*pending));
}

void TrayHost::render(const desktop_core::i18n::TrayModel& model) {
  TrayView view = TrayView::from_model(model);
  std::shared_ptr<const TrayRenderer> renderer;
  {
    std::lock_guard lock(state_mutex_);
    if (torn_down_->load()) return;
    // The number is drawn under the same lock that guards pending_, so a view that replaces a
    // waiting one has the higher number.
    view.seq = next_seq_++;
    if (!renderer_) {
      pending_ = std::move(view);
      return;
    }
    renderer = renderer_;
  }
  renderer->render(std::move(view));
}

void TrayHost::set_tooltip(const desktop_core::i18n::TrayModel& model) {
  std::string text = desktop_core::i18n::tray_tooltip(model);
  std::shared_ptr<const TrayRenderer> renderer;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(state_mutex_);
    if (torn_down_->load()) return;
    seq = next_seq_++;
    if (!renderer_) {
      // A waiting view takes over both the text and the number: view 3 followed by tooltip 4 waits
      // as view 4. With no view waiting the text is not kept, since the next render brings its own
      // tooltip.
      if (pending_) {
        pending_->tooltip = std::move(text);
        pending_->seq = seq;
      }
      return;
    }
    renderer = renderer_;
  }
  renderer->tooltip(seq, std::move(text));
}

void TrayHost::when_shown(std::function<void(bool)> callback) {
  if (!callback) return;
  {
    std::lock_guard lock(waiters_mutex_);
    // Testing shown_ and queueing under one lock keeps a callback from being added after
    // icon_created has emptied the list, where it would never run.
    if (!shown_) {
      waiters_.push_back(std::move(callback));
      return;
    }
  }
  callback(true);
}

void TrayHost::icon_created(bool success) {
  // A failure leaves the waiters queued, so they hear only of success.
  if (!success) {
    VQ_WARN(kLogTarget, "the tray icon could not be created; the next render tries again");
    return;
  }
  std::vector<std::function<void(bool)>> due;
  {
    std::lock_guard lock(waiters_mutex_);
    if (shown_) return;
    shown_ = true;
    // Swapping the list out makes each waiter run once, and outside the lock, so a waiter may call
    // when_shown itself.
    due.swap(waiters_);
  }
  for (auto& waiter : due) waiter(true);
}

void TrayHost::teardown() {
  std::lock_guard lock(state_mutex_);
  // The context holds this same flag, so closures already posted see it when they run and leave
  // the tray alone.
  torn_down_->store(true);
  pending_.reset();
}

void render_now(const TrayContext& context, platform::TrayBackend& tray, TrayView view, bool tooltip_current) {
  const bool exists = tray.has_icon(kIconId);
  const bool created_once = context.created_once->load();
  // An icon that was created once and is now missing is not created again. A failed creation
  // leaves created_once false, so the next render may still try.
  if (context.torn_down->load() || (created_once && !exists)) {
    VQ_DEBUG(kLogTarget, "a tray render after the teardown does nothing");
    return;
  }
  if (!tray.build_menu(view.items)) {
    VQ_WARN(kLogTarget, "the tray menu could not be built");
    if (!exists && !created_once) {
      VQ_WARN(kLogTarget, "the tray icon could not be created; the next render tries again");
    }
    return;
  }
  if (!exists) {
    const std::optional<platform::TrayImage> image = decode_icon(view.icon_state);
    bool created = false;
    if (image) {
      // The icon's callbacks share the click dispatcher but hold the dashboard opener weakly, so
      // the icon does not keep the opener alive.
      platform::TrayIconSpec spec{std::string(kIconId), *image, view.tooltip, std::move(view.items), false,
                                  [clicks = context.clicks](std::string_view id) {
                                    if (clicks) clicks->dispatch_click(id);
                                  },
                                  [ui = context.ui](platform::TrayIconEvent event) {
                                    if (event != platform::TrayIconEvent::left_double_click) return;
                                    if (const auto port = ui.lock()) port->open_dashboard(2);
                                  }};
      created = tray.create_icon(std::move(spec));
    }
    if (created) {
      context.created_once->store(true);
      VQ_INFO(kLogTarget, "the tray icon is shown");
    }
    report_created(context, created);
    return;
  }
  const std::optional<platform::TrayImage> image = decode_icon(view.icon_state);
  bool whole = tray.set_menu(kIconId, view.items);
  // Each backend call stands before `&& whole`, so an earlier failure does not short-circuit it:
  // if the menu fails, the tooltip and image are still set and one warning covers them all.
  if (tooltip_current) whole = tray.set_tooltip(kIconId, view.tooltip) && whole;
  whole = image && tray.set_image(kIconId, *image) && whole;
  if (!whole) VQ_WARN(kLogTarget, "the tray was not fully updated");
}

void apply_tooltip(const TrayContext& context, platform::TrayBackend& tray, std::string_view text) {
  if (context.torn_down->load()) return;
  if (!tray.has_icon(kIconId)) return;
  if (!tray.set_tooltip(kIconId, text)) VQ_DEBUG(kLogTarget, "the tray tooltip could not be set");
}

}  // namespace velquarin_desktop_lib::tray

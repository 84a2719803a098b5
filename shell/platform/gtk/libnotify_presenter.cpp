/*
 * Sends toasts to the desktop's notification service and reports to each toast's handler 0 for a
 * click and 1 for closing. show builds a notification, ties the handler to it and keeps it in
 * live_; the closed signal reports and then schedules release on the main loop. The mutex guards
 * live_, whose entries each stand for one owned reference.
 */
#include "shell/platform/gtk/libnotify_presenter.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace velquarin_desktop_lib::platform::gtk {

namespace {

namespace toasts = linux_ports::notify;

// The toasts on screen, each held until the service says it closed, so that its click can still be heard.
class LibnotifyPresenter final : public toasts::ToastPresenter,
                                 public std::enable_shared_from_this<LibnotifyPresenter> {
 public:
  ~LibnotifyPresenter() override {
    std::lock_guard lock(mutex_);
    for (NotifyNotification* held : live_) g_object_unref(held);
  }

  bool show(std::string_view app_id, const toasts::Toast& toast, toasts::ToastHandler outcome) override {
    NotifyNotification* n = notify_notification_new(toast.title.c_str(), toast.body.c_str(), nullptr);
    const std::string id(app_id);
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(id.c_str()));
    // The notification owns this record, so both callbacks can use it for as long as the
    // notification exists. The weak pointer keeps a toast from prolonging the presenter's life.
    auto* held = new Held{std::move(outcome), weak_from_this()};
    g_object_set_data_full(G_OBJECT(n), "vq-toast", held, [](gpointer data) { delete static_cast<Held*>(data); });
    // "default" is the action a click on the toast itself invokes.
    notify_notification_add_action(n, "default", "Open", on_action, held, nullptr);
    g_signal_connect(n, "closed", G_CALLBACK(on_closed), held);
    {
      std::lock_guard lock(mutex_);
      live_.insert(n);
    }
    GError* error = nullptr;
    if (notify_notification_show(n, &error)) return true;
    if (error) g_error_free(error);
    // Drops the reference that live_ stood for; the handler is not called here, and the caller
    // learns of the failure from the result.
    release(n);
    return false;
  }

 private:
  struct Held {
    toasts::ToastHandler outcome;
    std::weak_ptr<LibnotifyPresenter> presenter;
  };

  static void on_action(NotifyNotification*, char*, gpointer data) { static_cast<Held*>(data)->outcome(0); }

  static void on_closed(NotifyNotification* n, gpointer data) {
    auto* held = static_cast<Held*>(data);
    held->outcome(1);
    // Let go of it once its signal is over.
    if (const auto presenter = held->presenter.lock()) {
      g_idle_add(
          [](gpointer p) -> gboolean {
            auto* pair = static_cast<std::pair<std::weak_ptr<LibnotifyPresenter>, NotifyNotification*>*>(p);
            // If the presenter has gone meanwhile, its destructor has already dropped the
            // reference, so nothing is left to do.
            if (const auto alive = pair->first.lock()) alive->release(pair->second);
            delete pair;
            return G_SOURCE_REMOVE;
          },
          new std::pair<std::weak_ptr<LibnotifyPresenter>, NotifyNotification*>(presenter, n));
    }
  }

  void release(NotifyNotification* n) {
    {
      std::lock_guard lock(mutex_);
      // Erasing decides who unrefs: a second release of the same toast finds nothing and returns,
      // so the reference is dropped once.
      if (live_.erase(n) == 0) return;
    }
    g_object_unref(n);
  }

  std::mutex mutex_;
  std::set<NotifyNotification*> live_;
};

}  // namespace

std::shared_ptr<linux_ports::notify::ToastPresenter> libnotify_presenter(std::string_view app_id) {
  const std::string name(app_id);
  // When libnotify is already initialised, the app id given here is not applied.
  if (!notify_is_initted() && !notify_init(name.c_str())) return nullptr;
  // It has to be owned by a shared_ptr: otherwise weak_from_this would be empty and closed toasts
  // would stay held until destruction.
  return std::make_shared<LibnotifyPresenter>();
}

}  // namespace velquarin_desktop_lib::platform::gtk

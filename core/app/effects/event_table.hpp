#pragma once

// The worker event table: the supervisor's hooks filled with the effects. Each handler holds the effects only
// weakly, so an event that arrives after the core is dropped does nothing and logs nothing.

#include <memory>
#include <string_view>
#include <utility>

#include "core/app/effects/effects.hpp"
#include "core/worker/worker_status.hpp"

namespace desktop_core::app::effects {

// One handler per event: shared by the hook that calls it; may be called any number of times.
template <class... Args>
class EffectHandler {
 public:
  using Body = void (*)(const std::shared_ptr<Effects>&, Args...);

  EffectHandler(std::weak_ptr<Effects> effects, std::string_view name, Body body)
      : effects_(std::move(effects)), name_(name), body_(body) {}

  // Upgrades the weak reference; with the effects gone it does nothing. Otherwise runs the body under the effect
  // guard (WARN "an app effect panicked" with what = the event's name).
  void call(Args... args) const {
    const std::shared_ptr<Effects> effects = effects_.lock();
    if (!effects) return;
    rt::run_guarded(effect_note(name_), [&] { body_(effects, args...); });
  }

  // Calls once, then releases the handler.
  static void call_once(std::shared_ptr<const EffectHandler>&& handler, Args... args) {
    const std::shared_ptr<const EffectHandler> held = std::move(handler);
    if (held) held->call(args...);
  }

  std::string_view name() const { return name_; }

 private:
  std::weak_ptr<Effects> effects_;
  std::string_view name_;  // a static text
  Body body_;
};

// The hooks with error, setup_progress, status and presence set; sessions_ended and transport stay empty (the
// assembly sets transport from the bridge set). Takes one weak reference per handler and no strong one.
worker::supervisor::WorkerHooks worker_hooks(const std::shared_ptr<Effects>& effects);

}  // namespace desktop_core::app::effects

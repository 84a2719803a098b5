#pragma once

// The download's progress callable and the installer hand-out of the updater machine. Written over the machine's
// shape so the machine can keep its state private: a `Machine` offers
//   std::mutex& state_mutex();                 guards the machine state
//   std::uint8_t* downloading_percent();       the downloading state's percent, null in any other state
//   void publish_status();                     derives and publishes the status (takes its own locks)
//   std::shared_ptr<Installer> installer_backend() const;

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace desktop_core::updater::machine {

// Stores the percent when the machine is downloading, then publishes the status in every case, after the state
// lock is released.
template <class Machine>
void download_progress(Machine& machine, std::uint8_t percent) {
  {
    std::lock_guard lock(machine.state_mutex());
    if (std::uint8_t* stored = machine.downloading_percent()) *stored = percent;
  }
  machine.publish_status();
}

// One per download; holds the machine.
template <class Machine>
class DownloadProgress {
 public:
  explicit DownloadProgress(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}
  void operator()(std::uint8_t percent) const { download_progress(*machine_, percent); }
  // The one-shot form: the same, then the reference to the machine is released.
  void call_once(std::uint8_t percent) && {
    const std::shared_ptr<Machine> machine = std::move(machine_);
    download_progress(*machine, percent);
  }

 private:
  std::shared_ptr<Machine> machine_;
};

// A new shared reference to the machine's installer backend.
template <class Machine>
auto installer(const Machine& machine) {
  return machine.installer_backend();
}

}  // namespace desktop_core::updater::machine

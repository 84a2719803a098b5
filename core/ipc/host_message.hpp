#pragma once

// The messages that the host's supervisor sends to a worker outside the bridges' replies. host-hello has a writer
// of its own (core/ipc/handshake.hpp).

#include <cstdint>

#include "core/json/value.hpp"

namespace desktop_core::worker::supervisor {

struct HostMessage {
  enum class Kind : std::uint8_t {
    shutdown,  // {"type":"shutdown"}: the worker ends within 3 s
  };
  Kind kind = Kind::shutdown;

  static HostMessage shutdown() { return HostMessage{Kind::shutdown}; }

  // The message as its JSON object with "type", members in byte order of their names.
  json::Value to_json() const;
};

}  // namespace desktop_core::worker::supervisor

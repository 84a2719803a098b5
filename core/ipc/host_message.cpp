/*
 * Builds the JSON object for a supervisor message, with one case of the switch per kind.
 */
#include "core/ipc/host_message.hpp"

namespace desktop_core::worker::supervisor {

json::Value HostMessage::to_json() const {
  json::Object object;
  switch (kind) {
    case Kind::shutdown: object.push_back("type", "shutdown"); break;
  }
  return json::Value(std::move(object));
}

}  // namespace desktop_core::worker::supervisor

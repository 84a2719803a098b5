#pragma once

// The failure of one cloud request as the bridges report it.

#include <cstdint>
#include <string>

namespace desktop_core::bridge {

struct RequestFailure {
  enum class Case : std::uint8_t { status, bad_response, timeout, network };
  Case error = Case::network;
  std::uint16_t status = 0;  // the HTTP status, for Case::status

  // The status code alone in decimal ("503"), or "bad_response", "timeout", "network".
  std::string display() const {
    switch (error) {
      case Case::status: return std::to_string(status);
      case Case::bad_response: return "bad_response";
      case Case::timeout: return "timeout";
      case Case::network: return "network";
    }
    return "network";
  }

  friend bool operator==(const RequestFailure&, const RequestFailure&) = default;
};

}  // namespace desktop_core::bridge

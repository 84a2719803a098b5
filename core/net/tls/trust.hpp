#pragma once

// What the program's TLS clients trust. Beast-free, so that the endpoints object can carry it.

#include <optional>
#include <string>

namespace desktop_core::net::tls {

// The system's certificate store, always; beside it one extra certificate authority, which only tests hand in
// (the program itself builds its trust with none).
struct Trust {
  std::optional<std::string> extra_ca_pem;  // one or more PEM certificates

  friend bool operator==(const Trust&, const Trust&) = default;
};

}  // namespace desktop_core::net::tls

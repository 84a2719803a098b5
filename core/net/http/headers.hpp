#pragma once

// Header maps of cloud requests and answers. Values are bytes in wiping buffers, since request headers carry the
// application secrets and grants.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/secret.hpp"

namespace desktop_core::net::http {

// A byte buffer that zeroes its whole allocation before it is released.
using WipingBytes = util::secret::SecretBytes;

struct Header {
  std::string name;  // lower case
  WipingBytes value;
};

// Headers in the order they were added, repeats kept. Names are stored lower-cased and looked up without regard
// to ASCII case; values are kept as the bytes they are.
class HeaderMap {
 public:
  void add(std::string_view name, std::string_view value);
  void add(std::string_view name, WipingBytes value);

  // Every value of `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // The first value of `name`; none without one.
  std::optional<std::string_view> first(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }

  const std::vector<Header>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Header> entries_;
};

// ASCII lower case of `text`.
std::string lower_ascii(std::string_view text);

// True when `text` is an HTTP token, as a method or a header name must be: one or more ASCII letters, digits
// and "!#$%&'*+-.^_`|~".
bool is_token(std::string_view text);

// True when the answer is content-encoded: some "content-encoding" value holds, between its commas and trimmed
// of spaces, tabs, line feeds, form feeds and carriage returns, a non-empty part other than "identity" (in any
// ASCII case).
bool has_unsupported_encoding(const HeaderMap& headers);

}  // namespace desktop_core::net::http

#pragma once

// The one error of every frame and message reader: which member failed, and in which message. Readers gather the
// path from the failing member outwards; join_path turns that list into a FieldPath. It lives with the JSON layer
// so that the worker link's readers and the bridge request parser, above it, share it.

#include <string>

namespace desktop_core::json {

struct FieldPath {
  // The member names and element indices (counted from 0) that lead to the bad member, outermost first, joined
  // with "." ("checks.2.id"); empty when the message itself is not an object. Never the bad value itself.
  std::string path;
  // The message kind whose member failed ("worker-hello"), or "child-bridge" when a bridge request's type failed.
  std::string kind;

  // "invalid IPC message <kind> at field `<path>`".
  std::string display() const { return "invalid IPC message " + kind + " at field `" + path + "`"; }

  friend bool operator==(const FieldPath&, const FieldPath&) = default;
};

}  // namespace desktop_core::json

/*
 * Gives the failures of the fetch layer their short texts and folds the HTTP port's failures into
 * the same error type. A FetchError keeps a kind and one reason byte; code() looks at the kind
 * first and, for a refused or signature error, turns the byte back into its enum and appends that
 * reason's name.
 */
#include "core/updater/fetch/error.hpp"

namespace desktop_core::updater::fetch {

std::string_view display(ManifestRefusal refusal) {
  switch (refusal) {
    case ManifestRefusal::not_json: return "not_json";
    case ManifestRefusal::shape: return "shape";
    case ManifestRefusal::version: return "version";
    case ManifestRefusal::platforms: return "platforms";
    case ManifestRefusal::url: return "url";
    case ManifestRefusal::file_name: return "file_name";
    case ManifestRefusal::signature: return "signature";
    case ManifestRefusal::min_os_missing: return "min_os_missing";
    case ManifestRefusal::min_os_invalid: return "min_os_invalid";
    case ManifestRefusal::too_large: return "too_large";
  }
  // The switch has no default, so a compiler can warn about an unlisted reason; a value outside 0
  // to 9 ends up here.
  return "not_json";
}

FetchError FetchError::from_http(net::http::HttpFailure failure) {
  using net::http::HttpFailure;
  switch (failure) {
    case HttpFailure::timeout: return of(FetchErrorKind::timeout);
    case HttpFailure::cancelled: return of(FetchErrorKind::cancelled);
    case HttpFailure::network: return of(FetchErrorKind::network);
    case HttpFailure::redirect: return of(FetchErrorKind::redirect);
    case HttpFailure::too_large: return of(FetchErrorKind::too_large);
  }
  return of(FetchErrorKind::network);
}

std::string FetchError::code() const {
  switch (kind_) {
    case FetchErrorKind::network: return "network";
    case FetchErrorKind::timeout: return "timeout";
    case FetchErrorKind::cancelled: return "cancelled";
    case FetchErrorKind::redirect: return "redirect";
    case FetchErrorKind::status: return "status";
    case FetchErrorKind::too_large: return "too_large";
    // The kind decides which enum the shared byte belongs to: byte 1 reads as "refused:shape"
    // here, while a signature error has to go through fault().
    case FetchErrorKind::refused: return "refused:" + std::string(display(refusal()));
    case FetchErrorKind::signature: return "signature:" + std::string(display(fault()));
    case FetchErrorKind::io: return "io";
  }
  return "network";
}

}  // namespace desktop_core::updater::fetch

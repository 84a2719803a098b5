// The worker's environment: what is captured from this process's environment and the ordered list the worker gets.

#include <unistd.h>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "core/worker/process.hpp"

extern char** environ;

namespace desktop_core::worker::process {

namespace {

// Maps only a to z, so the result does not depend on the process locale and bytes of 0x80 or more
// pass through unchanged.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// Strict decoder: each lead byte fixes the length, and the decoded code point is then checked for
// overlong forms, surrogates and the 0x10FFFF limit. For example C0 AF decodes to 0x2F, below
// 0x80, and is refused; ED A0 80 decodes to 0xD800 and is refused. Empty text is valid.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string secret_text(const util::secret::SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

CapturedEnv capture_env_from(std::span<const std::string_view> entries) {
  CapturedEnv captured;
  for (std::string_view entry : entries) {
    // Splits at the first '=', so "PATH=a=b" gives the name PATH and the value "a=b". An entry
    // that starts with '=' has an empty name, which matches no slot.
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (!valid_utf8(name)) continue;
    for (std::size_t slot = 0; slot < CapturedEnv::kSlots; ++slot) {
      if (!equal_ascii_case(name, CapturedEnv::kMatched[slot])) continue;
      const auto s = static_cast<CapturedEnv::Slot>(slot);
      // The test is for presence, not content: after "Temp=" a later "TEMP=/x" is ignored, the
      // slot stays empty, and worker_env then leaves the variable out.
      if (!captured.get(s)) captured.set(s, std::string(entry.substr(eq + 1)));
      break;
    }
  }
  return captured;
}

// The views borrow the environment's own storage until capture_env_from has copied the values, so
// nothing may change the environment during the call.
CapturedEnv capture_env() {
  std::vector<std::string_view> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return capture_env_from(entries);
}

bool compiled_release_build() { return !build_settings::kDevBuild; }

// The pointer is into the pair list, so a later push can invalidate it. The auth token is kept
// outside the pairs and is not found here.
const std::string* WorkerEnv::find(std::string_view name) const {
  for (const auto& pair : pairs_) {
    if (pair.name == name) return &pair.value;
  }
  return nullptr;
}

// Builds the pairs without the token; only worker_env_for_run adds that.
WorkerEnv worker_env(const WorkerEnvConfig& config, const std::optional<std::string>& device_id,
                     bool analytics_enabled, const std::filesystem::path& buffer_path) {
  WorkerEnv env;
  env.push("WS_PORT", fmt::format("{}", kWorkerPort));
  env.push("WS_HOST", "127.0.0.1");
  env.push("NODE_ENV", "production");
  env.push("ANALYTICS_ENDPOINT", config.analytics_endpoint);
  env.push("ANALYTICS_ENABLED", analytics_enabled ? "true" : "false");
  env.push("ANALYTICS_APP_SECRET", secret_text(config.analytics_app_secret));
  if (device_id) env.push("ANALYTICS_DEVICE_ID", *device_id);
  env.push("ANALYTICS_BUFFER_PATH", buffer_path.string());
  env.push("APP_VERSION", config.app_version);
  env.push("VELQUARIN_HOST_IPC", "stdio");
  // The release form writes fixed values and does not consult the captured extension ids; the
  // other form passes them on when they are present and not empty.
  if (config.release_build) {
    env.push("VELQUARIN_DEV_EXTENSION_IDS", ",");
    env.push("VELQUARIN_DEV_ALLOW_ANY_EXTENSION_ORIGIN", "0");
  } else {
    env.push("VELQUARIN_DEV_ALLOW_ANY_EXTENSION_ORIGIN", "1");
    const auto& ids = config.captured_env.get(CapturedEnv::dev_extension_ids);
    if (ids && !ids->empty()) env.push("VELQUARIN_DEV_EXTENSION_IDS", *ids);
  }
  // Stops one short of kSlots because the last slot, dev_extension_ids, is decided by the branch
  // above; including it would let the host's value into a release environment. Empty values are
  // treated as absent.
  for (std::size_t slot = 0; slot < CapturedEnv::kSlots - 1; ++slot) {
    const auto& value = config.captured_env.get(static_cast<CapturedEnv::Slot>(slot));
    if (value && !value->empty()) env.push(CapturedEnv::kGiven[slot], *value);
  }
  return env;
}

WorkerEnv worker_env_for_run(const WorkerEnvConfig& config) {
  WorkerEnv env = worker_env(config, config.analytics_device_id, true, config.run_buffer_path);
  env.set_token(config.ws_auth_token);
  return env;
}

WorkerEnv worker_env_for_probe(const WorkerEnvConfig& config) {
  return worker_env(config, std::nullopt, false, config.probe_buffer_path);
}

}  // namespace desktop_core::worker::process

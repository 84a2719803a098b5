// A stand-in of the older build's uninstaller. It writes what it was started with under $TEMP:
//   uninstaller-args.txt   its arguments after the program, one a line
//   uninstaller-cwd.txt    its working directory
//   uninstaller-state.json a copy of the file $VQ_UNINSTALLER_STATE names (the clean-up state at its start)
// With VQ_UNINSTALLER_REMOVE=1 it then deletes Velquarin.exe and its version stand-in from the directory its
// "_?=" argument names, and every section of the registry stand-in $VQ_UNINSTALLER_REGISTRY whose name holds
// $VQ_UNINSTALLER_KEY, as the old uninstaller removes the old build. It exits with $VQ_UNINSTALLER_EXIT (0 unless
// set).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stand-in without the sections whose name holds `key`.
std::string without_sections(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string out;
  std::string line;
  bool dropping = false;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) dropping = line.find(key) != std::string::npos;
    if (!dropping) out += line + "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path temp = env("TEMP");
  std::string dir;
  {
    std::ofstream args(temp / "uninstaller-args.txt", std::ios::binary);
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      args << arg << "\n";
      if (arg.starts_with("_?=")) dir = std::string(arg.substr(3));
    }
  }
  std::error_code ignored;
  std::ofstream(temp / "uninstaller-cwd.txt", std::ios::binary) << fs::current_path(ignored).string();
  if (const std::string state = env("VQ_UNINSTALLER_STATE"); !state.empty()) {
    std::ofstream(temp / "uninstaller-state.json", std::ios::binary) << read_all(state);
  }
  if (env("VQ_UNINSTALLER_REMOVE") == "1" && !dir.empty()) {
    fs::remove(fs::path(dir) / "Velquarin.exe", ignored);
    fs::remove(fs::path(dir) / "Velquarin.exe.version", ignored);
    const fs::path registry = env("VQ_UNINSTALLER_REGISTRY");
    const std::string key = env("VQ_UNINSTALLER_KEY");
    if (!registry.empty() && !key.empty()) {
      const std::string kept = without_sections(read_all(registry), key);
      std::ofstream(registry, std::ios::binary | std::ios::trunc) << kept;
    }
  }
  const std::string code = env("VQ_UNINSTALLER_EXIT");
  return code.empty() ? 0 : std::atoi(code.c_str());
}

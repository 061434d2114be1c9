// Auth files through the auth directory loader, with every per-file and
// cross-file check. The input is up to three files, split at "\n#file\n",
// written to a private folder before each load.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "auth/load.h"

namespace {

namespace fs = std::filesystem;

// A private folder, removed at exit; in memory where the system has a
// tmpfs there, since a disk folder makes each run about thirty times slower.
class AuthDir {
 public:
  AuthDir() {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec)
                        ? fs::path("/dev/shm")
                        : fs::temp_directory_path();
    path_ = (base / "korvane-fuzz-auth-XXXXXX").string();
    if (::mkdtemp(path_.data()) == nullptr) std::abort();
  }
  ~AuthDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kSeparator = "\n#file\n";
  static const char* const kNames[] = {"a.yaml", "b.yml", "c.yaml"};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  static const AuthDir auth_dir;
  const std::string& dir = auth_dir.path();
  bool more = true;
  for (const char* name : kNames) {
    const std::string path = dir + "/" + name;
    if (!more) {
      ::unlink(path.c_str());
      continue;
    }
    size_t cut = rest.find(kSeparator);
    write_file(path, rest.substr(0, cut));
    more = cut != std::string_view::npos;
    if (more) rest.remove_prefix(cut + kSeparator.size());
  }
  auto load = korvane::auth_internal::read_auth_dir(dir);
  if (load.errors.empty() == (load.snapshot == nullptr)) std::abort();
  return 0;
}

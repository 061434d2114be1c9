/*
 * Makes a unique folder from a TMPDIR-based pattern and removes it whole on destruction; the other
 * members build paths under it and write files and folders there.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace korvane::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/korvane-test-XXXXXX";
  // mkdtemp replaces the six X in place and creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner full rights on the top folder first so remove_all can enter it; errors are
  // ignored so the destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

std::string TempDir::write(const std::string& name,
                           const std::string& content) const {
  const std::string full = file(name);
  std::error_code ec;
  fs::create_directories(fs::path(full).parent_path(), ec);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + full);
  return full;
}

std::string TempDir::mkdir(const std::string& name) const {
  const std::string full = file(name);
  fs::create_directories(full);
  return full;
}

void TempDir::remove(const std::string& name) const {
  std::error_code ec;
  fs::remove(file(name), ec);
}

}  // namespace korvane::testing

// Test support: a temporary folder removed with everything in it.
//
// Linked into every test program. Not thread-safe per instance.

#ifndef KORVANE_TESTING_TEMP_DIR_H_
#define KORVANE_TESTING_TEMP_DIR_H_

#include <string>

namespace korvane::testing {

// A fresh folder under $TMPDIR (or /tmp), removed on destruction even when
// a test took its permissions away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;
  // Writes `content` to file(name), making missing folders; answers the
  // path. Throws std::runtime_error when it cannot.
  std::string write(const std::string& name, const std::string& content) const;
  // Makes the folder file(name) with its parents; answers the path.
  std::string mkdir(const std::string& name) const;
  // Removes file(name) (a file or an empty folder); missing is fine.
  void remove(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace korvane::testing

#endif  // KORVANE_TESTING_TEMP_DIR_H_

// The deflate ZIP archive of a folder output, as Base64 text, made so that
// the archive is never held whole beside its text: libzip writes it into
// pieces mapped apart from the heap, and each piece goes back to the
// system as soon as its text is made.
//
// Thread-safe: no shared state.

#ifndef KORVANE_EXECUTOR_ZIP_ARCHIVE_H_
#define KORVANE_EXECUTOR_ZIP_ARCHIVE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace korvane {

struct ZipEntry {
  std::string name;  // its bytes as they are
  std::string data;
};

// The Base64 text of a deflate archive of `entries`, in their order; they
// are given up once the archive is written. `check(size)` sees the
// archive's size before the text is made (and may throw). Throws
// std::runtime_error when libzip fails, std::bad_alloc when no piece can
// be mapped.
std::string zip_base64(std::vector<ZipEntry>&& entries,
                       const std::function<void(size_t)>& check);

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_ZIP_ARCHIVE_H_

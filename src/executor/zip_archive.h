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

#include "core/result.h"
#include "executor/answer_memory.h"

namespace korvane {

struct ZipEntry {
  std::string name;  // its bytes as they are
  std::string data;
};

// The Base64 text of a deflate archive of `entries`, in their order; they
// are given up once the archive is written. `check(size)` sees the
// archive's size before the text is made (and may throw, which ends the
// call). Fails, saying why, when libzip cannot make the archive; throws
// std::bad_alloc when no piece can be mapped. With `memory` (the run's share,
// which has counted the entries' data): the pieces and the text are taken from
// it while they are held, the entries' data given back once it is in the
// archive, so that the share holds the text on return; AnswerMemory::NoRoom
// when it gets no room.
Result<std::string> zip_base64(std::vector<ZipEntry>&& entries,
                               const std::function<void(size_t)>& check,
                               AnswerMemory::Lease* memory = nullptr);

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_ZIP_ARCHIVE_H_

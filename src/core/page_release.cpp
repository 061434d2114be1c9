/*
 * Rounds the range inward to page bounds and drops those pages with madvise.
 */
#include "core/page_release.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace korvane {

const char* give_back_pages(const char* begin, const char* end) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, begin 4196 and end 16391 give first 8192 and last 16384: two pages go
  // back and the answer points at 16384.
  const uintptr_t first =
      (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  const uintptr_t last = reinterpret_cast<uintptr_t>(end) / page * page;
  if (last <= first) return begin;
  // Private anonymous pages: the range reads as zero afterwards.
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) !=
      0) {
    return begin;
  }
  return begin + (last - reinterpret_cast<uintptr_t>(begin));
}

}  // namespace korvane

// Memory of a large text read once, front to back, that goes back to the
// system as it is read: the text need not be held whole beside what is
// made of it.
//
// Thread-safe: works on the caller's memory only.

#ifndef KORVANE_CORE_PAGE_RELEASE_H_
#define KORVANE_CORE_PAGE_RELEASE_H_

namespace korvane {

// Gives the memory pages that lie wholly inside [begin, end) back to the
// system: for a large text read once, front to back, whose bytes already
// read will never be read again (they read as zero afterwards; the block
// stays allocated and is freed as usual). Answers where the next call may
// begin: the end of the last page given back, else `begin`.
const char* give_back_pages(const char* begin, const char* end);

}  // namespace korvane

#endif  // KORVANE_CORE_PAGE_RELEASE_H_

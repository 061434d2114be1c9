// Gives back the stack pages a waiting thread does not use. Each
// connection has a thread of its own, and a thread that once ran deep
// (a TLS handshake, an alias run) keeps those pages while it waits for a
// slow or idle client; thousands of such waits add up.

#ifndef KORVANE_API_THREAD_STACK_H_
#define KORVANE_API_THREAD_STACK_H_

#include <cstddef>

namespace korvane::http {

// Discards the pages of the calling thread's stack that lie wholly below
// the caller's frame, less a margin for the calls this one makes; they
// come back as zero pages when the stack grows again. Nothing below the
// stack pointer is live, so this is safe anywhere. Does nothing on a
// thread whose stack bounds are unknown. Never throws.
void release_unused_stack() noexcept;

// Bytes of the calling thread's stack, below the caller, that are
// resident; for tests. 0 when unknown.
std::size_t resident_stack_below() noexcept;

}  // namespace korvane::http

#endif  // KORVANE_API_THREAD_STACK_H_

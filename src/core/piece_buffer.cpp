/*
 * Fills a 64 KiB string head, then 1 MiB anonymous mappings. join copies the head and each mapping
 * into one string, unmapping each piece as it is copied, and leaves the buffer empty.
 */
#include "core/piece_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace korvane {
namespace {

// Most outputs fit the head; a piece costs one mapping per MiB and
// joining holds at most one piece twice.
constexpr size_t kHead = size_t{64} << 10;
constexpr size_t kPiece = size_t{1} << 20;

}  // namespace

PieceBuffer::~PieceBuffer() {
  for (Piece& piece : pieces_) ::munmap(piece.data, kPiece);
}

void PieceBuffer::append(const char* data, size_t n) {
  size_ += n;
  // The head takes bytes only while no piece exists, so bytes stay in append order.
  const size_t to_head =
      pieces_.empty() ? std::min(n, kHead - head_.size()) : 0;
  head_.append(data, to_head);
  data += to_head;
  n -= to_head;
  while (n > 0) {
    if (pieces_.empty() || pieces_.back().used == kPiece) {
      void* map = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map == MAP_FAILED) throw std::bad_alloc();
      pieces_.push_back({static_cast<char*>(map), 0});
    }
    Piece& piece = pieces_.back();
    const size_t part = std::min(n, kPiece - piece.used);
    std::memcpy(piece.data + piece.used, data, part);
    piece.used += part;
    data += part;
    n -= part;
  }
}

std::string PieceBuffer::join() {
  const size_t size = size_;
  size_ = 0;
  if (pieces_.empty()) {
    // head_ is cleared after the move because a moved-from string's contents are unspecified.
    std::string out = std::move(head_);
    head_.clear();
    return out;
  }
  std::string out;
  out.reserve(size);
  out += head_;
  // Swapping with an empty string frees the head's capacity, which clear() would keep.
  std::string().swap(head_);
  for (Piece& piece : pieces_) {
    out.append(piece.data, piece.used);
    ::munmap(piece.data, kPiece);
  }
  pieces_.clear();
  return out;
}

}  // namespace korvane

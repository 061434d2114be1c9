// Bytes that arrive piece by piece (a child's pipe, a log from the
// engine) and are wanted as one string at the end: the first bytes in a
// string, the rest in pieces mapped apart from the heap, so that each goes
// back to the system as soon as it is joined (heap pages of many runs at
// once would stay), and the buffer never grows by copying itself.
//
// Not thread-safe: one owner.

#ifndef KORVANE_CORE_PIECE_BUFFER_H_
#define KORVANE_CORE_PIECE_BUFFER_H_

#include <cstddef>
#include <string>
#include <vector>

namespace korvane {

class PieceBuffer {
 public:
  PieceBuffer() = default;
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  ~PieceBuffer();

  // Throws std::bad_alloc when no piece can be mapped.
  void append(const char* data, size_t n);
  size_t size() const { return size_; }
  // The bytes joined, each piece given up as soon as it is copied; the
  // buffer is empty afterwards. While joining it holds at most the bytes
  // and one piece.
  std::string join();

 private:
  struct Piece {
    char* data = nullptr;
    size_t used = 0;
  };
  std::string head_;
  std::vector<Piece> pieces_;
  size_t size_ = 0;
};

}  // namespace korvane

#endif  // KORVANE_CORE_PIECE_BUFFER_H_

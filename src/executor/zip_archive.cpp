#include "executor/zip_archive.h"

#include <sys/mman.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "core/util.h"
#include "core/value.h"

namespace korvane {
namespace {

// A multiple of three bytes, so that the pieces' texts join up, and of
// the page size.
constexpr size_t kPiece = size_t{3} << 18;

// What libzip writes: the archive in mapped pieces, written anywhere
// below its end (libzip goes back to finish each entry's header).
class Pieces {
 public:
  // `memory`, when not null, counts each piece while it is mapped, and
  // the text as it is made.
  explicit Pieces(AnswerMemory::Lease* memory) : memory_(memory) {}
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;
  ~Pieces() { clear(); }

  size_t size() const { return size_; }
  size_t offset() const { return offset_; }
  void seek(size_t offset) { offset_ = offset; }

  void write(const char* data, size_t n) {
    while (n > 0) {
      const size_t index = offset_ / kPiece;
      while (pieces_.size() <= index) {
        if (memory_ != nullptr) memory_->take_or_refuse(kPiece);
        void* map = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
          if (memory_ != nullptr) memory_->give_back(kPiece);
          throw std::bad_alloc();
        }
        pieces_.push_back(static_cast<char*>(map));
      }
      const size_t within = offset_ % kPiece;
      const size_t part = std::min(n, kPiece - within);
      std::memcpy(pieces_[index] + within, data, part);
      offset_ += part;
      data += part;
      n -= part;
      size_ = std::max(size_, offset_);
    }
  }

  // The Base64 text of what was written; each piece goes once its text is
  // made.
  std::string take_base64() {
    std::string text;
    text.reserve((size_ + 2) / 3 * 4);
    for (size_t i = 0; i < pieces_.size(); ++i) {
      const size_t used = std::min(kPiece, size_ - i * kPiece);
      const size_t made = (used + 2) / 3 * 4;
      // The piece's text, held twice while it is appended.
      if (memory_ != nullptr) memory_->take_or_refuse(2 * made);
      text += base64_encode(std::string_view(pieces_[i], used));
      unmap(i);
      if (memory_ != nullptr) memory_->give_back(made);
    }
    clear();
    return text;
  }

  void clear() {
    for (size_t i = 0; i < pieces_.size(); ++i) unmap(i);
    pieces_.clear();
    size_ = offset_ = 0;
  }

 private:
  void unmap(size_t i) {
    if (pieces_[i] == nullptr) return;
    ::munmap(pieces_[i], kPiece);
    pieces_[i] = nullptr;
    if (memory_ != nullptr) memory_->give_back(kPiece);
  }

  AnswerMemory::Lease* memory_;
  std::vector<char*> pieces_;
  size_t size_ = 0;
  size_t offset_ = 0;
};

// The archive's libzip source: an empty archive to start from, then what
// libzip writes into the pieces. Never throws into libzip: what it would
// throw is kept and thrown once libzip has returned.
struct Target {
  explicit Target(AnswerMemory::Lease* memory) : pieces(memory) {}
  Pieces pieces;
  zip_error_t error;
  bool written = false;
  std::exception_ptr thrown;
};

zip_int64_t stat_of(const Target& t, void* data, zip_uint64_t len) {
  if (len < sizeof(zip_stat_t)) return -1;
  auto* st = static_cast<zip_stat_t*>(data);
  zip_stat_init(st);
  st->size = t.written ? t.pieces.size() : 0;
  st->comp_size = st->size;
  st->comp_method = ZIP_CM_STORE;
  st->encryption_method = ZIP_EM_NONE;
  st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
              ZIP_STAT_ENCRYPTION_METHOD;
  return sizeof(zip_stat_t);
}

zip_int64_t on_command(void* user, void* data, zip_uint64_t len,
                       zip_source_cmd_t command) {
  Target& t = *static_cast<Target*>(user);
  try {
    switch (command) {
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
      case ZIP_SOURCE_SEEK:
      case ZIP_SOURCE_TELL:
      case ZIP_SOURCE_COMMIT_WRITE:
        if (command == ZIP_SOURCE_COMMIT_WRITE) t.written = true;
        return 0;
      case ZIP_SOURCE_READ:
        return 0;  // the archive started from is empty
      case ZIP_SOURCE_STAT:
        return stat_of(t, data, len);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&t.error, data, len);
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        t.pieces.clear();
        t.written = false;
        return 0;
      case ZIP_SOURCE_WRITE:
        t.pieces.write(static_cast<const char*>(data), len);
        return static_cast<zip_int64_t>(len);
      case ZIP_SOURCE_SEEK_WRITE: {
        const zip_int64_t to = zip_source_seek_compute_offset(
            t.pieces.offset(), t.pieces.size(), data, len, &t.error);
        if (to < 0) return -1;
        t.pieces.seek(static_cast<size_t>(to));
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(t.pieces.offset());
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
            ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_COMMIT_WRITE,
            ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_SEEK_WRITE,
            ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&t.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  } catch (const std::bad_alloc&) {
    zip_error_set(&t.error, ZIP_ER_MEMORY, 0);
    return -1;
  } catch (...) {
    t.thrown = std::current_exception();
    zip_error_set(&t.error, ZIP_ER_INTERNAL, 0);
    return -1;
  }
}

// Adds one file. Its name keeps its bytes: marked UTF-8 where libzip
// takes it as such, else stored as it is.
zip_int64_t add_entry(zip_t* archive, const ZipEntry& e) {
  zip_source_t* src =
      zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
  if (src == nullptr) return -1;
  zip_int64_t index =
      zip_file_add(archive, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    index = zip_file_add(archive, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
  }
  if (index < 0) zip_source_free(src);
  return index;
}

// Writes the archive of `entries` into `target`, or says why it could
// not. The archive (and with it the source) is gone on return.
Result<void> write_archive(const std::vector<ZipEntry>& entries,
                           Target& target) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_function_create(on_command, &target, &error);
  if (source == nullptr) return Error{"cannot create archive"};
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return Error{"cannot create archive"};
  }
  for (const ZipEntry& e : entries) {
    const zip_int64_t index = add_entry(archive, e);
    if (index < 0) {
      Error why{"cannot add " + quoted_bytes(e.name) +
                " to the archive: " + zip_strerror(archive)};
      zip_discard(archive);
      return why;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(archive) != 0) {
    Error why{std::string("cannot write the archive: ") +
              zip_strerror(archive)};
    zip_discard(archive);
    return why;
  }
  return {};
}

}  // namespace

Result<std::string> zip_base64(std::vector<ZipEntry>&& entries,
                               const std::function<void(size_t)>& check,
                               AnswerMemory::Lease* memory) {
  Target target(memory);
  zip_error_init(&target.error);
  const Result<void> written = write_archive(entries, target);
  zip_error_fini(&target.error);
  if (target.thrown) std::rethrow_exception(target.thrown);
  if (!written) return written.error();
  size_t data = 0;
  for (const ZipEntry& e : entries) data += e.data.size();
  entries = {};  // in the archive now
  if (memory != nullptr) memory->give_back(data);
  check(target.pieces.size());
  return target.pieces.take_base64();
}

}  // namespace korvane

#include "core/util.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/trusted_dir.h"

namespace korvane {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of each Base64 character of either alphabet; -1 elsewhere.
constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> table{};
  for (auto& t : table) t = -1;
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  table['-'] = 62;
  table['_'] = 63;
  return table;
}
constexpr std::array<int8_t, 256> kDecode = make_decode_table();

// Kernel random bytes fetched for many ids at once: libuuid's own generator
// reseeds a libc PRNG from the pid, uid and clock on every id, several
// system calls a request.
bool random_bytes(unsigned char* out, size_t n) {
  struct Pool {
    unsigned char bytes[512];
    size_t used = sizeof bytes;
  };
  thread_local Pool pool;
  if (pool.used + n > sizeof pool.bytes) {
    if (getrandom(pool.bytes, sizeof pool.bytes, 0) !=
        static_cast<ssize_t>(sizeof pool.bytes)) {
      return false;
    }
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes + pool.used, n);
  // Handed-out bytes are wiped so that they exist once only.
  std::memset(pool.bytes + pool.used, 0, n);
  pool.used += n;
  return true;
}

}  // namespace

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(err, buf, sizeof(buf));
}

std::string new_uuid() {
  uuid_t id;
  if (random_bytes(id, sizeof id)) {
    id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4
    id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // RFC variant
  } else {
    uuid_generate_random(id);
  }
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Padding, when present, must complete the last group of four.
  if (!text.empty() && text.back() == '=') {
    if (text.size() % 4 != 0) return std::nullopt;
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

namespace {

// Reads the open file `fd` to its end and closes it.
Result<std::string> read_to_end(int fd) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return Error{errno_text(err)};
    }
  }
  ::close(fd);
  return out;
}

// Why a file of `mode` is no regular file; nullopt when it is one.
std::optional<std::string> irregular(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return errno_text(EISDIR);
  return "not a regular file";
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{errno_text(errno)};
  return read_to_end(fd);
}

Result<std::string> read_regular_file(const std::string& path) {
  auto fail = [](std::string reason) -> Result<std::string> {
    return Error{std::move(reason)};
  };
  // Looked at first so that a FIFO or device is not even opened (an open
  // can block or act on a device); the check on the descriptor then rules
  // out a swap in between.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
  if (auto why = irregular(st.st_mode)) return fail(*why);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errno_text(errno));
  std::optional<std::string> why;
  if (::fstat(fd, &st) != 0) {
    why = errno_text(errno);
  } else {
    why = irregular(st.st_mode);
  }
  if (why) {
    ::close(fd);
    return fail(*why);
  }
  return read_to_end(fd);
}

Result<std::string> read_trusted_file(const std::string& path) {
  TrustedDir file = open_trusted_file(path);
  if (file.fd.valid()) return read_to_end(file.fd.release());
  // Only a refusal needs the path: the caller names the file already.
  const bool refused = file.error == EPERM || file.error == ELOOP;
  return Error{refused                              ? file.reason
               : file.error == beneath::kNotRegular ? "not a regular file"
                                                    : errno_text(file.error)};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvane

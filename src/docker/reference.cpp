/*
 * Turns image references into the two query values of a pull and percent-encodes text for request
 * targets; both escapers share one loop and differ only in the extra characters they let through.
 */
#include "docker/reference.h"

namespace korvane::docker {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string escape(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != keep.npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble first, then low nibble, in upper-case hex: '&' (0x26) becomes "%26" and the
      // byte 0xC3 becomes "%C3", so each byte of a multi-byte UTF-8 character is encoded on its
      // own.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

PullTarget split_reference(std::string_view reference) {
  if (reference.find('@') != std::string_view::npos) {
    return {std::string(reference), ""};
  }
  size_t slash = reference.rfind('/');
  size_t colon = reference.rfind(':');
  bool tagged = colon != std::string_view::npos &&
                (slash == std::string_view::npos || colon > slash) &&
                colon + 1 < reference.size();
  // "app:" must not become the name "app" with an empty tag: that would
  // pull every tag.
  if (!tagged) return {std::string(reference), "latest"};
  return {std::string(reference.substr(0, colon)),
          std::string(reference.substr(colon + 1))};
}

std::string query_escape(std::string_view text) { return escape(text, ""); }

std::string path_escape(std::string_view text) { return escape(text, "/:@"); }

}  // namespace korvane::docker

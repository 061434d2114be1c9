/*
 * Parses Content-Type media types and form bodies into ordered name/value pairs, each result a
 * FormRead that carries either fields or a refusal reason. parse_form reads the media type with
 * the strict tokenizer (read_token, read_quoted) and passes the body to parse_urlencoded or
 * parse_multipart. The multipart path walks delimiter lines found by find_delimiter and reads each
 * part's header block with read_part_headers, whose Content-Disposition goes through the lenient
 * split_unquoted and unquote. It then cuts the content at the line break before the next
 * delimiter. Both body parsers check the field bound before adding each field, so reading stops at
 * the first field past it.
 */
#include "api/form_parser.h"

#include <algorithm>
#include <cctype>

#include "core/unicode.h"

namespace korvane::http {
namespace {

// Only space and tab count as blanks; CR and LF are never trimmed.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes at or above 0x80 from reaching std::tolower as negative
  // values, which would be undefined behaviour.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a non-hex character; percent_decode tests both digits for it before combining them.
  return -1;
}

// Splits at `sep` outside double-quoted runs (a backslash escapes inside).
std::vector<std::string_view> split_unquoted(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      // The character after a backslash is skipped, so an escaped quote neither toggles quoting
      // nor splits; in name="a;b" the ';' stays inside one piece.
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The tail is always pushed, so the result has at least one element even for empty input, which
  // parse_disposition relies on when it reads pieces[0].
  out.push_back(s.substr(start));
  return out;
}

std::string unquote(std::string_view v) {
  // A value that is not both opened and closed by a quote, including a lone '"', is returned as
  // written.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
    return std::string(v);
  }
  std::string out;
  v = v.substr(1, v.size() - 2);
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash is dropped and the next character kept as is; a backslash that is the last inner
    // character fails the bound check and is kept literally.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// Length of the line break at `pos` (CR LF, LF or CR), 0 when none.
size_t line_break_at(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  // Answers a length, not a position: 2 for CR LF, 1 for a lone CR or LF.
  if (s[pos] == '\r') return pos + 1 < s.size() && s[pos + 1] == '\n' ? 2 : 1;
  return s[pos] == '\n' ? 1 : 0;
}

// Position of the next delimiter that starts a line at or after `from`,
// with the length of the line break before it (0 at the body's start).
std::optional<std::pair<size_t, size_t>> find_delimiter(std::string_view body,
                                                        std::string_view delim,
                                                        size_t from) {
  // A match that does not start a line, such as "--b" inside content, is skipped and the search
  // resumes one byte on. What follows the delimiter is not checked here; parse_multipart refuses
  // "--bx" itself.
  for (size_t pos = body.find(delim, from); pos != std::string_view::npos;
       pos = body.find(delim, pos + 1)) {
    if (pos == 0) return std::make_pair(pos, size_t{0});
    if (body[pos - 1] == '\n') {
      // The break length lets the caller cut the content before it: for "v\r\n--b" the content
      // ends two bytes before the delimiter.
      bool crlf = pos >= 2 && body[pos - 2] == '\r';
      return std::make_pair(pos, size_t{crlf ? 2u : 1u});
    }
    // A bare CR before the delimiter counts as a one-byte break.
    if (body[pos - 1] == '\r') return std::make_pair(pos, size_t{1});
  }
  return std::nullopt;
}

// A Content-Disposition value, read leniently: what senders put in
// field names varies, and only "name" and "filename" are looked at.
MediaType parse_disposition(std::string_view value) {
  MediaType out;
  std::vector<std::string_view> pieces = split_unquoted(value, ';');
  // pieces[0] is the disposition type, lower-cased but never checked against form-data.
  out.type = lower(trim(pieces[0]));
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string_view piece = trim(pieces[i]);
    size_t eq = piece.find('=');
    // Pieces without '=' and empty ones from ";;" are dropped rather than refused.
    if (piece.empty() || eq == std::string_view::npos) continue;
    out.parameters.emplace_back(lower(trim(piece.substr(0, eq))),
                                unquote(trim(piece.substr(eq + 1))));
  }
  return out;
}

// What a part's header block tells: its field name, if one is given, and whether it names a file.
struct Part {
  std::optional<std::string> name;
  bool is_file = false;
};

// Reads the header block starting at `pos`; answers the position after the
// blank line ending it, or npos when it is unterminated.
size_t read_part_headers(std::string_view body, size_t pos, Part& part) {
  for (;;) {
    size_t end = pos;
    while (end < body.size() && body[end] != '\r' && body[end] != '\n') ++end;
    size_t brk = line_break_at(body, end);
    // A header line with no line break after it means the block runs off the end of the body.
    if (brk == 0) return std::string_view::npos;
    std::string_view line = body.substr(pos, end - pos);
    pos = end + brk;
    // An empty line is the blank line that ends the block; pos already points past its break, at
    // the content.
    if (line.empty()) return pos;
    size_t colon = line.find(':');
    // Lines without a colon and headers other than Content-Disposition are ignored; a second
    // Content-Disposition overwrites name and is_file set by the first.
    if (colon == std::string_view::npos) continue;
    if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
    MediaType disposition = parse_disposition(line.substr(colon + 1));
    part.name = disposition.parameter("name");
    // Any filename or filename* parameter, even an empty one, makes the part an upload.
    part.is_file = disposition.parameter("filename").has_value() ||
                   disposition.parameter("filename*").has_value();
  }
}

bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads a token at `pos`; empty when none.
std::string_view read_token(std::string_view s, size_t& pos) {
  const size_t start = pos;
  while (pos < s.size() && is_tchar(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

// Reads a quoted string at `pos` (on its opening quote) into `out`,
// unescaped; false when it is malformed or unterminated.
bool read_quoted(std::string_view s, size_t& pos, std::string& out) {
  auto text_char = [](unsigned char c) {
    // Allowed are tab, space, visible ASCII and bytes from 0x80 up; other control characters and
    // DEL make the string malformed.
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  };
  for (++pos; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (c == '"') {
      // pos is left just past the closing quote, where the caller continues.
      ++pos;
      return true;
    }
    if (c == '\\') {
      // The escaped character must still pass text_char; a backslash as the last byte leaves the
      // string unterminated.
      if (++pos == s.size()) return false;
    }
    if (!text_char(static_cast<unsigned char>(s[pos]))) return false;
    out += s[pos];
  }
  return false;
}

void skip_blanks(std::string_view s, size_t& pos) {
  while (pos < s.size() && is_blank(s[pos])) ++pos;
}

// bchars of RFC 2046, the space excluded at the end.
bool is_valid_boundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundaryLength || b.back() == ' ') {
    return false;
  }
  return std::all_of(b.begin(), b.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') ||
           std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
  });
}

// A field's text as UTF-8, without a copy when it is one already.
std::string as_utf8(std::string text) {
  if (unicode::is_valid_utf8(text)) return text;
  return unicode::sanitize_utf8(text);
}

// The fields stay empty whenever an error is set, so a caller never gets part of a form.
FormRead refused(std::string reason) { return {{}, std::move(reason)}; }

FormRead too_many(size_t max_fields) {
  return refused("Too many form fields (at most " + std::to_string(max_fields) +
                 ")");
}

FormRead malformed_multipart(std::string_view reason) {
  return refused("Invalid multipart body: " + std::string(reason));
}

}  // namespace

std::optional<std::string> MediaType::parameter(std::string_view name) const {
  for (const auto& [key, value] : parameters) {
    if (key == name) return value;
  }
  return std::nullopt;
}

size_t MediaType::count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(parameters.begin(), parameters.end(),
                    [name](const auto& p) { return p.first == name; }));
}

std::optional<MediaType> parse_media_type(std::string_view text) {
  size_t pos = 0;
  skip_blanks(text, pos);
  const std::string_view type = read_token(text, pos);
  // The '/' must follow the type directly, so "application /json" is refused.
  if (type.empty() || pos >= text.size() || text[pos] != '/') {
    return std::nullopt;
  }
  ++pos;
  const std::string_view subtype = read_token(text, pos);
  if (subtype.empty()) return std::nullopt;
  MediaType out;
  out.type = lower(type) + "/" + lower(subtype);
  for (;;) {
    skip_blanks(text, pos);
    // Only blanks may follow the last item; anything there other than ';' is refused, e.g.
    // "application/json x".
    if (pos == text.size()) return out;
    if (text[pos] != ';') return std::nullopt;
    ++pos;
    skip_blanks(text, pos);
    // An empty parameter, from ";;" or a trailing ';', is allowed and skipped.
    if (pos == text.size() || text[pos] == ';') continue;
    const std::string_view name = read_token(text, pos);
    // A parameter needs a name followed at once by '=', with no blanks between them.
    if (name.empty() || pos == text.size() || text[pos] != '=') {
      return std::nullopt;
    }
    ++pos;
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      if (!read_quoted(text, pos, value)) return std::nullopt;
    } else {
      value = read_token(text, pos);
      // An unquoted value must be a non-empty token; a character after it such as '/' then fails
      // the next loop's ';' check, while a quoted value may be empty.
      if (value.empty()) return std::nullopt;
    }
    // Values keep their case; only names are lower-cased. Repeated names are all kept, which
    // count() relies on.
    out.parameters.emplace_back(lower(name), std::move(value));
  }
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      // Two hex digits make one byte, e.g. "%2F" gives '/' and "%e9" the single byte 0xE9, left
      // for the caller to check as UTF-8; a '%' without two hex digits after it is copied, and
      // scanning goes on at the next character.
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 +
                               hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

FormRead parse_urlencoded(std::string_view body, size_t max_fields) {
  FormRead out;
  size_t start = 0;
  // The <= also handles the piece after the last '&', even when it is empty; an empty body yields
  // one empty piece, which is skipped.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view piece = body.substr(start, end - start);
    start = end + 1;
    // Empty pieces from "&&" or a trailing '&' add no field and do not count toward the bound.
    if (piece.empty()) continue;
    // Checked before adding: with max_fields 2, the third non-empty piece refuses the body.
    if (out.fields.size() >= max_fields) return too_many(max_fields);
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // Only the first '=' splits, so "a=b=c" gives name "a" and value "b=c"; without '=' the value
    // is empty.
    std::string_view value = eq == std::string_view::npos
                                 ? std::string_view()
                                 : piece.substr(eq + 1);
    // Name and value are decoded first and then made valid UTF-8, so "%e9" ends as U+FFFD.
    out.fields.emplace_back(as_utf8(percent_decode(name, true)),
                            as_utf8(percent_decode(value, true)));
  }
  return out;
}

FormRead parse_multipart(std::string_view body, std::string_view boundary,
                         size_t max_fields) {
  if (!is_valid_boundary(boundary)) {
    return malformed_multipart("invalid boundary");
  }
  // Each delimiter is "--" plus the boundary; anything before the first one is preamble and is
  // skipped.
  const std::string delim = "--" + std::string(boundary);
  auto found = find_delimiter(body, delim, 0);
  if (!found) return malformed_multipart("boundary not found");
  FormRead out;
  size_t parts = 0;
  size_t pos = found->first;
  for (;;) {
    pos += delim.size();
    // "--" right after a delimiter closes the body; any epilogue after it is ignored.
    if (body.substr(pos, 2) == "--") return out;
    // Each part counts before it is read, uploads and nameless ones included: with max_fields 1
    // the second delimiter refuses the body.
    if (parts++ >= max_fields) return too_many(max_fields);
    while (pos < body.size() && is_blank(body[pos])) ++pos;
    // Only blanks may follow the delimiter on its line; at the end of the body nothing follows it,
    // which is reported as a missing close.
    size_t brk = line_break_at(body, pos);
    if (brk == 0) {
      return malformed_multipart(pos == body.size()
                                     ? "no closing delimiter"
                                     : "malformed delimiter line");
    }
    Part part;
    pos = read_part_headers(body, pos + brk, part);
    if (pos == std::string_view::npos) {
      return malformed_multipart("unterminated part header");
    }
    // The search starts at the content, so the content may contain the delimiter text as long as
    // it does not start a line.
    auto next = find_delimiter(body, delim, pos);
    if (!next) return malformed_multipart("no closing delimiter");
    // A delimiter right after the blank line: the content is empty.
    size_t content_end = std::max(pos, next->first - next->second);
    // Uploads and parts without a name add no field, though they were counted above.
    if (part.name && !part.is_file) {
      out.fields.emplace_back(
          unicode::sanitize_utf8(*part.name),
          unicode::sanitize_utf8(body.substr(pos, content_end - pos)));
    }
    // pos returns to the delimiter itself; the loop head steps over it.
    pos = next->first;
  }
}

FormRead parse_form(std::string_view content_type, std::string_view body,
                    size_t max_fields) {
  const std::optional<MediaType> media = parse_media_type(content_type);
  if (!media) return refused("Unsupported content type");
  // The type is compared lower-cased and apart from its parameters, so a charset parameter is
  // ignored.
  if (media->type == "application/x-www-form-urlencoded") {
    return parse_urlencoded(body, max_fields);
  }
  if (media->type != "multipart/form-data") {
    return refused("Unsupported content type");
  }
  // Two or more boundary parameters are refused rather than one being picked.
  switch (media->count("boundary")) {
    case 0:
      return malformed_multipart("no boundary");
    case 1:
      // The count is 1 here, so parameter() holds a value.
      return parse_multipart(body, *media->parameter("boundary"), max_fields);
    default:
      return malformed_multipart("boundary given twice");
  }
}

}  // namespace korvane::http

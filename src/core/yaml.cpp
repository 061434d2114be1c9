/*
 * Turns YAML text into one Value by pulling libyaml events one at a time and building the tree
 * bottom-up on a stack of Frames, one per open mapping or sequence. parse_yaml strips a leading
 * byte order mark and hands the text to a Reader. In the Reader, read sets up the parser, run
 * walks the single document, and on_event sends each event to a handler that finishes a node and
 * passes it to add, which attaches it to the innermost open Frame or makes it the root. Anchors
 * are remembered by name so that aliases reuse the finished Value, and depth, merged entries and
 * aliased node counts are checked as nodes arrive. Structural problems stop reading at once
 * through fatal_, while content problems wait in deferred_ and are reported only if the whole
 * stream parsed.
 */
#include "core/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/yaml_types.h"

namespace korvane {
namespace {

// Deeper trees (counting what aliases add) are refused: every consumer of
// a Value walks it recursively.
constexpr size_t kMaxDepth = 1000;
// Merge keys copy entries; this bounds what a small file can make us copy.
constexpr size_t kMaxMergedEntries = 1'000'000;
// Aliases share nodes, but every consumer walks (and prints) the tree they
// stand for; this bounds what a small file can make that cost.
constexpr size_t kMaxAliasedNodes = 1'000'000;

std::string at(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1);
}

// A null tag or anchor pointer becomes an empty view, so callers test for emptiness instead of
// null.
std::string_view as_view(const yaml_char_t* s) {
  return s == nullptr ? std::string_view()
                      : std::string_view(reinterpret_cast<const char*>(s));
}

// One mapping or sequence being read.
struct Frame {
  bool is_map = false;
  yaml_mark_t mark{};
  std::string anchor;
  // Deepest depth among the children so far, a scalar child counting as 0; the frame's own depth
  // is this plus one when it closes.
  size_t child_depth = 0;
  size_t size = 1;  // nodes, counting what aliases stand for
  ValueList items;
  std::vector<ValueMap::Entry> pairs;
  std::vector<Value> merges;  // mappings merged in, in the order applied
  std::optional<Value> key;   // a key waiting for its value
  // Set when the waiting key is a merge key, so the next value goes to add_merge instead of
  // becoming a pair.
  bool key_is_merge = false;
};

struct Anchor {
  std::optional<Value> value;  // nullopt while its node is being read
  // Depth and size of the anchored node, replayed by every alias so the depth and alias bounds see
  // what the alias stands for; a scalar anchor keeps depth 0 and size 1.
  size_t depth = 0;
  size_t size = 1;
  yaml_mark_t mark{};
};

// Owns the event last taken from the parser.
class EventSlot {
 public:
  EventSlot() = default;
  EventSlot(const EventSlot&) = delete;
  EventSlot& operator=(const EventSlot&) = delete;
  ~EventSlot() { clear(); }
  void clear() {
    if (live_) yaml_event_delete(&event_);
    live_ = false;
  }
  // Frees the previous event first; live_ is set only after a successful parse, so a failed pull
  // leaves nothing to delete.
  bool pull(yaml_parser_t* parser) {
    clear();
    live_ = yaml_parser_parse(parser, &event_) != 0;
    return live_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool live_ = false;
};

// Reads one stream into a Value. Syntax and structure errors stop at once;
// errors about what a node holds (tags, keys, merges) are kept and shown
// only when the stream itself is sound, as the common loaders do.
class Reader {
 public:
  // Holds a view only: the caller's text must outlive the Reader, because reader_error scans it
  // again to find positions.
  explicit Reader(std::string_view text) : text_(text) {}
  ~Reader() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::optional<Value> read(std::string* error);

 private:
  bool run();
  bool pull(EventSlot* event);
  bool on_event(const yaml_event_t& e);
  void on_scalar(const yaml_event_t& e);
  void on_start(const yaml_event_t& e, bool is_map);
  void on_end();
  void on_alias(const yaml_event_t& e);
  bool define_anchor(const yaml_char_t* name, const yaml_mark_t& mark);
  bool in_key_slot() const;
  void add(Value v, size_t depth, size_t size, const yaml_mark_t& mark,
           bool merge_key);
  void add_merge(Frame& f, const Value& v, size_t depth,
                 const yaml_mark_t& mark);
  void push_merge(Frame& f, const Value& map);
  static Value finish_map(Frame& f);
  void defer(std::string message);
  std::string syntax_error() const;
  std::string reader_error() const;

  std::string_view text_;
  yaml_parser_t parser_{};
  bool ready_ = false;
  std::vector<Frame> frames_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::optional<Value> root_;
  yaml_mark_t root_mark_{};
  std::string fatal_;
  std::string deferred_;
  size_t merged_entries_ = 0;
  size_t aliased_nodes_ = 0;
};

std::optional<Value> Reader::read(std::string* error) {
  if (!yaml_parser_initialize(&parser_)) {
    *error = "out of memory";
    return std::nullopt;
  }
  ready_ = true;
  // An empty view may carry a null data pointer; a static empty buffer gives libyaml a valid
  // pointer with length 0.
  static const unsigned char kEmpty[] = "";
  const auto* input =
      text_.empty() ? kEmpty
                    : reinterpret_cast<const unsigned char*>(text_.data());
  yaml_parser_set_input_string(&parser_, input, text_.size());
  yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  if (!run()) {
    *error = fatal_;
    return std::nullopt;
  }
  if (!deferred_.empty()) {
    *error = deferred_;
    return std::nullopt;
  }
  // A stream with no document leaves root_ unset and yields none.
  return root_ ? std::move(*root_) : Value();
}

// Expects stream start, then either stream end (empty input, giving none) or document start.
// Events are handled until the document ends, and anything other than stream end after that is a
// second document, reported before that document's own content is read.
bool Reader::run() {
  EventSlot event;
  if (!pull(&event) || !pull(&event)) return false;  // stream start, next
  if (event->type == YAML_STREAM_END_EVENT) return true;
  while (true) {
    if (!pull(&event)) return false;
    if (event->type == YAML_DOCUMENT_END_EVENT) break;
    if (!on_event(*event)) return false;
  }
  if (!pull(&event)) return false;
  if (event->type == YAML_STREAM_END_EVENT) return true;
  fatal_ = "expected a single document in the stream" + at(root_mark_) +
           ": but found another document" + at(event->start_mark);
  return false;
}

// Every failed pull turns libyaml's error state into fatal_, so callers only need to return false.
bool Reader::pull(EventSlot* event) {
  if (event->pull(&parser_)) return true;
  fatal_ = syntax_error();
  return false;
}

bool Reader::on_event(const yaml_event_t& e) {
  switch (e.type) {
    case YAML_SCALAR_EVENT:
      on_scalar(e);
      break;
    case YAML_SEQUENCE_START_EVENT:
      on_start(e, false);
      break;
    case YAML_MAPPING_START_EVENT:
      on_start(e, true);
      break;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      on_end();
      break;
    case YAML_ALIAS_EVENT:
      on_alias(e);
      break;
    default:
      break;
  }
  // Handlers report structural failure only through fatal_; stream and document events fall to
  // default because run handles them.
  return fatal_.empty();
}

void Reader::on_scalar(const yaml_event_t& e) {
  const auto& s = e.data.scalar;
  // The length comes from the event, not from a terminator, so an escaped NUL as in "a\0b" keeps
  // all three bytes.
  std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
  std::string_view tag = as_view(s.tag);
  // A bare '!' tag counts as no tag.
  bool untagged = tag.empty() || tag == "!";
  bool implicit = untagged && s.plain_implicit;
  // Only a plain untagged "<<" or the explicit merge tag in a mapping's key slot is a merge key; a
  // quoted "<<", or one in value position, stays text.
  bool merge = in_key_slot() &&
               ((implicit && text == "<<") || tag == yaml_types::kMergeTag);
  Value value;
  // A merge key keeps a none value. A typing error is deferred and the node still goes in as none,
  // so reading continues and later syntax errors can still be found.
  if (!merge) {
    Result<Value> v = implicit   ? yaml_types::resolve_plain(text)
                      : untagged ? Result<Value>(Value(text))
                                 : yaml_types::construct_tagged(tag, text);
    if (v.ok()) {
      value = std::move(v).value();
    } else {
      defer(v.error().message + at(e.start_mark));
    }
  }
  // The anchor is registered even when typing failed, so a later alias to it resolves instead of
  // reporting an undefined alias.
  if (!define_anchor(s.anchor, e.start_mark)) return;
  if (s.anchor != nullptr) {
    anchors_[std::string(as_view(s.anchor))].value = value;
  }
  add(std::move(value), 0, 1, e.start_mark, merge);
}

// The depth check comes before the frame is pushed: with 999 frames open a new one is allowed,
// with 1000 it is refused.
void Reader::on_start(const yaml_event_t& e, bool is_map) {
  if (frames_.size() >= kMaxDepth) {
    fatal_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels" +
             at(e.start_mark);
    return;
  }
  const yaml_char_t* tag =
      is_map ? e.data.mapping_start.tag : e.data.sequence_start.tag;
  const yaml_char_t* anchor =
      is_map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
  // A '!' tag on a collection is ignored; any other tag is checked by collection_tag_error, and
  // its complaint is deferred.
  if (tag != nullptr && as_view(tag) != "!") {
    std::string why = yaml_types::collection_tag_error(as_view(tag), is_map);
    if (!why.empty()) defer(why + at(e.start_mark));
  }
  // The anchor is defined before any child is read, so its value stays nullopt and an alias to it
  // from inside the node is caught as recursive.
  if (!define_anchor(anchor, e.start_mark)) return;
  Frame& f = frames_.emplace_back();
  f.is_map = is_map;
  f.mark = e.start_mark;
  f.anchor = std::string(as_view(anchor));
}

// The anchor gets its value, depth and size only now that the node is complete; the node then goes
// to add like any other child.
void Reader::on_end() {
  Frame f = std::move(frames_.back());
  frames_.pop_back();
  Value v = f.is_map ? finish_map(f) : Value(std::move(f.items));
  size_t depth = f.child_depth + 1;
  if (!f.anchor.empty()) {
    Anchor& a = anchors_[f.anchor];
    a.value = v;
    a.depth = depth;
    a.size = f.size;
  }
  add(std::move(v), depth, f.size, f.mark, false);
}

void Reader::on_alias(const yaml_event_t& e) {
  std::string name(as_view(e.data.alias.anchor));
  auto it = anchors_.find(name);
  if (it == anchors_.end()) {
    fatal_ = "found undefined alias " + quoted_text(name) + at(e.start_mark);
  } else if (!it->second.value) {
    // A node holding itself cannot be a Value.
    fatal_ = "found recursive alias " + quoted_text(name) + at(e.start_mark);
  } else {
    const Anchor& a = it->second;
    // Each alias counts the whole anchored tree, so sharing does not hide the cost; the running
    // total only grows.
    aliased_nodes_ += a.size;
    if (aliased_nodes_ > kMaxAliasedNodes) {
      fatal_ = "aliases stand for more than " +
               std::to_string(kMaxAliasedNodes) + " nodes" + at(e.start_mark);
      return;
    }
    // The stored Value is handed on, so the alias shares the anchored node's lists and maps, as
    // the sharing tests check by address.
    add(*a.value, a.depth, a.size, e.start_mark, false);
  }
}

// try_emplace both detects a reused name and creates the entry with no value yet; the first mark
// is kept for the duplicate message.
bool Reader::define_anchor(const yaml_char_t* name, const yaml_mark_t& mark) {
  if (name == nullptr) return true;
  std::string key(as_view(name));
  auto [it, fresh] = anchors_.try_emplace(key);
  if (!fresh) {
    fatal_ = "found duplicate anchor " + quoted_text(key) +
             "; first occurrence" + at(it->second.mark) +
             ": second occurrence" + at(mark);
    return false;
  }
  it->second.mark = mark;
  return true;
}

// True when the innermost open node is a mapping with no key waiting, that is, when the next node
// will be a key.
bool Reader::in_key_slot() const {
  return !frames_.empty() && frames_.back().is_map && !frames_.back().key;
}

void Reader::add(Value v, size_t depth, size_t size, const yaml_mark_t& mark,
                 bool merge_key) {
  // Counts the open frames plus the added node's own depth, so an alias to a deep anchor trips the
  // bound: in the test that nests anchors a0..a_i one per level inside a list, the alias to a998
  // (depth 999) inside two open frames gives 1001 and is refused.
  if (frames_.size() + depth > kMaxDepth) {
    fatal_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels" +
             at(mark);
    return;
  }
  if (frames_.empty()) {
    root_ = std::move(v);
    root_mark_ = mark;
    return;
  }
  Frame& f = frames_.back();
  // Size grows by the child's full count, aliases included, so an anchor on this frame records
  // everything it stands for.
  f.size += size;
  if (!f.is_map) {
    f.items.push_back(std::move(v));
    f.child_depth = std::max(f.child_depth, depth);
  } else if (!f.key) {
    // The unhashable-key error is deferred, and a none key is stored in its place so that the
    // value which follows still pairs up and reading goes on.
    if (!merge_key && !v.is_scalar()) {
      defer("while constructing a mapping" + at(f.mark) +
            ": found unhashable key" + at(mark));
      v = Value();  // never hash a structure that may be huge
    }
    f.key = std::move(v);
    f.key_is_merge = merge_key;
    f.child_depth = std::max(f.child_depth, depth);
  } else {
    // A merge key's value is folded in by add_merge rather than kept as a pair; either way the key
    // slot is cleared for the next key.
    if (f.key_is_merge) {
      add_merge(f, v, depth, mark);
    } else {
      f.pairs.emplace_back(std::move(*f.key), std::move(v));
      f.child_depth = std::max(f.child_depth, depth);
    }
    f.key.reset();
    f.key_is_merge = false;
  }
}

// Entries of the merged mappings come first; an explicit key wins over a
// merged one, and of a list of mappings the earlier one wins.
void Reader::add_merge(Frame& f, const Value& v, size_t depth,
                       const yaml_mark_t& mark) {
  auto refuse = [&](std::string_view what) {
    defer("while constructing a mapping" + at(f.mark) + ": " +
          std::string(what) + at(mark));
  };
  // The merged mapping's entries become direct children of this one, so they count one level less
  // than the merged node: a merged {x: 1} has depth 1 and adds depth 0.
  f.child_depth = std::max(f.child_depth, depth > 0 ? depth - 1 : 0);
  if (v.is_map()) return push_merge(f, v);
  if (!v.is_list()) {
    return refuse(
        "expected a mapping or list of mappings for merging, but found "
        "scalar");
  }
  const ValueList& list = v.as_list();
  // All list items are checked before any is pushed, so a bad list merges nothing.
  for (const Value& item : list) {
    if (!item.is_map()) {
      return refuse(item.is_list()
                        ? "expected a mapping for merging, but found sequence"
                        : "expected a mapping for merging, but found scalar");
    }
  }
  // Pushed last to first, so finish_map applies the earliest mapping last and its values win; the
  // loop stops once the merge bound sets fatal_.
  for (auto it = list.rbegin(); it != list.rend() && fatal_.empty(); ++it) {
    push_merge(f, *it);
  }
}

void Reader::push_merge(Frame& f, const Value& map) {
  // Entries are counted when the mapping is queued, before finish_map copies them.
  merged_entries_ += map.as_map().size();
  if (merged_entries_ > kMaxMergedEntries) {
    fatal_ = "merge keys copy more than " + std::to_string(kMaxMergedEntries) +
             " entries" + at(f.mark);
    return;
  }
  f.merges.push_back(map);
}

// Merged entries go in first, then explicit pairs, each through set, which replaces an existing
// key's value at its first position. So merges [{a: 2, c: 2}, {a: 1, b: 1}] followed by c: 3 give
// a: 1, c: 3, b: 1.
Value Reader::finish_map(Frame& f) {
  ValueMap m;
  for (const Value& merged : f.merges) {
    for (const auto& [k, v] : merged.as_map()) m.set(k, v);
  }
  for (auto& [k, v] : f.pairs) m.set(std::move(k), std::move(v));
  return Value(std::move(m));
}

// Only the first content error is kept.
void Reader::defer(std::string message) {
  if (deferred_.empty()) deferred_ = std::move(message);
}

// Memory and reader errors carry no parse context; any other error joins the context and its mark
// with the problem and its mark.
std::string Reader::syntax_error() const {
  if (parser_.error == YAML_MEMORY_ERROR) return "out of memory";
  if (parser_.error == YAML_READER_ERROR) return reader_error();
  std::string out;
  if (parser_.context != nullptr) {
    out = std::string(parser_.context) + at(parser_.context_mark) + ": ";
  }
  out += parser_.problem != nullptr ? parser_.problem : "invalid YAML";
  return out + at(parser_.problem_mark);
}

// Reader errors carry a byte offset only; count lines and characters.
std::string Reader::reader_error() const {
  std::string out = parser_.problem != nullptr ? parser_.problem : "bad input";
  // problem_value is -1 when libyaml names no offending byte; otherwise the byte is shown in hex.
  if (parser_.problem_value != -1) {
    char code[32];
    std::snprintf(code, sizeof code, " (#x%02X)", parser_.problem_value);
    out += code;
  }
  yaml_mark_t mark{};
  size_t end = std::min(parser_.problem_offset, text_.size());
  for (size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '\n') {
      ++mark.line;
      mark.column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++mark.column;
    }
  }
  return out + at(mark);
}

}  // namespace

Result<Value> parse_yaml(std::string_view text) {
  std::string error;
  // A leading byte order mark is no content. The reader is set to UTF-8,
  // so libyaml would not skip it and would read block style wrongly.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // The Reader sees only the text after the mark, so offsets and positions in errors are the same
  // as for the text without it.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  // Exceptions from allocation or containers are caught and turned into an Error, so parse_yaml
  // itself does not throw.
  try {
    Reader reader(text);
    if (std::optional<Value> value = reader.read(&error)) {
      return std::move(*value);
    }
  } catch (const std::exception& e) {
    error = std::string("cannot read YAML: ") + e.what();
  } catch (...) {
    error = "cannot read YAML";
  }
  return Error{std::move(error)};
}

}  // namespace korvane

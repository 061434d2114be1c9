// One copy of a captured stream that a run makes when it ends: an entry of
// the alias's `preserveStreams`, read once when the definition is loaded.
// Plain data, here because both the definition that holds it and the
// module that writes the copy use it and neither binds the other.

#ifndef KORVANE_CORE_STREAM_COPY_H_
#define KORVANE_CORE_STREAM_COPY_H_

#include <string>

namespace korvane {

struct StreamCopy {
  // The entry's `stream` when it is text, else ""; only "stdout" and
  // "stderr" are copied, any other entry writes nothing.
  std::string stream;
  // The file's name: `filename` when filled (a value other than text in
  // its plain text form), else the stream followed by ".log".
  std::string filename;
  // `flatten` is true: the file sits in the log directory itself, named
  // after the correlation id, rather than in the id's folder.
  bool flatten = false;
  bool operator==(const StreamCopy&) const = default;
};

}  // namespace korvane

#endif  // KORVANE_CORE_STREAM_COPY_H_

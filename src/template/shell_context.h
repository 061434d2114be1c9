// Follows the quoting state of a /bin/sh command line while it is being
// rendered, and quotes a substituted value for the place where it lands.
//
// Not thread-safe: one instance per render.

#ifndef KORVANE_TEMPLATE_SHELL_CONTEXT_H_
#define KORVANE_TEMPLATE_SHELL_CONTEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace korvane::tmpl {

class ShellContext {
 public:
  enum class Kind { kUnquoted, kSingle, kDouble, kSubst, kBacktick };

  // Advances the state over literal command text.
  void feed(std::string_view literal);

  Kind current() const { return stack_.back().kind; }

  // Quotes `value` for the current place. `producer` names the built-in
  // that made the value ("" for a plain parameter): the output of
  // shell_quote and wrap outside quotes, and of escape inside double
  // quotes, is kept as it is.
  std::string quote(std::string_view value, std::string_view producer) const;

 private:
  struct Frame {
    Kind kind;
    int parens = 0;  // open "(" inside a $( ... ) frame
  };
  void step(char c, char next, size_t* skip);
  int backtick_depth() const;

  std::vector<Frame> stack_{Frame{Kind::kUnquoted}};
  bool escaped_ = false;  // the previous literal ended in a lone backslash
};

}  // namespace korvane::tmpl

#endif  // KORVANE_TEMPLATE_SHELL_CONTEXT_H_

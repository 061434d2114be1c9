// The application a server serves: routes with path variables and method
// lists, and three request hooks.
//
// For each request the server calls respond() and, once the answer has
// been sent (or sending failed), finish():
//   1. the before-request hook; an answer it returns replaces the handler;
//   2. otherwise the handler of the route that matches path and method, or
//      the standard 404 (no route has the path) or 405 (a route has the
//      path but not the method; with an Allow header);
//   3. the after-request hook, which sees the final answer and may change
//      it;
//   4. finish(): the teardown hook, always, also when a hook or the
//      handler failed.
// An exception that escapes a hook or the handler is logged at error level
// ("Exception on <path> [<method>]: <text>") and answered with the standard
// 500, whose body is fixed: the exception text never reaches the client.
// A failing before-request hook or handler still passes the after-request
// hook; a failing after-request hook is not run again.
//
// A HEAD request that no route accepts runs the GET handler of its path;
// the server then sends the headers only.
//
// Thread safety: configure (route, hooks) before serving; from then on the
// application is only read, from any number of threads at once.

#ifndef KORVANE_API_HTTP_APPLICATION_H_
#define KORVANE_API_HTTP_APPLICATION_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_request.h"
#include "api/http_response.h"

namespace korvane::http {

using Handler = std::function<Response(Request&)>;
using BeforeRequestHook = std::function<std::optional<Response>(Request&)>;
using AfterRequestHook = std::function<void(Request&, Response&)>;
using TeardownHook = std::function<void(Request&)>;

// Bodies of the standard answers.
inline constexpr std::string_view kNotFoundBody = "Not Found";
inline constexpr std::string_view kMethodNotAllowedBody = "Method Not Allowed";
inline constexpr std::string_view kInternalErrorBody = "Internal Server Error";

class Application {
 public:
  // Adds a route. `pattern` is a path of "/"-separated segments, each
  // either literal or a variable "<name>". They are matched against the
  // request's decoded segments (Request::segments()): a literal matches
  // its own text, a variable one non-empty segment without "/" (a decoded
  // "%2F"), which route_param(name) then gives. Routes are tried in the
  // order added. Throws std::invalid_argument for a pattern that does not
  // start with "/" or has a malformed variable.
  void route(std::string_view pattern, std::vector<std::string> methods,
             Handler handler);

  // Each hook replaces the previous one of its kind.
  void before_request(BeforeRequestHook hook) { before_ = std::move(hook); }
  void after_request(AfterRequestHook hook) { after_ = std::move(hook); }
  void teardown_request(TeardownHook hook) { teardown_ = std::move(hook); }

  // Steps 1 to 3 above. Never throws (except std::bad_alloc).
  Response respond(Request& request) const;
  // Step 4. Never throws: a failure of the hook is logged.
  void finish(Request& request) const noexcept;

  // The standard answers.
  static Response not_found();
  static Response method_not_allowed(const std::vector<std::string>& allow);
  static Response internal_error();

 private:
  struct Segment {
    std::string text;
    bool variable = false;
  };
  struct Route {
    std::vector<Segment> segments;
    std::vector<std::string> methods;
    Handler handler;
  };

  static bool match(const Route& route,
                    const std::vector<std::string>& segments,
                    std::vector<std::pair<std::string, std::string>>* params);
  Response dispatch(Request& request) const;

  std::vector<Route> routes_;
  BeforeRequestHook before_;
  AfterRequestHook after_;
  TeardownHook teardown_;
};

}  // namespace korvane::http

#endif  // KORVANE_API_HTTP_APPLICATION_H_

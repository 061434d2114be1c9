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
// Before it reads a body the server asks wants_body() with the header
// alone: a request that no route takes, or whose route's body check finds
// it will be refused whatever its body holds, is answered without its
// body being read (the server then closes the connection).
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
// Judges a request from its header, before its body is read: false when
// the handler will answer without looking at the body. May keep what it
// found in the request's context for the handler. A failure counts as
// false (the handler then meets the same failure and answers for it).
using BodyCheck = std::function<bool(Request&)>;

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
  // order added. `wants_body` (absent: always true) is asked by
  // wants_body() below. Throws std::invalid_argument for a pattern that
  // does not start with "/" or has a malformed variable.
  void route(std::string_view pattern, std::vector<std::string> methods,
             Handler handler, BodyCheck wants_body = {});

  // Each hook replaces the previous one of its kind.
  void before_request(BeforeRequestHook hook) { before_ = std::move(hook); }
  void after_request(AfterRequestHook hook) { after_ = std::move(hook); }
  void teardown_request(TeardownHook hook) { teardown_ = std::move(hook); }

  // Whether the request, whose header is complete and whose body is not
  // read yet, needs its body: false when no route takes its path and
  // method (the answer is 404 or 405) or the route's body check says so.
  // Runs no hook. Never throws: a failing check counts as false.
  bool wants_body(Request& request) const noexcept;
  // The same answer in more detail: kVouched when the route's body check
  // ran and passed (the caller is known, as far as the header tells), so
  // that the server keeps room for the body of such a request first.
  enum class BodyNeed { kNone, kRead, kVouched };
  BodyNeed body_need(Request& request) const noexcept;

  // The before-request hook, the handler and the after-request hook, as
  // described above. Never throws (except std::bad_alloc).
  Response respond(Request& request) const;
  // The teardown hook, once the answer went out. Never throws: a failure
  // of the hook is logged.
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
    BodyCheck wants_body;
  };

  static bool match(const Route& route,
                    const std::vector<std::string>& segments,
                    std::vector<std::pair<std::string, std::string>>* params);
  // The route that serves the request's path and method (a GET route for
  // HEAD when none takes HEAD), with its path variables; nullptr when none.
  const Route* find(const Request& request,
                    std::vector<std::pair<std::string, std::string>>* params,
                    std::vector<std::string>* allow) const;
  Response dispatch(Request& request) const;

  std::vector<Route> routes_;
  BeforeRequestHook before_;
  AfterRequestHook after_;
  TeardownHook teardown_;
};

}  // namespace korvane::http

#endif  // KORVANE_API_HTTP_APPLICATION_H_

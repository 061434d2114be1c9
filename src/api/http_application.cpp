/*
 * Routes requests to handlers registered by path pattern and method, and wraps each call in
 * optional before, after and teardown hooks. dispatch and body_need share find: it returns the
 * first registered route whose path and method match, falls back to a GET route for HEAD, and
 * collects the methods of routes that match only the path. Those collected methods turn a miss
 * into a 405 rather than a 404. Both entry points store the route parameters on the request before
 * calling route code. Exceptions from handlers and hooks are logged and become a 500 response, or
 * are swallowed in the noexcept functions.
 */
#include "api/http_application.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "logger/logger.h"

namespace korvane::http {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Keeps the Allow list free of repeats, in first-seen order.
void add_unique(std::vector<std::string>& list, const std::string& item) {
  if (!contains(list, item)) list.push_back(item);
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // The first character is taken to be '/'; "/" yields one empty segment, and "/a" and "/a/" give
  // different segment counts.
  size_t start = 1;  // after the leading "/"
  for (;;) {
    size_t end = path.find('/', start);
    out.push_back(path.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Logs the exception being handled; the text goes to the log only.
void log_failure(const Request& request, const char* where) {
  std::string text;
  try {
    // The bare throw rethrows the exception being handled, so this must only be called inside a
    // catch block; outside one, std::terminate is called.
    throw;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown exception";
  }
  logger::error(std::string(where) + " on " + request.path() + " [" +
                request.method() + "]: " + text);
}

}  // namespace

void Application::route(std::string_view pattern,
                        std::vector<std::string> methods, Handler handler,
                        BodyCheck wants_body) {
  // Checked before splitting, because split_path skips the first character as the '/'.
  if (pattern.empty() || pattern[0] != '/') {
    throw std::invalid_argument("route must start with '/'");
  }
  Route r{{}, std::move(methods), std::move(handler), std::move(wants_body)};
  for (std::string_view seg : split_path(pattern)) {
    bool open = !seg.empty() && seg.front() == '<';
    bool close = !seg.empty() && seg.back() == '>';
    // A segment is either wholly "<name>" with a non-empty name or has an angle bracket at neither
    // end; "<a", "a>" and "<>" throw.
    if (open != close || (open && seg.size() < 3)) {
      throw std::invalid_argument("malformed route variable");
    }
    r.segments.push_back(
        open ? Segment{std::string(seg.substr(1, seg.size() - 2)), true}
             : Segment{std::string(seg), false});
  }
  routes_.push_back(std::move(r));
}

bool Application::match(
    const Route& route, const std::vector<std::string>& segs,
    std::vector<std::pair<std::string, std::string>>* params) {
  // Segment counts must be equal, so a variable never spans segments; a variable takes any
  // non-empty segment without '/'.
  if (segs.size() != route.segments.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& want = route.segments[i];
    if (!want.variable) {
      if (segs[i] != want.text) return false;
    } else if (segs[i].empty() || segs[i].find('/') != std::string::npos) {
      return false;
    } else {
      params->emplace_back(want.text, segs[i]);
    }
  }
  return true;
}

const Application::Route* Application::find(
    const Request& request,
    std::vector<std::pair<std::string, std::string>>* params,
    std::vector<std::string>* allow) const {
  const Route* head_route = nullptr;
  std::vector<std::pair<std::string, std::string>> head_params;
  // Routes are tried in registration order; the first whose path and method both match wins, even
  // when an earlier HEAD fallback was already noted.
  for (const Route& route : routes_) {
    std::vector<std::pair<std::string, std::string>> found;
    if (!match(route, request.segments(), &found)) continue;
    if (contains(route.methods, request.method())) {
      *params = std::move(found);
      return &route;
    }
    bool has_get = contains(route.methods, "GET");
    // HEAD is served by the first path-matching GET route only when no matching route lists HEAD
    // itself.
    if (has_get && request.method() == "HEAD" && head_route == nullptr) {
      head_route = &route;
      head_params = std::move(found);
    }
    // Routes that match the path but not the method feed Allow, with HEAD implied by GET; the
    // caller reads allow only when no route is returned.
    for (const std::string& m : route.methods) add_unique(*allow, m);
    if (has_get) add_unique(*allow, "HEAD");
  }
  if (head_route != nullptr) *params = std::move(head_params);
  return head_route;
}

Response Application::dispatch(Request& request) const {
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string> allow;
  const Route* route = find(request, &params, &allow);
  if (route == nullptr) {
    // No path match gives 404; a path match with the wrong method gives 405 with the collected
    // methods.
    return allow.empty() ? not_found() : method_not_allowed(allow);
  }
  // Parameters are set on the request before the handler runs, so the handler can read them.
  request.set_route_params(std::move(params));
  return route->handler(request);
}

bool Application::wants_body(Request& request) const noexcept {
  return body_need(request) != BodyNeed::kNone;
}

Application::BodyNeed Application::body_need(Request& request) const noexcept {
  try {
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> allow;
    const Route* route = find(request, &params, &allow);
    if (route == nullptr) return BodyNeed::kNone;
    // A route without a body check always wants its body (kRead); with a check, kVouched is
    // returned when the check returns true and kNone otherwise.
    if (!route->wants_body) return BodyNeed::kRead;
    // The check sees the route parameters just as a handler does.
    request.set_route_params(std::move(params));
    return route->wants_body(request) ? BodyNeed::kVouched : BodyNeed::kNone;
  } catch (...) {
    // Logging is guarded too, so nothing leaves this noexcept function; any failure means no body
    // is wanted.
    try {
      log_failure(request, "Exception in body check");
    } catch (...) {
    }
    return BodyNeed::kNone;
  }
}

Response Application::respond(Request& request) const {
  Response response;
  try {
    std::optional<Response> early;
    // A response from the before hook skips routing and the handler.
    if (before_) early = before_(request);
    response = early ? std::move(*early) : dispatch(request);
  } catch (...) {
    log_failure(request, "Exception");
    response = internal_error();
  }
  // The after hook runs on every response, early and 500 ones included, and may change it; if it
  // throws, the response becomes a 500 and the hook is not run again.
  if (after_) {
    try {
      after_(request, response);
    } catch (...) {
      log_failure(request, "Exception in after-request hook");
      response = internal_error();
    }
  }
  return response;
}

void Application::finish(Request& request) const noexcept {
  if (!teardown_) return;
  try {
    // Teardown exceptions are logged and dropped, and a failure while logging is swallowed as
    // well.
    teardown_(request);
  } catch (...) {
    try {
      log_failure(request, "Exception in teardown hook");
    } catch (...) {
    }
  }
}

Response Application::not_found() {
  return Response::text(404, std::string(kNotFoundBody));
}

Response Application::method_not_allowed(
    const std::vector<std::string>& allow) {
  Response r = Response::text(405, std::string(kMethodNotAllowedBody));
  std::string list;
  // Methods are joined with ", " in the order found, e.g. a GET route then a POST route give "GET,
  // HEAD, POST".
  for (const std::string& m : allow) {
    if (!list.empty()) list += ", ";
    list += m;
  }
  r.set_header("Allow", list);
  return r;
}

Response Application::internal_error() {
  return Response::text(500, std::string(kInternalErrorBody));
}

}  // namespace korvane::http

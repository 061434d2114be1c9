/*
 * Runs each perform() call as one HTTP request to the engine through a fresh libcurl easy handle.
 * perform_unguarded sets the endpoint, URL, headers, time limits and method, then points both
 * callbacks at one CallState on its stack. on_write sends body bytes to the request's on_chunk or
 * into the response, and on_progress polls the transport's closed flag and the request's
 * Cancellation so that libcurl aborts the transfer. call_error turns a libcurl failure into a
 * DockerError keyed by its CURLcode. perform wraps all of this, so an exception during setup comes
 * back as kOther instead of escaping.
 */
#include "docker/transport.h"

#include <exception>
#include <memory>

#include "core/util.h"
#include "docker/curl_library.h"

namespace korvane::docker {

namespace {

// What the callbacks of one call see.
struct CallState {
  const CurlLibrary* curl = nullptr;
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  const Transport* transport = nullptr;
  HttpResponse response;
  // Set by on_write when it catches an exception, so call_error can tell the resulting write error
  // apart from other libcurl failures.
  bool callback_failed = false;
};

// True once the transport is closed, or when the request has a Cancellation that reports
// cancelled; it is checked before a call starts and on every progress callback.
bool stopped(const CallState& state) {
  return state.transport->closed() || (state.request->cancel != nullptr &&
                                       state.request->cancel->cancelled());
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  size_t n = size * count;
  try {
    // The status is read for each chunk so that only a 2xx body is streamed; the body of an error
    // status is collected in the response, where the engine's message can be read.
    long status = 0;
    state->curl->easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &status);
    if (state->request->on_chunk && status >= 200 && status < 300) {
      state->request->on_chunk(std::string_view(data, n));
    } else {
      state->response.body.append(data, n);
    }
    return n;
  } catch (...) {
    // Never let an exception unwind through libcurl.
    state->callback_failed = true;
    // Returning fewer bytes than were given makes libcurl stop the transfer with a write error.
    return 0;
  }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which call_error reports
  // as kCancelled.
  return stopped(*static_cast<CallState*>(user)) ? 1 : 0;
}

DockerError call_error(CURLcode code, const char* detail_buffer,
                       const CallState& state, const std::string& host) {
  // The error buffer is zeroed before the call, so an empty first byte means libcurl wrote no
  // detail.
  std::string detail = detail_buffer[0] != '\0'
                           ? detail_buffer
                           : state.curl->easy_strerror(code);
  // For a socket the system's reason ("No such file or directory",
  // "Permission denied") says more than libcurl's text.
  long os_error = 0;
  state.curl->easy_getinfo(state.handle, CURLINFO_OS_ERRNO, &os_error);
  // Only the connect failures use this reason; the other cases use libcurl's detail.
  std::string reason =
      os_error != 0 ? errno_text(static_cast<int>(os_error)) : detail;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return {ErrorKind::kUnreachable, 0,
              "Cannot connect to the Docker Engine at " + host + ": " + reason};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
      return {ErrorKind::kUnreachable, 0,
              "TLS with the Docker Engine at " + host + " failed: " + detail};
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return {ErrorKind::kUnreachable, 0,
              "Lost the connection to the Docker Engine at " + host + ": " +
                  detail};
    case CURLE_OPERATION_TIMEDOUT:
      return {ErrorKind::kTimeout, 0,
              "The Docker Engine at " + host +
                  " did not answer in time: " + detail};
    case CURLE_ABORTED_BY_CALLBACK:
      return {ErrorKind::kCancelled, 0,
              state.transport->closed() ? "Docker client is closed"
                                        : "Docker call cancelled"};
    default:
      if (state.callback_failed) {
        return {ErrorKind::kOther, 0,
                "Failed to read the Docker Engine's answer"};
      }
      return {ErrorKind::kOther, 0,
              "Docker Engine request to " + host + " failed: " + detail};
  }
}

}  // namespace

Transport::Transport(Endpoint endpoint,
                     std::chrono::milliseconds connect_timeout)
    : endpoint_(std::move(endpoint)), connect_timeout_(connect_timeout) {}

Result<HttpResponse> Transport::perform(const HttpRequest& request) const {
  try {
    return perform_unguarded(request);
  } catch (const std::exception& e) {
    return DockerError{
        ErrorKind::kOther, 0,
        std::string("Docker Engine request failed: ") + e.what()};
  }
}

namespace {

void set_method(const CurlLibrary& curl, CURL* h, const HttpRequest& request) {
  std::string_view method = request.method;
  if (method == "POST") {
    curl.easy_setopt(h, CURLOPT_POST, 1L);
    // POSTFIELDS points at request.body without copying it, which works because the request
    // outlives the synchronous easy_perform; the explicit size lets the body contain NUL bytes.
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else if (method != "GET") {
    // GET is libcurl's default; any other method, such as DELETE, is sent as a custom request
    // method.
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method);
  }
}

// Where the connection goes, and its TLS. Only names of files reach
// libcurl; it reads them itself.
void set_endpoint(const CurlLibrary& curl, CURL* h, const Endpoint& endpoint) {
  // With a socket path the proxy and TLS settings below are skipped.
  if (!endpoint.socket_path.empty()) {
    curl.easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, endpoint.socket_path.c_str());
    return;
  }
  // The engine is a direct peer; a proxy from the environment is not.
  curl.easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!endpoint.tls) return;
  // The engine would agree to HTTP/2 over TLS; the calls here are written
  // for HTTP/1.1, as on the socket.
  curl.easy_setopt(h, CURLOPT_HTTP_VERSION,
                   static_cast<long>(CURL_HTTP_VERSION_1_1));
  const TlsFiles& tls = *endpoint.tls;
  curl.easy_setopt(h, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // Level 2 requires the certificate's name to match the host in the URL.
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // That CA alone vouches for the engine, not the system's roots too.
  curl.easy_setopt(h, CURLOPT_CAINFO, tls.ca_file.c_str());
  curl.easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  curl.easy_setopt(h, CURLOPT_SSLCERT, tls.cert_file.c_str());
  curl.easy_setopt(h, CURLOPT_SSLKEY, tls.key_file.c_str());
}

}  // namespace

Result<HttpResponse> Transport::perform_unguarded(
    const HttpRequest& request) const {
  CallState state;
  state.request = &request;
  state.transport = this;
  if (stopped(state)) {
    return DockerError{
        ErrorKind::kCancelled, 0,
        closed() ? "Docker client is closed" : "Docker call cancelled"};
  }
  korvane::Result<const CurlLibrary*> loaded = curl_library();
  if (!loaded) {
    return DockerError{ErrorKind::kOther, 0,
                       "Cannot start a Docker call: " + loaded.error().message};
  }
  const CurlLibrary* curl = loaded.value();
  state.curl = curl;
  // The handle and the header list are freed by their unique_ptrs on every return path, the early
  // error returns included.
  std::unique_ptr<CURL, decltype(curl->easy_cleanup)> easy(curl->easy_init(),
                                                           curl->easy_cleanup);
  if (!easy) {
    return DockerError{ErrorKind::kOther, 0, "Cannot start a Docker call"};
  }
  CURL* h = easy.get();
  state.handle = h;
  char detail[CURL_ERROR_SIZE] = {0};
  std::string url = endpoint_.url_base + request.target;
  // The empty "Expect:" header stops libcurl from adding "Expect: 100-continue" to a POST and
  // waiting for the engine's go-ahead.
  curl_slist* raw_headers = curl->slist_append(nullptr, "Expect:");
  for (const std::string& header : request.headers) {
    raw_headers = curl->slist_append(raw_headers, header.c_str());
  }
  std::unique_ptr<curl_slist, decltype(curl->slist_free_all)> headers(
      raw_headers, curl->slist_free_all);

  set_endpoint(*curl, h, endpoint_);
  curl->easy_setopt(h, CURLOPT_URL, url.c_str());
  // Without NOSIGNAL libcurl may use signals for its time-outs, and signals do not mix with calls
  // running on many threads.
  curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>(connect_timeout_.count()));
  curl->easy_setopt(
      h, CURLOPT_TIMEOUT_MS,
      request.timeout ? static_cast<long>(request.timeout->count()) : 0L);
  curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl->easy_setopt(h, CURLOPT_WRITEDATA, &state);
  // Progress reporting must be switched on, or on_progress is never called and a cancellation goes
  // unnoticed during a transfer.
  curl->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl->easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  set_method(*curl, h, request);

  CURLcode code = curl->easy_perform(h);
  if (code != CURLE_OK) return call_error(code, detail, state, host());
  curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &state.response.status);
  return std::move(state.response);
}

}  // namespace korvane::docker

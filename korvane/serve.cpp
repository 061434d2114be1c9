/*
 * Adapts an API to ServingFront by forwarding each call. api_front builds the adapter, which holds
 * a reference to the API and its own copy of the listening callback.
 */
#include "korvane/serve.h"

#include <utility>

#include "api/api.h"

namespace korvane {

namespace {

// An API as the entry program drives it.
class ApiFront : public ServingFront {
 public:
  ApiFront(API& api, std::function<void()> on_listening)
      : api_(api), on_listening_(std::move(on_listening)) {}
  void start() override { api_.start(on_listening_); }
  void graceful_shutdown() override { api_.graceful_shutdown(); }
  std::size_t active_requests() const override { return api_.active_count(); }
  bool wait_connections_ended(std::chrono::milliseconds timeout) override {
    return api_.wait_connections_ended(timeout);
  }

 private:
  // Only a reference: the API must outlive the front, which never owns it.
  API& api_;
  const std::function<void()> on_listening_;
};

}  // namespace

std::unique_ptr<ServingFront> api_front(API& api,
                                        std::function<void()> on_listening) {
  return std::make_unique<ApiFront>(api, std::move(on_listening));
}

}  // namespace korvane

#include "korvane/serve.h"

#include "api/api.h"

namespace korvane {

namespace {

// The process-wide API as the entry program drives it.
class ApiFront : public ServingFront {
 public:
  explicit ApiFront(API& api) : api_(api) {}
  void start() override { api_.start(); }
  void graceful_shutdown() override { api_.graceful_shutdown(); }
  std::size_t active_requests() const override { return api_.active_count(); }

 private:
  API& api_;
};

}  // namespace

ServingFront& bind_api() {
  static ApiFront* front = new ApiFront(api());
  return *front;
}

}  // namespace korvane

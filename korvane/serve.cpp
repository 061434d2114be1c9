#include "korvane/serve.h"

#include <stdexcept>

namespace korvane {

ServingFront& bind_api() {
  throw std::runtime_error("the HTTP API is not part of this build");
}

}  // namespace korvane

#include "korvane/service.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace korvane {
namespace {

// The parts a facade function answers, by address.
std::vector<const void*> facade_parts() {
  return {&config(), &auth(), &config_watcher(), &AnswerMemory::shared()};
}

// While a service lives, each facade answers the part it owns, one part
// each; once it has gone, the facades answer what they did before.
TEST(ServiceTest, FacadesReachTheServicesOwnPartsWhileItLives) {
  const std::vector<const void*> before = facade_parts();
  {
    Service service;
    const std::vector<const void*> owned = facade_parts();
    for (size_t i = 0; i < owned.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NE(owned[i], before[i]);
      EXPECT_EQ(owned[i], facade_parts()[i]);
    }
    // The authentication reads the settings of the service's own
    // configuration.
    config().load("/nonexistent/korvane.conf", {{"AuthDir", "/srv/owned"}});
    EXPECT_EQ(setting_text(config().get("AuthDir")), "/srv/owned");
  }
  EXPECT_EQ(facade_parts(), before);
  EXPECT_NE(setting_text(config().get("AuthDir")), "/srv/owned");
}

// A run that ends before serving (here --version) leaves no thread, so the
// service is destroyed in order.
TEST(ServiceTest, ARunThatEndsBeforeServingLeavesNothingRunning) {
  Service service;
  std::string program = "korvane";
  std::string flag = "--version";
  char* argv[] = {program.data(), flag.data(), nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(service.run(2, argv), 0);
  std::cout.flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Korvane ", 0), 0u);
  EXPECT_FALSE(service.needs_quick_exit());
}

}  // namespace
}  // namespace korvane

// Test fixture for the engine: real settings in a temporary folder and
// aliases installed in the process-wide configuration.

#ifndef KORVANE_EXECUTOR_EXECUTOR_TESTUTIL_H_
#define KORVANE_EXECUTOR_EXECUTOR_TESTUTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "validator/alias.h"

namespace korvane::testing {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads the settings with these extra "Key Value" lines.
  void load_settings(const std::vector<std::string>& lines = {});
  // Validates the YAML mapping `yaml` as alias `name` and installs it
  // (alone with the others installed through this call).
  AliasPtr install(const std::string& name, const std::string& yaml);

  std::string dir_;       // temporary root
  std::string shared_;    // SharedDir
  std::string log_dir_;   // LogDir
  std::vector<std::pair<std::string, AliasPtr>> installed_;
};

// Names below `dir`, sorted; "" when it does not exist.
std::vector<std::string> list_dir(const std::string& dir);

}  // namespace korvane::testing

#endif  // KORVANE_EXECUTOR_EXECUTOR_TESTUTIL_H_

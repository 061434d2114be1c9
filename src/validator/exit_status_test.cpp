/*
 * Drives resolve_exit_status with maps parsed from YAML by parse_exit_code_map, so each row checks
 * both functions together. The rows pin first-match order, the special handling of code 0, codes
 * outside 1..255 and a run with no return code.
 */
#include "validator/exit_status.h"

#include <gtest/gtest.h>

#include "validator/exit_code_map.h"
#include "validator/validator_testutil.h"

namespace korvane {
namespace {

// Each row's YAML must parse with no errors; the result is returned as is, including nullopt for
// none.
std::optional<ParsedExitCodeMap> parsed(const char* raw) {
  std::vector<std::string> errors;
  auto result = parse_exit_code_map(testing::yaml(raw), "a", &errors);
  EXPECT_TRUE(errors.empty()) << raw << ": " << errors.front();
  return result;
}

// A text of nullopt expects the server's standard reason phrase, which occurs only with status
// 200.
struct ResolveCase {
  const char* raw;  // YAML of the exitCodeMap value
  std::optional<int64_t> returncode;
  int status;
  std::optional<std::string> text;
};

// "{1-5: 500, 3: ...}" at code 3 gives 500 because the range comes first. Codes -9 and 256 are
// outside every entry, '*' included, and get 422, while a shorthand 503 still covers -9. "{0: 201,
// '0': 202}" takes the first zero entry.
TEST(ResolveExitStatusTest, MapsTheExitCodeThroughTheMap) {
  const ResolveCase cases[] = {
      {"~", 0, 200, std::nullopt},
      {"503", 0, 200, std::nullopt},
      {"{0: 201}", 0, 201, "Command exited with code 0"},
      {"{0: {status: 202, text: Accepted}}", 0, 202, "Accepted"},
      {"{0: {status: 202, text: ''}}", 0, 202, "Command exited with code 0"},
      {"{'*': 500}", 0, 200, std::nullopt},
      {"{0: 201, '0': 202}", 0, 201, "Command exited with code 0"},
      {"{3: 500, 0: 203}", 0, 203, "Command exited with code 0"},
      {"~", 3, 422, "Command exited with code 3"},
      {"503", 3, 503, "Command exited with code 3"},
      {"{1-5: 500, 3: {status: 404, text: Missing}}", 3, 500,
       "Command exited with code 3"},
      {"{3: {status: 404, text: Missing}, 1-5: 500}", 3, 404, "Missing"},
      {"{1-5: 500}", 7, 422, "Command exited with code 7"},
      {"{100-: 503}", 200, 503, "Command exited with code 200"},
      {"{-50: {status: 409, text: Busy}}", 40, 409, "Busy"},
      {"{'*': 500}", 255, 500, "Command exited with code 255"},
      {"{0: 201}", 1, 422, "Command exited with code 1"},
      {"~", -9, 422, "Command exited with code -9"},
      {"{'*': 500}", -9, 422, "Command exited with code -9"},
      {"{'*': 500}", 256, 422, "Command exited with code 256"},
      {"503", -9, 503, "Command exited with code -9"},
      {"{}", 0, 200, std::nullopt},
      {"{}", 1, 422, "Command exited with code 1"},
      {"200", 1, 200, "Command exited with code 1"},
      // A run without an exit code is covered by nothing.
      {"~", std::nullopt, 422, "Command exited with code None"},
      {"{'*': 500}", std::nullopt, 422, "Command exited with code None"},
      {"503", std::nullopt, 503, "Command exited with code None"},
  };
  for (const ResolveCase& c : cases) {
    const ResolvedExitStatus expected{c.status, c.text};
    EXPECT_EQ(resolve_exit_status(parsed(c.raw), c.returncode), expected)
        << c.raw << " rc " << c.returncode.value_or(-999);
  }
}

// Negative codes keep their sign, and a missing code shows as "None".
TEST(ExitStatusDefaultTextTest, ShowsTheCodeInDecimal) {
  EXPECT_EQ(exit_status_default_text(3), "Command exited with code 3");
  EXPECT_EQ(exit_status_default_text(-9), "Command exited with code -9");
  EXPECT_EQ(exit_status_default_text(std::nullopt),
            "Command exited with code None");
}

}  // namespace
}  // namespace korvane

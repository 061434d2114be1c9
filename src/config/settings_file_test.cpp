/*
 * Tests the settings file reader through files written to a temporary directory. A parameterised
 * table checks single lines, each giving one key and typed value, nothing, or one error. Other
 * tests check line numbering with LF, CR LF and lone CR line ends, repeated keys, empty and
 * comment-only files, and files that cannot be read.
 */
#include "config/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config_testutil.h"

namespace korvane {
namespace {

using testing::TempDir;

struct LineCase {
  const char* line;
  const char* key;    // key set, or nullptr
  Value value;        // its value
  const char* error;  // error after "<path>:1: ", or nullptr
};

class SettingsLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(SettingsLineTest, OneLine) {
  const LineCase& c = GetParam();
  TempDir dir;
  std::string path = dir.write("k.conf", std::string(c.line) + "\n");
  IniResult got = parse_ini(path);
  if (c.error != nullptr) {
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_EQ(got.errors[0], path + ":1: " + c.error);
    EXPECT_TRUE(got.values.empty());
    return;
  }
  // The streamed text is built only when the check fails, and then errors has an entry.
  EXPECT_TRUE(got.errors.empty()) << got.errors[0];
  if (c.key == nullptr) {
    EXPECT_TRUE(got.values.empty());
    return;
  }
  ASSERT_EQ(got.values.size(), 1u);
  EXPECT_EQ(got.values[0].first, c.key);
  EXPECT_EQ(got.values[0].second.kind(), c.value.kind());
  EXPECT_EQ(got.values[0].second, c.value);
}

const char kInvalid[] =
    "invalid line (expected Key Value, Key=Value or Key = Value)";

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsLineTest,
    ::testing::Values(
        LineCase{"ListenPort=81", "ListenPort", 81, nullptr},
        LineCase{"ListenPort = 81", "ListenPort", 81, nullptr},
        LineCase{"ListenPort 81", "ListenPort", 81, nullptr},
        LineCase{"ListenPort\t81", "ListenPort", 81, nullptr},
        LineCase{"  ListenPort   =   81  ", "ListenPort", 81, nullptr},
        LineCase{"ListenPort =81", "ListenPort", 81, nullptr},
        LineCase{"ListenPort\u3000=\u300081", "ListenPort", 81, nullptr},
        LineCase{"ListenPort\x1f"
                 "81",
                 "ListenPort", 81, nullptr},
        LineCase{"SslEnabled TRUE", "SslEnabled", true, nullptr},
        LineCase{"LogDir /var/log # main", "LogDir", "/var/log # main",
                 nullptr},
        LineCase{"SharedDir /data/run = x", "SharedDir", "/data/run = x",
                 nullptr},
        LineCase{"LogLevel \"debug\"", "LogLevel", "\"debug\"", nullptr},
        LineCase{"ExternalDir=", "ExternalDir", "", nullptr},
        LineCase{"ExternalDir =", "ExternalDir", "", nullptr},
        LineCase{"LogsApiKey=a=b", "LogsApiKey", "a=b", nullptr},
        LineCase{"# comment", nullptr, Value(), nullptr},
        LineCase{"   # indented comment", nullptr, Value(), nullptr},
        LineCase{"   ", nullptr, Value(), nullptr},
        LineCase{"a=b=c", nullptr, Value(), "unknown parameter 'a'"},
        LineCase{"==x", nullptr, Value(), "unknown parameter '='"},
        LineCase{"=x", nullptr, Value(), kInvalid},
        LineCase{"ListenPort", nullptr, Value(), kInvalid},
        LineCase{"[server]", nullptr, Value(), kInvalid},
        LineCase{"[server section]", nullptr, Value(),
                 "unknown parameter '[server'"},
        LineCase{"listenport 80", nullptr, Value(),
                 "unknown parameter 'listenport'"},
        LineCase{"ListenPort abc", nullptr, Value(),
                 "Invalid integer value: 'abc'"},
        LineCase{"SslEnabled yes", nullptr, Value(),
                 "Invalid boolean value: 'yes' (expected true/false/1/0)"}));

TEST(SettingsFileTest, LineNumbersCountEveryPhysicalLineWithAnyLineEnd) {
  const std::pair<const char*, const char*> ends[] = {
      {"\n", "LF"}, {"\r\n", "CRLF"}, {"\r", "CR"}};
  for (const auto& [end, label] : ends) {
    SCOPED_TRACE(label);
    TempDir dir;
    std::string text = std::string("") + end + "# c" + end + "ListenPort abc" +
                       end + "LogLevel debug" + end + "LogLevel info" + end +
                       "=x";
    std::string path = dir.write("k.conf", text);
    IniResult got = parse_ini(path);
    ASSERT_EQ(got.errors.size(), 2u);
    EXPECT_EQ(got.errors[0], path + ":3: Invalid integer value: 'abc'");
    EXPECT_EQ(got.errors[1], path + ":6: " + kInvalid);
    ASSERT_EQ(got.values.size(), 1u);
    EXPECT_EQ(got.values[0].second, Value("info"));  // the later line wins
  }
}

TEST(SettingsFileTest, RepeatedKeyKeepsTheLastGoodLineAndEachError) {
  TempDir dir;
  std::string path = dir.write("k.conf",
                               "ListenPort 81\nListenPort x\nListenPort 82\n"
                               "ListenPort y\n");
  IniResult got = parse_ini(path);
  EXPECT_EQ(got.errors, (std::vector<std::string>{
                            path + ":2: Invalid integer value: 'x'",
                            path + ":4: Invalid integer value: 'y'"}));
  ASSERT_EQ(got.values.size(), 1u);
  EXPECT_EQ(got.values[0].second, Value(82));
  EXPECT_EQ(got.value_lines, std::vector<size_t>{3});
}

TEST(SettingsFileTest, EmptyAndCommentOnlyFilesSetNothing) {
  TempDir dir;
  for (const char* text : {"", "\n\n# only\n  \t\n"}) {
    IniResult got = parse_ini(dir.write("k.conf", text));
    EXPECT_TRUE(got.errors.empty());
    EXPECT_TRUE(got.values.empty());
  }
}

TEST(SettingsFileTest, UnreadableFilesAreErrorEntries) {
  TempDir dir;
  std::string folder = dir.file("conf.d");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // The bytes \xff and \xfe are not valid UTF-8, so the whole file is refused rather than one
  // line.
  std::string binary = dir.write("bin.conf", "ListenPort \xff\xfe\n");
  std::string fifo = dir.file("fifo.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = dir.file("zero.conf");
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  std::string fifo_link = dir.file("fifo-link.conf");
  ASSERT_EQ(symlink(fifo.c_str(), fifo_link.c_str()), 0);
  // A directory, a non-UTF-8 file, a FIFO, symlinks to a FIFO and to /dev/zero, and /dev/null are
  // each refused with a reason and no values.
  const std::pair<std::string, std::string> rows[] = {
      {folder, "Is a directory"},   {binary, "not valid UTF-8 text"},
      {fifo, "not a regular file"}, {fifo_link, "not a regular file"},
      {zero, "not a regular file"}, {"/dev/null", "not a regular file"},
  };
  for (const auto& [path, reason] : rows) {
    IniResult got = parse_ini(path);
    EXPECT_EQ(got.errors,
              std::vector<std::string>{path + ": cannot read: " + reason});
  }
  // Root reads files regardless of mode bits, so the permission case runs only for other users.
  if (geteuid() != 0) {
    std::string locked = dir.write("locked.conf", "ListenPort 80\n");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(
        parse_ini(locked).errors,
        std::vector<std::string>{locked + ": cannot read: Permission denied"});
  }
}

}  // namespace
}  // namespace korvane

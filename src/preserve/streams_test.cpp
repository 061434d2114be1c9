/*
 * Checks stream preservation inside a temporary root: how entries are expanded and read at load,
 * the file names and paths, and what preserve_streams writes, with which modes and which logged
 * error lines. StreamsTest puts the log directory at root_/log. Its preserve helper runs
 * read_stream_copies and then preserve_streams, with correlation id "C" unless a test gives
 * another, and discards the returned paths. error_lines then shows the failures.
 */
#include "preserve/streams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "core/util.h"
#include "preserve/testutil.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StreamsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    log_ = root_ / "log";
  }
  void preserve(const ValueList& entries, std::optional<std::string> out,
                std::optional<std::string> err, std::string_view id = "C") {
    preserve_streams(read_stream_copies(entries), out, err, log_.string(), id);
  }
  fs::path log_;
};

// Builds one preserveStreams entry; a flatten or filename that is none is left out of the map, so
// a test gives only the keys it needs.
Value entry(const char* stream, Value flatten = Value(),
            Value filename = Value()) {
  Value e = Value::map({{"stream", stream}});
  if (!flatten.is_none()) e.mutable_map().set("flatten", flatten);
  if (!filename.is_none()) e.mutable_map().set("filename", filename);
  return e;
}

TEST(ExpandPreserveStreamsTest, Table) {
  EXPECT_TRUE(expand_preserve_streams(Value()).empty());
  EXPECT_TRUE(expand_preserve_streams(false).empty());
  EXPECT_TRUE(expand_preserve_streams(Value::list({})).empty());
  EXPECT_THAT(expand_preserve_streams(true),
              ElementsAre(Value::map({{"stream", "stderr"}}),
                          Value::map({{"stream", "stdout"}})));
  const Value list =
      Value::list({entry("stdout", true, "o.txt"), entry("stderr")});
  // The list comes back item for item; it is compared by wrapping the result in a Value again.
  EXPECT_EQ(Value(expand_preserve_streams(list)), list);
  EXPECT_THROW(expand_preserve_streams("yes"), std::invalid_argument);
}

TEST(StreamNamesTest, FileNameAndPath) {
  EXPECT_EQ(stream_filename(entry("stdout")), "stdout.log");
  EXPECT_EQ(stream_filename(entry("stderr", Value(), "")), "stderr.log");
  EXPECT_EQ(stream_filename(entry("stderr", Value(), "e.txt")), "e.txt");
  EXPECT_EQ(stream_filename(entry("stderr", Value(), 7)), "7");
  EXPECT_EQ(stream_dest_path("F", false, "L", "C"), "L/C/F");
  EXPECT_EQ(stream_dest_path("F", true, "L/", "C"), "L/C_F");
}

// What each entry reads as, once at load: only a text stream is copied,
// only a true `flatten` flattens, a filled name of any kind is the name.
TEST(ReadStreamCopiesTest, Table) {
  const Value not_text = Value::map({{"stream", 5}});
  const ValueList entries{
      entry("stdout"),
      entry("stderr", true, "e.txt"),
      entry("stdout", "yes", 7),
      entry("stderr", 1, false),
      entry("both", false, Value::list({})),
      not_text,
      Value("stdout"),
  };
  // Row by row: "yes" and 1 are not the boolean true, so they do not flatten; false and an empty
  // list are not filled names; a numeric stream gives an empty stream and "5.log"; a bare text
  // entry has no stream key and gives "None.log".
  const std::vector<StreamCopy> copies{
      {"stdout", "stdout.log", false}, {"stderr", "e.txt", true},
      {"stdout", "7", false},          {"stderr", "stderr.log", false},
      {"both", "both.log", false},     {"", "5.log", false},
      {"", "None.log", false},
  };
  EXPECT_EQ(read_stream_copies(entries), copies);
  EXPECT_TRUE(read_stream_copies({}).empty());
}

TEST_F(StreamsTest, TrueWritesBothStreams) {
  // The CRLF in the output survives, so content is written without any newline translation.
  preserve(expand_preserve_streams(true), "out\r\n", "err");
  EXPECT_EQ(tree(log_),
            (std::vector<std::string>{"C", "C/stderr.log", "C/stdout.log"}));
  EXPECT_EQ(read(log_ / "C" / "stdout.log"), "out\r\n");
  EXPECT_EQ(read(log_ / "C" / "stderr.log"), "err");
  EXPECT_TRUE(sink_.lines().empty());
}

TEST_F(StreamsTest, FlattenAndFileName) {
  // The empty filename of the second entry falls back to "stderr.log".
  preserve({entry("stdout", true, "out.txt"), entry("stderr", false, "")}, "o",
           "e");
  EXPECT_EQ(tree(log_),
            (std::vector<std::string>{"C", "C/stderr.log", "C_out.txt"}));
}

// As private as the logs, also over a wider file an earlier run left, and
// the paths written are answered for volume preservation to leave alone.
TEST_F(StreamsTest, CopiesArePrivateAndAnswered) {
  // Made before the umask is cleared: a log folder open to others is
  // refused.
  write(log_ / "C" / "stdout.log", "old");
  // With the umask cleared, neither the 0666 chmod nor the mode of a new file is narrowed by the
  // process mask, so the 0640 seen afterwards comes from the code under test.
  const mode_t old_umask = umask(0);
  ASSERT_EQ(chmod((log_ / "C" / "stdout.log").c_str(), 0666), 0);
  // preserve_streams is called directly to get the answered paths, which come in entry order.
  const std::vector<std::string> written = preserve_streams(
      read_stream_copies({entry("stdout"), entry("stderr", true)}), "o", "e",
      log_.string(), "C");
  umask(old_umask);
  EXPECT_THAT(written, ElementsAre((log_ / "C" / "stdout.log").string(),
                                   (log_ / "C_stderr.log").string()));
  struct stat st;
  for (const fs::path& file : {log_ / "C/stdout.log", log_ / "C_stderr.log"}) {
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
  }
  // Four entries are removed: the log folder, C, C/stdout.log and C_stderr.log.
  ASSERT_EQ(fs::remove_all(log_), 4u);
  // This run uses the restored umask, so the newly made folder C gets 0750 less that umask.
  preserve({entry("stdout")}, "o", std::nullopt);
  ASSERT_EQ(stat((log_ / "C").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u & ~old_umask);
}

TEST_F(StreamsTest, EmptyOrMissingStreamWritesNothing) {
  // stdout is absent and stderr is empty, so both are skipped; no file is asked for, so the log
  // folder is never made.
  preserve(expand_preserve_streams(true), std::nullopt, "");
  preserve({}, "o", "e");
  EXPECT_FALSE(fs::exists(log_));
  preserve(expand_preserve_streams(true), std::nullopt, "e");
  EXPECT_EQ(tree(log_), (std::vector<std::string>{"C", "C/stderr.log"}));
}

TEST_F(StreamsTest, SameFileTwiceHoldsTheLaterEntry) {
  // Both entries open the same file with truncation, so the later entry's content stays; a later
  // call replaces it again.
  preserve({entry("stdout", Value(), "both.log"),
            entry("stderr", Value(), "both.log")},
           "first", "second");
  EXPECT_EQ(read(log_ / "C" / "both.log"), "second");
  preserve({entry("stdout", Value(), "both.log")}, "again", std::nullopt);
  EXPECT_EQ(read(log_ / "C" / "both.log"), "again");
}

TEST_F(StreamsTest, InvalidUtf8IsReplaced) {
  // The length is given explicitly so that the literal's bytes are taken exactly as written.
  preserve({entry("stdout")},
           std::string("a\xff\xfe"
                       "b\xe2\x82",
                       6),
           std::nullopt);
  EXPECT_EQ(read(log_ / "C" / "stdout.log"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST_F(StreamsTest, FailureIsLoggedAndTheNextEntryGoesOn) {
  // A regular file named C blocks the subfolder: mkdirat gives EEXIST, then openat fails and is
  // reported as File exists on the folder path. The flat stderr copy needs no subfolder and is
  // still written.
  write(log_ / "C", "a file where the folder must be");
  preserve({entry("stdout"), entry("stderr", true)}, "o", "e");
  const std::string path = (log_ / "C" / "stdout.log").string();
  EXPECT_THAT(error_lines(),
              ElementsAre("Stream preserve failed: failed to preserve stdout "
                          "to '" +
                          path + "': [Errno 17] File exists: '" +
                          (log_ / "C").string() + "'"));
  EXPECT_EQ(read(log_ / "C_stderr.log"), "e");
}

TEST_F(StreamsTest, UnsafeNamesAreRefused) {
  // With the correlation id "../up", the directory layout fails first on the file name "..",
  // because the file name is checked before the id; the flat layout's joined name "../up_x" holds
  // a "/". Neither check touches the disk, so the log folder is never made.
  preserve({entry("stdout", Value(), ".."), entry("stderr", true, "x")}, "o",
           "e", "../up");
  preserve({entry("stdout", Value(), "..")}, "o", std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "up_x"));
  EXPECT_FALSE(fs::exists(log_));
  const std::string l = log_.string();
  EXPECT_THAT(
      error_lines(),
      ElementsAre("Stream preserve failed: failed to preserve stdout to '" + l +
                      "/../up/..': file name is not a single file name: "
                      "'..'",
                  "Stream preserve failed: failed to preserve stderr to '" + l +
                      "/../up_x': file name is not a single file name: "
                      "'../up_x'",
                  "Stream preserve failed: failed to preserve stdout to '" + l +
                      "/C/..': file name is not a single file name: '..'"));
}

TEST_F(StreamsTest, LinkAtTheDestinationIsNotFollowed) {
  write(root_ / "target.txt", "untouched");
  fs::create_directories(log_ / "C");
  // A link at the file's name points to a file outside the log folder: the O_NOFOLLOW open refuses
  // it, the target keeps its content, and one error line carries ELOOP's message.
  fs::create_symlink(root_ / "target.txt", log_ / "C" / "stdout.log");
  preserve({entry("stdout")}, "o", std::nullopt);
  EXPECT_EQ(read(root_ / "target.txt"), "untouched");
  ASSERT_EQ(error_lines().size(), 1u);
  EXPECT_THAT(error_lines()[0], HasSubstr("Too many levels of symbolic links"));
}

TEST_F(StreamsTest, DefaultsForEmptyLogDirAndCorrelationId) {
  // An empty id gives the default id folder "unknown" below the test's log folder.
  preserve({entry("stdout")}, "o", std::nullopt, "");
  EXPECT_EQ(read(log_ / "unknown" / "stdout.log"), "o");
  // The default log folder is made when missing; removed again if so.
  const fs::path dir = "/var/log/korvane";
  // This part writes into the real default log folder, so the test records whether that folder
  // existed and removes only what it made; a fresh id keeps its file name from colliding with
  // others.
  const bool existed = fs::exists(dir);
  const std::string id = "test-" + new_uuid();
  preserve_streams(read_stream_copies({entry("stdout", true)}), "o",
                   std::nullopt, "", id);
  const fs::path file = dir / (id + "_stdout.log");
  EXPECT_EQ(read(file), "o");
  fs::remove(file);
  std::error_code ignored;
  if (!existed) fs::remove(dir, ignored);  // only when nobody else used it
}

}  // namespace
}  // namespace korvane

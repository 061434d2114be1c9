#include "executor/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/beneath.h"
#include "core/util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logger/logger.h"
#include "testing/syscall_hook.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class OutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "outputs-XXXXXX";
    root_ = mkdtemp(pattern.data());
    run_ = root_ + "/run";
    fs::create_directories(run_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Collects one single-value source.
  std::string collect(const std::string& source) {
    const Value cfg = Value::map(
        {{"output",
          Value::map({{"single_value", Value::map({{"source", source}})}})}});
    FileOutputs out =
        _collect_output_files(read_typed_alias(cfg).output, {}, run_);
    return out.find(source) != nullptr ? *out.find(source) : "(none)";
  }

  std::string root_;
  std::string run_;
};

// The entry names of an archive, by default as libzip reads them (UTF-8),
// with ZIP_FL_ENC_RAW as stored.
std::vector<std::string> zip_names(const std::string& base64,
                                   zip_flags_t flags = 0) {
  const std::string bytes = *base64_decode(base64);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src =
      zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  std::vector<std::string> names;
  if (archive == nullptr) {
    zip_source_free(src);
    return names;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    names.push_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), flags));
  }
  zip_discard(archive);
  return names;
}

TEST_F(OutputsTest, FolderHoldsRegularFilesInWalkOrderOnly) {
  for (const char* name : {"out/c", "out/B", "out/a", "out/s/x", "out/s/t/y"}) {
    write(run_ + "/" + name, name);
  }
  write(root_ + "/secret", "secret");
  ASSERT_EQ(mkfifo((run_ + "/out/fifo").c_str(), 0600), 0);
  fs::create_symlink(root_ + "/secret", run_ + "/out/link");
  fs::create_directory_symlink(root_, run_ + "/out/up");
  EXPECT_THAT(zip_names(collect("out/")),
              ElementsAre("B", "a", "c", "s/x", "s/t/y"));
  EXPECT_EQ(collect("out/fifo"), "");
  EXPECT_EQ(collect("out/link"), "");
  EXPECT_EQ(collect("out/up/"), "");
  EXPECT_EQ(collect("out/a"), "out/a");
}

// A file listed as a file and swapped for a link before it is opened is
// skipped like one swapped for a FIFO or removed. The swap is made while
// the first file's open is held, after the folder was listed.
TEST_F(OutputsTest, FileSwappedForALinkMidWalkIsSkipped) {
  write(run_ + "/out/a", "a");
  write(run_ + "/out/b", "b");
  write(root_ + "/secret", "secret");
  bool held = false;
  const int got = korvane::testing::run_with_syscall_hook(
      {SYS_openat, 2, O_PATH},
      [&] {
        try {
          return zip_names(collect("out/")) == std::vector<std::string>{"b"}
                     ? 0
                     : 2;
        } catch (const std::exception&) {
          return 1;
        }
      },
      [&] {
        fs::create_symlink(root_ + "/secret", run_ + "/out/a.new");
        fs::rename(run_ + "/out/a.new", run_ + "/out/a");
      },
      &held);
  if (got == -1) GTEST_SKIP() << "no seccomp user notifications here";
  EXPECT_TRUE(held);
  EXPECT_EQ(got, 0) << "1: the collection failed; 2: other archive entries";
}

// Entry names keep their bytes whatever they are; a UTF-8 name reads back
// as UTF-8.
TEST_F(OutputsTest, EntryNamesKeepTheirBytes) {
  const std::vector<std::string> names = {
      "a\x01"
      "b",
      "caf\xc3\xa9", "tab\t", "\xff\xfe"};
  for (const std::string& name : names) write(run_ + "/out/" + name, name);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  const std::string text = collect("out/");
  EXPECT_EQ(zip_names(text, ZIP_FL_ENC_RAW), sorted);
  EXPECT_THAT(zip_names(text), ::testing::Contains("caf\xc3\xa9"));
}

// The answer counts what the archive holds besides the data: empty files
// under long names fail the run at the bound, before they are all read.
TEST_F(OutputsTest, ArchiveHeadersCountAgainstTheAnswer) {
  beneath::UniqueFd cur =
      beneath::make_dirs(beneath::open_root(run_).value().get(), "out").value();
  const std::string level(255, 'n');
  for (int i = 0; i < 250; ++i) {
    ASSERT_EQ(mkdirat(cur.get(), level.c_str(), 0700), 0);
    cur.reset(openat(cur.get(), level.c_str(), O_RDONLY | O_DIRECTORY));
  }
  for (int i = 0; i < 2000; ++i) {
    const std::string name = level.substr(0, 250) + std::to_string(i);
    ::close(openat(cur.get(), name.c_str(), O_WRONLY | O_CREAT, 0600));
  }
  EXPECT_THROW(collect("out/"), std::length_error);
}

// A file of control characters fits as it is, but not as a JSON member,
// where each becomes six characters.
TEST_F(OutputsTest, JsonEscapesCountAgainstTheAnswer) {
  write(run_ + "/controls", std::string(12 << 20, '\x01'));
  EXPECT_EQ(collect("controls").size(), size_t{12} << 20);
  const Value cfg = Value::map(
      {{"output",
        Value::map({{"multiple_values", Value(ValueList{Value::map(
                                            {{"parameter_name", "c"},
                                             {"source", "controls"}})})}})}});
  EXPECT_THROW(_collect_output_files(read_typed_alias(cfg).output, {}, run_),
               std::length_error);
}

OutputSection single_output(const std::string& source) {
  return read_typed_alias(
             Value::map({{"output",
                          Value::map({{"single_value",
                                       Value::map({{"source", source}})}})}}))
      .output;
}

// A file output's text is its bytes with each undecodable sequence as
// U+FFFD and line ends as LF. A text made beside the bytes counts in the
// run's share before it is made; the bytes go back once freed.
TEST_F(OutputsTest, FileTextCountsInTheShareBeforeItIsMade) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
    size_t made;  // bytes of a text made beside them (0: none)
  } cases[] = {
      {"valid", "caf\xC3\xA9\r\nline\rend\n", "caf\xC3\xA9\nline\nend\n", 0},
      {"invalid", "\xFF\xFE\x80", r + r + r, 9},
      {"mixed", "a\xE2\x82\r\nb\xC3", "a" + r + "\nb" + r, 10},
      {"empty", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(run_ + "/out", c.bytes);
    AnswerMemory memory;
    const std::unique_ptr<AnswerMemory::Lease> share = memory.enter();
    ASSERT_NE(share, nullptr);
    AnswerBound bound(single_output("out"), 0, share.get());
    FileOutputs out =
        _collect_output_files(single_output("out"), {}, run_, &bound);
    ASSERT_NE(out.find("out"), nullptr);
    EXPECT_EQ(*out.find("out"), c.text);
    EXPECT_EQ(memory.peak(), c.bytes.size() + c.made);
    EXPECT_EQ(share->held(), c.made != 0 ? c.made : c.bytes.size());
  }
}

// Binary bytes whose text could not fit the answer fail the run before
// the text is made; line ends the text joins count as joined.
TEST_F(OutputsTest, FileTextPastTheAnswerFailsBeforeItIsMade) {
  const size_t mib = size_t{1} << 20;
  const auto crlf = [](size_t pairs) {
    std::string s;
    for (size_t i = 0; i < pairs; ++i) s += "\r\n";
    return s;
  };
  const struct {
    const char* name;
    std::string bytes;
    size_t text;  // 0: fails
  } cases[] = {
      {"binary tripled past the answer", std::string(30 * mib, '\xFF'), 0},
      {"fits once line ends join",
       std::string(10 * mib, '\xFF') + crlf(20 * mib), 50 * mib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(run_ + "/out", c.bytes);
    AnswerMemory memory(8 * kRunMemoryLimit);
    const std::unique_ptr<AnswerMemory::Lease> share = memory.enter();
    AnswerBound bound(single_output("out"), 0, share.get());
    if (c.text == 0) {
      EXPECT_THROW(
          _collect_output_files(single_output("out"), {}, run_, &bound),
          std::length_error);
      EXPECT_EQ(memory.peak(), c.bytes.size());
    } else {
      FileOutputs out =
          _collect_output_files(single_output("out"), {}, run_, &bound);
      EXPECT_EQ(out.find("out")->size(), c.text);
    }
  }
}

// A run takes the end of its collection as a value: the outputs, or why
// there are none (past the bound, with the streams counted first; or no
// room in the answer memory, which answers the request busy).
TEST_F(OutputsTest, ARunTakesTheCollectionsEndAsAValue) {
  const std::string limit_text = "the run's outputs exceed the limit of " +
                                 std::to_string(kRunMemoryLimit >> 20) +
                                 " MiB that one answer may hold";
  const struct {
    const char* name;
    const char* source;   // the answer's one value
    size_t already_read;  // what the run read before (its streams)
    bool memory_full;     // another run holds all the answer memory
    std::string out;      // the captured standard output
    bool fails;
    bool no_room;
  } cases[] = {
      {"collected", "out", 0, false, "", false, false},
      {"read past the bound", "out", kRunMemoryLimit, false, "", true, false},
      {"streams past the answer", "%stdOut", 0, false,
       std::string(kRunMemoryLimit + 1, 'x'), true, false},
      {"no room for what is read", "out", 0, true, "", true, true},
  };
  write(run_ + "/out", "0123456789");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerMemory memory(1000, std::chrono::milliseconds(1));
    const std::unique_ptr<AnswerMemory::Lease> share = memory.enter();
    const std::unique_ptr<AnswerMemory::Lease> other = memory.enter();
    ASSERT_TRUE(share && other);
    if (c.memory_full) {
      ASSERT_TRUE(share->take(4));     // as the streams were
      ASSERT_TRUE(other->take(1000));  // runs over: no one else may
    }
    const OutputSection output = single_output(c.source);
    AnswerBound bound(output, c.already_read, share.get());
    const Result<FileOutputs, CollectFailure> got =
        _collect_run_outputs(output, {}, run_, bound, c.out, "");
    if (!c.fails) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      ASSERT_NE(got->find("out"), nullptr);
      EXPECT_EQ(*got->find("out"), "0123456789");
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().no_room, c.no_room);
    if (!c.no_room) {
      EXPECT_EQ(got.error().message, limit_text);
    }
  }
}

// A link in the middle of an output path is never followed.
TEST_F(OutputsTest, LinkOnTheWayGivesTheEmptyText) {
  write(root_ + "/host/hostname", "host");
  fs::create_directories(run_ + "/out");
  fs::create_directory_symlink(root_ + "/host", run_ + "/out/sub");
  fs::create_symlink(root_ + "/host/hostname", run_ + "/out/file");
  logger::CaptureSink capture;
  EXPECT_EQ(collect("out/sub/hostname"), "");
  EXPECT_EQ(collect("out/sub/"), "");
  EXPECT_EQ(collect("out/file"), "");
  EXPECT_EQ(zip_names(collect("out/")).size(), 0u);
  std::vector<std::string> warnings;
  for (const auto& line : capture.lines()) {
    if (line.level == logger::Level::kWarning) warnings.push_back(line.text);
  }
  EXPECT_THAT(warnings,
              ElementsAre("Output 'out/sub/hostname' is or passes a symbolic "
                          "link; its value is empty",
                          "Output 'out/sub/' passes a symbolic link; its "
                          "value is empty",
                          "Output 'out/file' is or passes a symbolic link; "
                          "its value is empty"));
}

// A run under another account is read only what it owns alone: a hard
// link it made to a file it may not read is no output of its own.
TEST_F(OutputsTest, ARunUnderAnotherAccountGetsOnlyItsOwnFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  constexpr uid_t kRun = 65534;
  write(root_ + "/secret", "secret");
  write(run_ + "/out/own.txt", "own");
  write(run_ + "/out/root.txt", "root's");
  ASSERT_EQ(::link((root_ + "/secret").c_str(), (run_ + "/out/hard").c_str()),
            0);
  for (const char* name : {"/out", "/out/own.txt", "/out/hard"}) {
    ASSERT_EQ(::chown((run_ + name).c_str(), kRun, kRun), 0);
  }
  const Value cfg = Value::map(
      {{"output",
        Value::map({{"multiple_values",
                     Value::list({Value::map({{"source", "out/own.txt"}}),
                                  Value::map({{"source", "out/root.txt"}}),
                                  Value::map({{"source", "out/hard"}}),
                                  Value::map({{"source", "out/"}})})}})}});
  logger::CaptureSink capture;
  FileOutputs as_run = _collect_output_files(read_typed_alias(cfg).output, {},
                                             run_, nullptr, kRun);
  EXPECT_EQ(*as_run.find("out/own.txt"), "own");
  EXPECT_EQ(*as_run.find("out/root.txt"), "");
  EXPECT_EQ(*as_run.find("out/hard"), "");
  EXPECT_THAT(zip_names(*as_run.find("out/")), ElementsAre("own.txt"));
  std::vector<std::string> warnings;
  for (const auto& line : capture.lines()) warnings.push_back(line.text);
  EXPECT_THAT(
      warnings,
      ElementsAre(HasSubstr("'out/root.txt' is not owned by the run's account"),
                  HasSubstr("'out/hard' has more than one link"),
                  "Output 'out/': 2 files with more than one link or not "
                  "owned by the run's account left out"));
  // The service's own runs read what is there.
  FileOutputs as_service =
      _collect_output_files(read_typed_alias(cfg).output, {}, run_);
  EXPECT_EQ(*as_service.find("out/hard"), "secret");
}

// Folders are made for the path as written, so "out/." and "out/x/.."
// get theirs like any other file source; "." or ".." as the whole folder
// part adds nothing, and climbing out is refused.
TEST_F(OutputsTest, OutputFoldersAreMadeForThePathAsWritten) {
  ValueList multiple;
  for (const char* source :
       {"a/.", "b/x/..", "c/./", "d/y/../", "./e", "../f/g", "h/../../i/j"}) {
    multiple.push_back(
        Value::map({{"parameter_name", "p"}, {"source", source}}));
  }
  const Value cfg = Value::map(
      {{"output", Value::map({{"multiple_values", Value(multiple)}})}});
  ASSERT_TRUE(
      _precreate_output_dirs(read_typed_alias(cfg).output, {}, run_).ok());
  std::vector<std::string> made;
  for (const auto& entry : fs::recursive_directory_iterator(run_)) {
    made.push_back(fs::relative(entry.path(), run_).string());
  }
  std::sort(made.begin(), made.end());
  EXPECT_THAT(made, ElementsAre("a", "b", "b/x", "c", "d", "d/y"));
  EXPECT_FALSE(fs::exists(root_ + "/f"));
  EXPECT_FALSE(fs::exists(root_ + "/i"));
}

TEST_F(OutputsTest, FolderDeeperThanTheBoundFailsTheCollection) {
  beneath::UniqueFd cur =
      beneath::make_dirs(beneath::open_root(run_).value().get(), "out").value();
  for (size_t i = 0; i <= beneath::kMaxTreeDepth; ++i) {
    ASSERT_EQ(mkdirat(cur.get(), "d", 0700), 0);
    cur.reset(openat(cur.get(), "d", O_RDONLY | O_DIRECTORY));
  }
  try {
    collect("out/");
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("deeper than 1024 levels"));
  }
}

// A sparse file costs no disk but would cost memory: past the run's bound
// the collection fails before reading it.
TEST_F(OutputsTest, MoreThanTheRunMayHoldFails) {
  write(run_ + "/out/big", "");
  fs::resize_file(run_ + "/out/big", off_t{1} << 30);
  EXPECT_THROW(collect("out/"), std::length_error);
  EXPECT_THROW(collect("out/big"), std::length_error);
  write(run_ + "/small", "ok");
  const Value cfg = Value::map(
      {{"output",
        Value::map({{"single_value", Value::map({{"source", "small"}})}})}});
  AnswerBound almost_spent(read_typed_alias(cfg).output, kRunMemoryLimit - 1);
  EXPECT_THROW(_collect_output_files(read_typed_alias(cfg).output, {}, run_,
                                     &almost_spent),
               std::length_error);
}

}  // namespace
}  // namespace korvane

#include "executor/zip_archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/util.h"

namespace korvane {
namespace {

// The entries of an archive as libzip reads it back: name and data.
std::vector<ZipEntry> read_back(const std::string& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src =
      zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* zip =
      src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error)
          : nullptr;
  zip_error_fini(&error);
  if (zip == nullptr) {
    if (src) zip_source_free(src);
    throw std::runtime_error("not an archive");
  }
  std::vector<ZipEntry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    std::string data(st.size, '\0');
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(file, nullptr);
    if (file == nullptr) break;
    EXPECT_EQ(zip_fread(file, data.data(), data.size()),
              static_cast<zip_int64_t>(data.size()));
    zip_fclose(file);
    entries.push_back(
        {zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW),
         std::move(data)});
  }
  zip_close(zip);
  return entries;
}

std::string random_bytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Archives of one piece and of many (random data does not shrink) read
// back as what went in, names with their bytes.
TEST(ZipArchiveTest, ReadsBackAsWritten) {
  struct Case {
    const char* label;
    std::vector<ZipEntry> entries;
  };
  const std::vector<Case> cases = {
      {"small", {{"a.txt", "hello"}, {"sub/b.txt", std::string(100, 'b')}}},
      {"names as bytes", {{"caf\xc3\xa9", "x"}, {"raw\xff", "y"}}},
      {"across pieces", {{"r.bin", random_bytes(size_t{5} << 20)}, {"z", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    size_t checked = 0;
    std::vector<ZipEntry> entries = c.entries;
    const Result<std::string> text =
        zip_base64(std::move(entries), [&](size_t size) { checked = size; });
    ASSERT_TRUE(text.ok()) << text.error().message;
    const std::optional<std::string> archive = base64_decode(*text);
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(archive->size(), checked);
    const std::vector<ZipEntry> back = read_back(*archive);
    ASSERT_EQ(back.size(), c.entries.size());
    for (size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].name, c.entries[i].name);
      EXPECT_TRUE(back[i].data == c.entries[i].data) << back[i].name;
    }
  }
}

// A check that refuses the size ends the call with its error.
TEST(ZipArchiveTest, CheckSeesTheSizeFirst) {
  std::vector<ZipEntry> entries = {{"a", "data"}};
  EXPECT_THROW(static_cast<void>(zip_base64(
                   std::move(entries),
                   [](size_t) { throw std::length_error("too big"); })),
               std::length_error);
}

// An entry libzip refuses (a name it holds already) is answered with
// libzip's reason, not thrown.
TEST(ZipArchiveTest, AnEntryLibzipRefusesComesBackWithItsReason) {
  std::vector<ZipEntry> entries = {{"twice", "a"}, {"twice", "b"}};
  const Result<std::string> text =
      zip_base64(std::move(entries), [](size_t) {});
  ASSERT_FALSE(text.ok());
  const std::string& why = text.error().message;
  EXPECT_TRUE(why.starts_with("cannot add ")) << why;
  EXPECT_NE(why.find("twice"), std::string::npos) << why;
}

// With the run's share, the archive counts while it is written beside
// the data it is made of, and the share ends holding the text alone.
TEST(ZipArchiveTest, CountsInTheSharePiecesWhileTheyAreHeld) {
  AnswerMemory memory;
  std::unique_ptr<AnswerMemory::Lease> share = memory.enter();
  ASSERT_NE(share, nullptr);
  const size_t data = size_t{3} << 20;
  std::vector<ZipEntry> entries = {{"r.bin", random_bytes(data)}};
  ASSERT_TRUE(share->take(data));  // as the files were read
  const Result<std::string> text = zip_base64(
      std::move(entries), [](size_t) {}, share.get());
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(share->held(), text->size());
  // Random data does not shrink: the archive was held whole beside it.
  EXPECT_GE(memory.peak(), data * 2);
}

// A share that gets no room ends the making with NoRoom, and takes back
// nothing it had not held before.
TEST(ZipArchiveTest, NoRoomInTheShareEndsTheMaking) {
  AnswerMemory memory(1000, std::chrono::milliseconds(1));
  std::unique_ptr<AnswerMemory::Lease> share = memory.enter();
  std::unique_ptr<AnswerMemory::Lease> other = memory.enter();
  ASSERT_TRUE(share && other);
  ASSERT_TRUE(share->take(4));
  ASSERT_TRUE(other->take(1000));  // runs over: no one else may
  std::vector<ZipEntry> entries = {{"a", "data"}};
  EXPECT_THROW(static_cast<void>(zip_base64(
                   std::move(entries), [](size_t) {}, share.get())),
               AnswerMemory::NoRoom);
  EXPECT_EQ(share->held(), 4u);
  EXPECT_EQ(memory.in_use(), 1004u);
}

}  // namespace
}  // namespace korvane

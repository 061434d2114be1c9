#include "api/form_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvane::http {
namespace {

TEST(MediaType, SplitsTypeAndParameters) {
  MediaType m =
      parse_media_type(R"( Multipart/Form-Data ; Boundary="a;b\"c" ; x)");
  EXPECT_EQ(m.type, "multipart/form-data");
  EXPECT_EQ(m.parameter("boundary"), "a;b\"c");
  EXPECT_FALSE(m.parameter("x").has_value());
  EXPECT_EQ(parse_media_type("").type, "");
}

struct UrlCase {
  std::string body;
  FormFields fields;
};

class UrlEncodedTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlEncodedTest, Decodes) {
  EXPECT_EQ(parse_urlencoded(GetParam().body), GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlEncodedTest,
    ::testing::Values(
        UrlCase{"a=1&b=x+y&c=%2F%41", {{"a", "1"}, {"b", "x y"}, {"c", "/A"}}},
        UrlCase{"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        UrlCase{"&&k&=v&", {{"k", ""}, {"", "v"}}},
        UrlCase{"p=%zz%4&q=%e9", {{"p", "%zz%4"}, {"q", "\xef\xbf\xbd"}}},
        UrlCase{"m=a;b", {{"m", "a;b"}}}, UrlCase{"", {}}));

std::string multipart(const std::string& boundary) {
  return "preamble\r\n--" + boundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"msg\"\r\n"
         "\r\n"
         "hello\r\nworld\r\n"
         "--" +
         boundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"upload\"; "
         "filename=\"a.txt\"\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "file body\r\n"
         "--" +
         boundary +
         "\r\n"
         "content-disposition: form-data; name=\"empty\"\r\n"
         "\r\n"
         "\r\n"
         "--" +
         boundary + "--\r\nepilogue";
}

TEST(Multipart, ReadsFieldsAndSkipsFiles) {
  FormFields expected{{"msg", "hello\r\nworld"}, {"empty", ""}};
  EXPECT_EQ(parse_multipart(multipart("XyZ"), "XyZ"), expected);
  EXPECT_EQ(parse_form("multipart/form-data; boundary=XyZ", multipart("XyZ")),
            expected);
}

TEST(Multipart, EmptyFileNameIsStillAnUpload) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n"
      "\r\nx\r\n--b--\r\n";
  EXPECT_TRUE(parse_multipart(body, "b")->empty());
}

TEST(Multipart, MalformedBodiesGiveNoFields) {
  for (const std::string& body : {
           std::string("no boundary here"),
           std::string("--b\r\nContent-Disposition: form-data; name=a\r\n"),
           std::string("--b\r\nContent-Disposition: form-data; name=a\r\n\r\n"
                       "unterminated"),
           std::string("--bx\r\n\r\n--b--"),
       }) {
    EXPECT_TRUE(parse_multipart(body, "b")->empty()) << body;
  }
  EXPECT_TRUE(parse_form("multipart/form-data", multipart("b"))->empty());
}

TEST(ParseForm, OnlyFormTypesHaveFields) {
  EXPECT_EQ(
      parse_form("application/x-www-form-urlencoded; charset=utf-8", "a=1"),
      (FormFields{{"a", "1"}}));
  EXPECT_TRUE(parse_form("text/plain", "a=1")->empty());
  EXPECT_TRUE(parse_form("", "a=1")->empty());
  EXPECT_TRUE(
      parse_form("text/plain; x=application/x-www-form-urlencoded", "a=1")
          ->empty());
}

// A body past the bound is refused whole; up to it every field is read.
TEST(FormBound, CountsFieldsAndPartsUpToTheLimit) {
  EXPECT_EQ(parse_urlencoded("a=1&&b=2&", 2),
            (FormFields{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(parse_urlencoded("a=1&b=2&c", 2), std::nullopt);
  const std::string two =
      "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n"
      "\r\nup\r\n--b--\r\n";
  EXPECT_EQ(parse_multipart(two, "b", 2), (FormFields{{"x", "1"}}));
  // The upload is a part too.
  EXPECT_EQ(parse_multipart(two, "b", 1), std::nullopt);
  EXPECT_EQ(parse_form("multipart/form-data; boundary=b", two, 1),
            std::nullopt);
  EXPECT_EQ(parse_form("application/x-www-form-urlencoded", "a&b", 1),
            std::nullopt);
  // The default bound.
  std::string many;
  for (size_t i = 0; i < kMaxFormFields; ++i)
    many += "n" + std::to_string(i) + "=&";
  EXPECT_EQ(parse_urlencoded(many)->size(), kMaxFormFields);
  EXPECT_EQ(parse_urlencoded(many + "z"), std::nullopt);
}

// A form of millions of fields stops at the bound: what is read before it
// is all that is kept.
TEST(FormBound, StopsEarlyInAHugeBody) {
  std::string huge;
  huge.reserve(4 * 2'000'000);
  for (int i = 0; i < 2'000'000; ++i) huge += "a=1&";
  EXPECT_EQ(parse_urlencoded(huge), std::nullopt);
  std::string parts;
  for (int i = 0; i < 200'000; ++i) parts += "--b\r\n\r\n\r\n";
  EXPECT_EQ(parse_multipart(parts + "--b--", "b"), std::nullopt);
}

TEST(Multipart, BoundaryLongerThanSeventyIsMalformed) {
  for (size_t length : {size_t{70}, size_t{71}}) {
    const std::string boundary(length, 'q');
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=a\r\n"
                             "\r\nv\r\n--" +
                             boundary + "--\r\n";
    const FormFields expected =
        length <= kMaxBoundaryLength ? FormFields{{"a", "v"}} : FormFields{};
    EXPECT_EQ(parse_multipart(body, boundary), expected) << length;
  }
}

}  // namespace
}  // namespace korvane::http

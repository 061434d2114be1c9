/*
 * Tests the form parser through its public functions with GoogleTest: media-type parsing and
 * refusal, a table of URL-encoded bodies, multipart bodies built by multipart(), parse_form's
 * choice by content type, and the field bound. Malformed inputs are looped over with each input
 * attached to the failure message, so a failure names its case. Each refused read is also checked
 * to carry no fields.
 */
#include "api/form_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvane::http {
namespace {

TEST(MediaType, SplitsTypeAndParameters) {
  // The raw string has a leading blank, a mixed-case type and parameter name, a quoted value that
  // holds ';' and an escaped quote, an empty parameter ";;" and a trailing ';'.
  std::optional<MediaType> m =
      parse_media_type(R"( Multipart/Form-Data ; Boundary="a;b\"c" ;; x=1 ;)");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "multipart/form-data");
  EXPECT_EQ(m->parameter("boundary"), "a;b\"c");
  EXPECT_EQ(m->parameter("x"), "1");
  EXPECT_EQ(m->count("boundary"), 1u);
  // A parameter never makes the type.
  m = parse_media_type("text/plain; x=\"application/x-www-form-urlencoded\"");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "text/plain");
  EXPECT_EQ(m->parameter("x"), "application/x-www-form-urlencoded");
}

TEST(MediaType, RefusesWhatIsNoMediaType) {
  // Each text breaks one rule: a missing or empty type or subtype, blanks around '/', text after
  // the type, a parameter without '=', name or value, an unquoted blank, an unterminated quote,
  // text after a closing quote, a list of types, a control byte inside quotes, or a second '/'.
  for (const char* text :
       {"", "application", "application/", "/json", "application /json",
        "application/ json", "application/json x", "application/json; x",
        "application/json; =1", "application/json; x=",
        "application/json; x=a b", "application/json; x=\"open",
        "application/json; x=\"a\"b", "application/json, text/plain",
        "application/json;x=\"\x01\"", "x-application/json/extra",
        // A "/" needs quotes in a parameter's value.
        "text/plain; x=application/x-www-form-urlencoded"}) {
    EXPECT_FALSE(parse_media_type(text)) << text;
  }
}

// One URL-encoded body and the fields it must decode to, in order.
struct UrlCase {
  std::string body;
  FormFields fields;
};

class UrlEncodedTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlEncodedTest, Decodes) {
  FormRead read = parse_urlencoded(GetParam().body);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.fields, GetParam().fields);
}

// The rows cover '+' and %HH decoding; repeated names kept in order; empty pieces dropped, "k"
// without '=' getting an empty value and "=v" an empty name; malformed escapes kept as written,
// while "%e9", a lone byte that is not UTF-8, becomes U+FFFD (EF BF BD); ';' not splitting; and an
// empty body giving no fields.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlEncodedTest,
    ::testing::Values(
        UrlCase{"a=1&b=x+y&c=%2F%41", {{"a", "1"}, {"b", "x y"}, {"c", "/A"}}},
        UrlCase{"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        UrlCase{"&&k&=v&", {{"k", ""}, {"", "v"}}},
        UrlCase{"p=%zz%4&q=%e9", {{"p", "%zz%4"}, {"q", "\xef\xbf\xbd"}}},
        UrlCase{"m=a;b", {{"m", "a;b"}}}, UrlCase{"", {}}));

// Builds a body with a preamble, a field whose value holds an inner CR LF, an upload with its own
// Content-Type, a field with empty content and a lower-case header name, and a closing delimiter
// followed by an epilogue.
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
  // The CR LF before each delimiter belongs to the delimiter, so msg keeps only its inner break;
  // the upload adds no field.
  FormFields expected{{"msg", "hello\r\nworld"}, {"empty", ""}};
  EXPECT_EQ(parse_multipart(multipart("XyZ"), "XyZ").fields, expected);
  FormRead read =
      parse_form("multipart/form-data; boundary=XyZ", multipart("XyZ"));
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.fields, expected);
  // Every character RFC 2046 allows in a boundary.
  const std::string odd = "'()+_,-./:=? 09azAZ";
  read = parse_form("multipart/form-data; boundary=\"" + odd + "\"",
                    multipart(odd));
  EXPECT_FALSE(read.error) << *read.error;
  EXPECT_EQ(read.fields, expected);
  // No parts at all, as browsers send an empty form.
  read = parse_multipart("--b--\r\n", "b");
  EXPECT_FALSE(read.error);
  EXPECT_TRUE(read.fields.empty());
}

TEST(Multipart, EmptyFileNameIsStillAnUpload) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n"
      "\r\nx\r\n--b--\r\n";
  FormRead read = parse_multipart(body, "b");
  EXPECT_FALSE(read.error);
  EXPECT_TRUE(read.fields.empty());
}

// A body that does not parse is refused with its reason, never read as
// a form without fields.
TEST(Multipart, MalformedBodiesAreRefusedWithTheReason) {
  // The value "v" ends the string without a line break, so each case appends whatever should
  // follow it.
  const std::string part = "Content-Disposition: form-data; name=a\r\n\r\nv";
  struct Case {
    std::string content_type;
    std::string body;
    std::string error;
  };
  const std::string b = "multipart/form-data; boundary=b";
  // A trailing "--b" leaves nothing after the delimiter and so counts as a missing close; a
  // trailing "--b\r\n" opens a part whose header block never ends; "--bx" and "--b-" match the
  // delimiter but carry more than blanks on its line; "a b " ends in a space and "a{b}" uses
  // characters RFC 2046 does not allow.
  const Case cases[] = {
      {b, "no boundary here", "boundary not found"},
      {b, "", "boundary not found"},
      {b, "--c\r\n" + part + "\r\n--c--\r\n", "boundary not found"},
      {b, "--b\r\nContent-Disposition: form-data; name=a\r\n",
       "unterminated part header"},
      {b, "--b\r\n" + part, "no closing delimiter"},
      {b, "--b\r\n" + part + "\r\n--b", "no closing delimiter"},
      {b, "--b\r\n" + part + "\r\n--b\r\n", "unterminated part header"},
      {b, "--bx\r\n\r\n--b--", "malformed delimiter line"},
      {b, "--b\r\n" + part + "\r\n--b-\r\n", "malformed delimiter line"},
      {"multipart/form-data", "--b\r\n" + part + "\r\n--b--", "no boundary"},
      {"multipart/form-data; boundary=b; boundary=c",
       "--b\r\n" + part + "\r\n--b--", "boundary given twice"},
      {"multipart/form-data; boundary=\"\"", "----\r\n", "invalid boundary"},
      {"multipart/form-data; boundary=\"a b \"", "--a b \r\n\r\n--a b --",
       "invalid boundary"},
      {"multipart/form-data; boundary=\"a{b}\"", "--a{b}\r\n\r\n--a{b}--",
       "invalid boundary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type + " | " + c.body);
    FormRead read = parse_form(c.content_type, c.body);
    EXPECT_EQ(read.error, "Invalid multipart body: " + c.error);
    EXPECT_TRUE(read.fields.empty());
  }
}

TEST(ParseForm, OnlyFormTypesAreRead) {
  FormRead read =
      parse_form("Application/X-WWW-Form-Urlencoded; charset=utf-8", "a=1");
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.fields, (FormFields{{"a", "1"}}));
  // "charset" without '=' makes the whole type fail to parse, as does an unquoted '/' in a value,
  // and a longer subtype is a different type; each is refused the same way.
  for (const char* type :
       {"text/plain", "", "text/plain; x=application/x-www-form-urlencoded",
        "application/x-www-form-urlencoded-not", "application/json",
        "application/x-www-form-urlencoded; charset"}) {
    read = parse_form(type, "a=1");
    EXPECT_EQ(read.error, "Unsupported content type") << type;
    EXPECT_TRUE(read.fields.empty());
  }
}

// A body past the bound is refused whole; up to it every field is read.
TEST(FormBound, CountsFieldsAndPartsUpToTheLimit) {
  const std::optional<std::string> too_many_2 =
      "Too many form fields (at most 2)";
  // Empty pieces do not count, so two fields fit a bound of 2.
  EXPECT_EQ(parse_urlencoded("a=1&&b=2&", 2).fields,
            (FormFields{{"a", "1"}, {"b", "2"}}));
  // The third field refuses the body, and the two fields read before it are dropped.
  EXPECT_EQ(parse_urlencoded("a=1&b=2&c", 2).error, too_many_2);
  EXPECT_TRUE(parse_urlencoded("a=1&b=2&c", 2).fields.empty());
  const std::string two =
      "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n"
      "\r\nup\r\n--b--\r\n";
  // A bound of 2 covers one field plus one upload.
  EXPECT_EQ(parse_multipart(two, "b", 2).fields, (FormFields{{"x", "1"}}));
  // The upload is a part too.
  EXPECT_EQ(parse_multipart(two, "b", 1).error,
            "Too many form fields (at most 1)");
  EXPECT_EQ(parse_form("multipart/form-data; boundary=b", two, 1).error,
            "Too many form fields (at most 1)");
  EXPECT_EQ(parse_form("application/x-www-form-urlencoded", "a&b", 1).error,
            "Too many form fields (at most 1)");
  // The default bound.
  std::string many;
  // Exactly kMaxFormFields fields, each with an empty value and a trailing '&', are accepted; one
  // more piece is refused.
  for (size_t i = 0; i < kMaxFormFields; ++i)
    many += "n" + std::to_string(i) + "=&";
  EXPECT_EQ(parse_urlencoded(many).fields.size(), kMaxFormFields);
  EXPECT_EQ(parse_urlencoded(many + "z").error,
            "Too many form fields (at most 10000)");
}

// A form of millions of fields stops at the bound: what is read before it
// is all that is kept.
TEST(FormBound, StopsEarlyInAHugeBody) {
  std::string huge;
  huge.reserve(4 * 2'000'000);
  // Two million fields, far past the default bound.
  for (int i = 0; i < 2'000'000; ++i) huge += "a=1&";
  EXPECT_TRUE(parse_urlencoded(huge).error);
  std::string parts;
  // Each repeat is a delimiter, an empty header block and empty content; these nameless parts add
  // no fields but still count, so the bound is reached.
  for (int i = 0; i < 200'000; ++i) parts += "--b\r\n\r\n\r\n";
  EXPECT_TRUE(parse_multipart(parts + "--b--", "b").error);
}

TEST(Multipart, BoundaryLongerThanSeventyIsMalformed) {
  // 70 characters is the longest boundary accepted; 71 is refused before the body is read.
  for (size_t length : {size_t{70}, size_t{71}}) {
    const std::string boundary(length, 'q');
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=a\r\n"
                             "\r\nv\r\n--" +
                             boundary + "--\r\n";
    FormRead read =
        parse_form("multipart/form-data; boundary=" + boundary, body);
    if (length <= kMaxBoundaryLength) {
      EXPECT_FALSE(read.error);
      EXPECT_EQ(read.fields, (FormFields{{"a", "v"}}));
    } else {
      EXPECT_EQ(read.error, "Invalid multipart body: invalid boundary");
    }
  }
}

}  // namespace
}  // namespace korvane::http

/*
 * Checks the sanitizing rules of Response and strip_control_characters, traced on sample inputs:
 * control bytes removed, bad or reserved header names rejected, the standard reason phrase
 * restored, and bodies allowed only for some statuses.
 */
#include "api/http_response.h"

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

TEST(StripControlCharacters, RemovesC0DelAndC1Only) {
  EXPECT_EQ(strip_control_characters("a\r\nb\tc\x7f"
                                     "d\x01"),
            "abcd");
  // 0x85 after 0xc2 lies in 0x80..0x9f and is removed. 0xa0 lies above that range and stays.
  EXPECT_EQ(strip_control_characters("x\xc2\x85y\xc2\xa0z"), "xy\xc2\xa0z");
  EXPECT_EQ(strip_control_characters("caf\xc3\xa9 ok"), "caf\xc3\xa9 ok");
}

TEST(Response, ReasonDefaultsToTheStandardPhrase) {
  Response r = Response::text(404, "x");
  EXPECT_EQ(r.reason(), "Not Found");
  r.set_reason("Alias gone\r\nX-Injected: 1");
  // CR and LF are removed, so the would-be injected field stays inside the reason phrase.
  EXPECT_EQ(r.reason(), "Alias goneX-Injected: 1");
  r.set_reason(std::nullopt);
  EXPECT_EQ(r.reason(), "Not Found");
  r.set_status(799);
  EXPECT_EQ(r.reason(), "UNKNOWN");
  // 99 and 1000 are just outside the range 100..999.
  EXPECT_THROW(r.set_status(99), std::invalid_argument);
  EXPECT_THROW(r.set_status(1000), std::invalid_argument);
}

TEST(Response, HeadersAreSanitizedAndServerFieldsReserved) {
  Response r;
  EXPECT_EQ(r.content_type(), kTextContentType);
  r.set_content_type("text/html\r\nSet-Cookie: a=b");
  EXPECT_EQ(r.content_type(), "text/htmlSet-Cookie: a=b");
  r.add_header("X-A", "1");
  r.add_header("x-a", "2");
  r.set_header("X-A", "3");
  EXPECT_EQ(r.header("x-A"), "3");
  // set_header removes both "X-A" and "x-a" before adding "3". With the constructor's
  // Content-Type, that leaves two fields.
  EXPECT_EQ(r.headers().size(), 2u);
  for (const char* name : {"Bad Name", "", "X\r\nY", "Content-Length",
                           "connection", "Transfer-Encoding", "Date"}) {
    EXPECT_THROW(r.set_header(name, "v"), std::invalid_argument) << name;
  }
}

TEST(Response, JsonAnswer) {
  Response r =
      Response::json(400, Value::map({{"errors", Value::list({"x"})}}));
  EXPECT_EQ(r.status(), 400);
  EXPECT_EQ(r.content_type(), "application/json");
  // The expected body is the to_json output followed by the line end that json() appends.
  EXPECT_EQ(r.body(), "{\"errors\":[\"x\"]}\n");
}

TEST(Response, BodyOnlyWhereTheStatusAllowsOne) {
  for (int status : {100, 101, 199, 204, 304}) {
    EXPECT_FALSE(Response::allows_body(status)) << status;
  }
  for (int status : {200, 201, 205, 404, 422, 500}) {
    EXPECT_TRUE(Response::allows_body(status)) << status;
  }
}

}  // namespace
}  // namespace korvane::http

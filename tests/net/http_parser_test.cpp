/*
 * Tests HttpParserImpl, which reads one HTTP request from the front of a byte range into an
 * HttpRequest and reports in used how many bytes that request covers. Its Error pairs a code with
 * a message: 0 for a complete request, 1 when the head is complete but not all of the declared
 * body has arrived, and -1 for "need more" or a rejection. The cases fix a head limit of 8192
 * bytes and a declared body limit of 1048576 bytes. ParseReq does the same for a buffer, and
 * MakeRes writes a complete JSON response around a body.
 */
#include "net/impl/boost_http_parser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The three outputs of one ParseFront call, kept together.
struct Parsed {
  Error err;
  HttpRequest req;
  std::size_t used = 0;
};

Parsed Parse(const std::string& bytes) {
  // A fresh parser for each call, so no case sees another's state.
  HttpParserImpl parser;
  Parsed out;
  out.err = parser.ParseFront(bytes.data(), bytes.size(), out.req, out.used);
  return out;
}

std::string Head(std::size_t total) {
  // A GET head of exactly `total` bytes: request line, one padding field, empty line.
  const std::string line = "GET / HTTP/1.1\r\n";
  const std::string field_start = "X: ";
  // fixed counts 16 + 3 + 2 + 2 = 23 bytes besides the padding, so Head(8192) pads with 8169 'a's;
  // total must be at least 23.
  const std::size_t fixed = line.size() + field_start.size() + 2 + 2;
  return line + field_start + std::string(total - fixed, 'a') + "\r\n\r\n";
}

TEST(HttpParser, TakesMethodDecodedPathAndQueryParameters) {
  struct Case {
    std::string target;
    std::string path;
    std::map<std::string, std::string> params;
  };
  const std::vector<Case> cases = {
      {"/a/b%20c?x=1&y=&z&w=1=2&x=3", "/a/b c", {{"x", "3"}, {"y", ""}}},
      {"/q?a=1+2&b=%2B&c=%20", "/q", {{"a", "1+2"}, {"b", "+"}, {"c", " "}}},
      {"/q?a=1%262&b=x%3Dy%3Dz", "/q", {{"a", "1"}}},  // decoded before it is split
      {"/plain", "/plain", {}},
      {"/p?", "/p", {}},
      {"/%E4%B8%AD?k=%E6%96%87", "/\xE4\xB8\xAD", {{"k", "\xE6\x96\x87"}}},
  };
  // The whole target is decoded before the query is split, so %26 becomes & and ends a field. A
  // later x replaces an earlier one, "y=" keeps an empty value, fields with no '=' or a second '='
  // are dropped, and + stays a plus.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto p = Parse("GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(p.err->first, 0) << p.err->second;
    EXPECT_EQ(p.req.method, "GET");
    EXPECT_EQ(p.req.path, c.path);
    EXPECT_EQ(p.req.parameters, c.params);
    EXPECT_EQ(p.req.post_body, "");
  }
}

TEST(HttpParser, TakesTheDeclaredBodyOfAPostAndStepsOverOthers) {
  struct Case {
    std::string name;
    std::string bytes;
    int code;
    std::string body;
    std::size_t used;
  };
  const std::string post_head = "POST /hq/x HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  const std::string bare_post = "POST /hq/x HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::vector<Case> cases = {
      {"exact body", post_head + "0123456789", 0, "0123456789", post_head.size() + 10},
      {"bytes behind the body are not part of it", post_head + "0123456789ABCDE", 0, "0123456789",
       post_head.size() + 10},
      {"short body waits", post_head + "01234", 1, "", post_head.size() + 10},
      {"head alone waits", post_head, 1, "", post_head.size() + 10},
      {"no length takes what has arrived", bare_post + "{\"a\":1}", 0, "{\"a\":1}", bare_post.size() + 7},
      {"no length and nothing behind the head", bare_post, 0, "", bare_post.size()},
      {"lower-case post is not a POST", "post /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET", 0, "",
       std::string("post /x HTTP/1.1\r\nContent-Length: 3\r\n\r\n").size() + 3},
      {"GET with a declared body steps over it", "GET /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET", 0, "",
       std::string("GET /x HTTP/1.1\r\nContent-Length: 2\r\n\r\n").size() + 2},
      {"GET without length ends at its head", "GET /x HTTP/1.1\r\n\r\nGET /y", 0, "",
       std::string("GET /x HTTP/1.1\r\n\r\n").size()},
      {"largest declared body is accepted and waited for", "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n",
       1, "", std::string("POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n").size() + 1048576},
      {"body with zero bytes", post_head + std::string("01\0" "3456789", 10), 0, std::string("01\0" "3456789", 10),
       post_head.size() + 10},
  };
  // A short or missing body gives code 1, yet used still reports head plus declared length,
  // telling the caller how many bytes to wait for. Without a Content-Length, a POST takes
  // everything behind its head; other methods, lower-case "post" included, get no body, but used
  // steps over any declared one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Parse(c.bytes);
    ASSERT_EQ(p.err->first, c.code) << p.err->second;
    if (c.code == 1) {
      EXPECT_EQ(p.err->second, "bodyLength<contentLength");
    }
    EXPECT_EQ(p.req.post_body, c.body);
    EXPECT_EQ(p.used, c.used);
  }
}

TEST(HttpParser, RejectsWhatCannotBeARequestAndLeavesTheRequestUntouched) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;  // prefix of the expected message
  };
  const std::vector<Case> cases = {
      {"nothing yet", "", "need more"},
      {"half a request line", "POS", "need more"},
      {"head without its empty line", "GET / HTTP/1.1\r\nHost: h\r\n", "need more"},
      {"incomplete head just under the limit", std::string("GET /") + std::string(8186, 'a'), "need more"},
      {"incomplete head at the limit", std::string("GET /") + std::string(8187, 'a'), "header limit exceeded"},
      {"head one byte over the limit", Head(8193), "header limit exceeded"},
      {"long request line and long field", "GET /" + std::string(6000, 'a') + " HTTP/1.1\r\nX: " +
                                              std::string(6000, 'b') + "\r\n\r\n",
       "header limit exceeded"},
      {"declared body over the limit", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "body limit exceeded"},
      {"length that is not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "bad Content-Length"},
      {"method with a control byte", "GE\x01T / HTTP/1.1\r\n\r\n", "bad method"},
      {"vertical bar in the target", "GET /a|b HTTP/1.1\r\n\r\n", "bad target"},
      {"brace in the target", "GET /a{b HTTP/1.1\r\n\r\n", "bad target"},
      {"broken percent escape", "GET /a%zz HTTP/1.1\r\n\r\n", "bad target"},
      {"bad version", "GET / HTTQ/1.1\r\n\r\n", "bad version"},
  };
  // Every rejection has code -1, leaves used at 0 and leaves req as it was. An unfinished head of
  // 8191 bytes waits; at 8192 bytes without its empty line it is already over the limit, while a
  // finished head of 8192 bytes passes; 1048577 is one byte over the body limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpParserImpl parser;
    HttpRequest req;
    req.method = "untouched";
    req.parameters["k"] = "v";
    std::size_t used = 99;
    Error err = parser.ParseFront(c.bytes.data(), c.bytes.size(), req, used);
    EXPECT_EQ(err->first, -1);
    EXPECT_EQ(err->second.rfind(c.message, 0), 0u) << err->second;
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(req.method, "untouched");
    EXPECT_EQ(req.parameters.size(), 1u);
  }
}

TEST(HttpParser, AcceptsAHeadOfExactlyTheLimit) {
  const std::string head = Head(8192);
  ASSERT_EQ(head.size(), 8192u);
  auto p = Parse(head);
  EXPECT_EQ(p.err->first, 0) << p.err->second;
  EXPECT_EQ(p.used, 8192u);
}

TEST(HttpParser, ReportsEachStageWhileARequestArrivesByteByByte) {
  const std::string body = "{\"timeout_sec\":3,\"params\":{}}";
  const std::string head =
      "POST /hq/x?b=2&a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string whole = head + body;
  HttpParserImpl parser;
  // The same parser is reused for every prefix: until the empty line ends the head, each prefix
  // needs more, and from then on the code is 1 with used already the full length.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    HttpRequest req;
    std::size_t used = 0;
    Error err = parser.ParseFront(whole.data(), n, req, used);
    if (n < head.size()) {
      ASSERT_EQ(err->first, -1) << n;
      ASSERT_EQ(err->second, "need more") << n;
    } else {
      ASSERT_EQ(err->first, 1) << n;
      ASSERT_EQ(used, whole.size()) << n;
    }
  }
  HttpRequest req;
  std::size_t used = 0;
  Error err = parser.ParseFront(whole.data(), whole.size(), req, used);
  ASSERT_EQ(err->first, 0);
  EXPECT_EQ(used, whole.size());
  EXPECT_EQ(req.post_body, body);
  // to_string lists parameters sorted by name, so b=2&a=1 prints as "a:1 b:2", followed by the
  // body.
  EXPECT_EQ(req.to_string(), "POST /hq/x a:1 b:2 " + body);
}

TEST(HttpParser, SeparatesTwoRequestsThatArriveTogether) {
  const std::string first = "POST /one HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
  const std::string second = "POST /two HTTP/1.1\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  const std::string both = first + second;
  HttpParserImpl parser;
  HttpRequest req1, req2;
  std::size_t used1 = 0, used2 = 0;
  ASSERT_EQ(parser.ParseFront(both.data(), both.size(), req1, used1)->first, 0);
  EXPECT_EQ(req1.path, "/one");
  EXPECT_EQ(req1.post_body, "{}");
  ASSERT_EQ(used1, first.size());
  // used1 is where the second request begins.
  ASSERT_EQ(parser.ParseFront(both.data() + used1, both.size() - used1, req2, used2)->first, 0);
  EXPECT_EQ(req2.path, "/two");
  EXPECT_EQ(req2.post_body, "{\"a\":1}");
  EXPECT_EQ(used2, second.size());
}

TEST(HttpParser, KeepsHeaderFieldsUnderLowerCaseNames) {
  auto p = Parse(
      "POST / HTTP/1.1\r\nHOST: 127.0.0.1:11111\r\nOrigin: http://localhost\r\nX-Dup: a\r\nx-dup: b\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_EQ(p.err->first, 0);
  std::vector<std::string> names;
  for (const auto& kv : p.req.headers) names.push_back(kv.first);
  // Names are stored lower-case and iterate in sorted order, at() finds them under any case, and
  // repeated fields are joined with ", " in arrival order.
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "host", "origin", "x-dup"}));
  EXPECT_EQ(p.req.headers.at("host"), "127.0.0.1:11111");
  EXPECT_EQ(p.req.headers.at("Host"), "127.0.0.1:11111");
  EXPECT_EQ(p.req.headers.at("ORIGIN"), "http://localhost");
  EXPECT_EQ(p.req.headers.at("x-dup"), "a, b");
}

TEST(HttpParser, ParseReqOfABufferMatchesParseFront) {
  HttpParserImpl parser;
  HttpRequest req;
  // A null buffer and an empty buffer both count as needing more.
  EXPECT_EQ(parser.ParseReq(nullptr, req)->second, "need more");
  EXPECT_EQ(parser.ParseReq(MakeBuffer(), req)->second, "need more");
  Error err = parser.ParseReq(MakeBuffer("GET /x?a=b HTTP/1.1\r\n\r\n"), req);
  ASSERT_EQ(err->first, 0);
  EXPECT_EQ(req.to_string(), "GET /x a:b");
}

TEST(HttpParser, MakeResWritesTheExactResponse) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/JSON;charset=UTF-8\r\nCache-Control: no-cache\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", head + "Content-Length: 0\r\n\r\n"},
      {"{\"ok\":true}", head + "Content-Length: 11\r\n\r\n{\"ok\":true}"},
      {"\xE6\x9C\xAA\xE7\x9F\xA5", head + "Content-Length: 6\r\n\r\n\xE6\x9C\xAA\xE7\x9F\xA5"},
      {std::string("a\0b", 3), head + "Content-Length: 3\r\n\r\n" + std::string("a\0b", 3)},
      {std::string(1 << 20, 'x'), head + "Content-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'x')},
  };
  const HttpParserImpl parser;
  // Content-Length counts bytes, so six UTF-8 bytes give 6 and a zero byte counts too; the body
  // follows the fixed head unchanged, even at 1 MiB.
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(parser.MakeRes(body), expected);
  }
}

}  // namespace

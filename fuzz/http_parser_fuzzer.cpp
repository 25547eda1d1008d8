// The local port's HTTP request parser, fed the way a connection feeds it.
//
// Input: byte 0 picks how many cut points follow (0-7), each two bytes
// (little-endian, taken modulo the stream length); the rest is the byte
// stream of one connection. The stream is assembled once in a single read
// and once in the reads the cut points give, with the same loop the server
// runs (requests cut off the front, a complete head whose body is short
// waits for the announced total, a head still arriving waits, any other
// failure ends the connection). Both feedings must give the same requests
// and the same final verdict, since TCP may deliver the bytes in any chunks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_check.h"
#include "net/impl/boost_http_parser.h"

namespace {

struct Feed {
  std::vector<HttpRequest> requests;
  bool broken = false;         // a failure that no further byte can mend
  std::string brokenText;      // its text
  std::string recv;            // bytes held, not yet part of a request
  std::size_t awaiting = 0;    // total the request at the front needs
};

void CheckUsed(const Error& err, std::size_t size, std::size_t used) {
  if (err->first == NetCode::kSuccess) {
    FUZZ_CHECK(used >= 1 && used <= size, "a parsed request spans 1..size bytes");
  } else if (err->first == HttpParse::kBodyIncomplete) {
    FUZZ_CHECK(used > size, "a short body announces more than has arrived");
    FUZZ_CHECK(err->second == HttpParse::kBodyIncompleteText, "text of a short body");
  } else {
    FUZZ_CHECK(err->first == NetCode::kFailure, "only codes 0, 1 and -1");
    FUZZ_CHECK(used == 0, "a failure spans no bytes");
    FUZZ_CHECK(!err->second.empty(), "a failure says why");
  }
}

// One read of `chunk`, as the server handles it.
void Deliver(HttpParserImpl& parser, Feed& feed, const std::string& chunk) {
  if (feed.broken) return;
  feed.recv += chunk;
  if (feed.recv.size() < feed.awaiting) return;
  feed.awaiting = 0;
  std::size_t offset = 0;
  while (offset < feed.recv.size()) {
    HttpRequest req;
    req.method = "untouched";
    std::size_t used = 12345;
    const std::size_t size = feed.recv.size() - offset;
    Error err = parser.ParseFront(feed.recv.data() + offset, size, req, used);
    CheckUsed(err, size, used);
    if (err->first == NetCode::kSuccess) {
      // The request spans exactly `used` bytes: those alone give it again.
      HttpRequest alone;
      std::size_t usedAlone = 0;
      Error again = parser.ParseFront(feed.recv.data() + offset, used, alone, usedAlone);
      FUZZ_CHECK(again->first == NetCode::kSuccess && usedAlone == used, "a request's own bytes parse alone");
      FUZZ_CHECK(alone.method == req.method && alone.path == req.path && alone.parameters == req.parameters &&
                     alone.post_body == req.post_body && alone.headers.size() == req.headers.size(),
                 "a request's own bytes give the same request");
      feed.requests.push_back(std::move(req));
      offset += used;
      continue;
    }
    FUZZ_CHECK(req.method == "untouched", "the request is changed only on success");
    if (err->first == HttpParse::kBodyIncomplete) {
      feed.awaiting = used;
      break;
    }
    if (err->second != HttpParse::kNeedMoreText) {
      feed.broken = true;
      feed.brokenText = err->second;
      feed.recv.clear();
      return;
    }
    break;
  }
  feed.recv.erase(0, offset);
}

// A POST without a declared length takes whatever has arrived behind its
// head, so its body, and everything after it, depends on how the bytes came.
bool ArrivalDependent(const HttpRequest& r) {
  return r.method == "POST" && r.headers.count("content-length") == 0;
}

void CheckHeadSame(const HttpRequest& a, const HttpRequest& b) {
  FUZZ_CHECK(a.method == b.method, "same method");
  FUZZ_CHECK(a.path == b.path, "same path");
  FUZZ_CHECK(a.parameters == b.parameters, "same query parameters");
  FUZZ_CHECK(a.headers.size() == b.headers.size() &&
                 std::equal(a.headers.begin(), a.headers.end(), b.headers.begin()),
             "same header fields");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietStdStreams();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t cuts = data[0] % 8;
  if (size < 1 + 2 * cuts) return 0;
  const std::string stream(reinterpret_cast<const char*>(data + 1 + 2 * cuts), size - 1 - 2 * cuts);
  std::vector<std::size_t> points;
  for (std::size_t i = 0; i < cuts; ++i) {
    const std::size_t v = data[1 + 2 * i] | (static_cast<std::size_t>(data[2 + 2 * i]) << 8);
    points.push_back(v % (stream.size() + 1));
  }
  std::sort(points.begin(), points.end());

  HttpParserImpl parser;
  Feed whole;
  Deliver(parser, whole, stream);

  Feed split;
  std::size_t at = 0;
  for (std::size_t p : points) {
    Deliver(parser, split, stream.substr(at, p - at));
    at = p;
  }
  Deliver(parser, split, stream.substr(at));

  const std::size_t common = std::min(whole.requests.size(), split.requests.size());
  for (std::size_t i = 0; i < common; ++i) {
    const HttpRequest& w = whole.requests[i];
    const HttpRequest& s = split.requests[i];
    CheckHeadSame(w, s);
    if (ArrivalDependent(w)) {
      FUZZ_CHECK(w.post_body.compare(0, s.post_body.size(), s.post_body) == 0,
                 "a length-less body is a prefix of what the single read saw");
      return 0;  // what follows legitimately differs
    }
    FUZZ_CHECK(w.post_body == s.post_body, "same body");
  }
  FUZZ_CHECK(whole.requests.size() == split.requests.size(), "same number of requests");
  FUZZ_CHECK(whole.broken == split.broken, "same can-never-parse verdict");
  FUZZ_CHECK(whole.brokenText == split.brokenText, "same failure text");
  FUZZ_CHECK(whole.awaiting == split.awaiting, "same wait for a body");
  FUZZ_CHECK(whole.recv == split.recv, "same bytes left waiting");

  // An answer carrying these bytes as its body is a well-formed response
  // with exactly that body.
  {
    namespace http = boost::beast::http;
    const std::string res = parser.MakeRes(stream);
    http::response_parser<http::string_body> rp;
    rp.eager(true);
    boost::beast::error_code ec;
    const std::size_t taken = rp.put(boost::asio::buffer(res), ec);
    FUZZ_CHECK(!ec && rp.is_done() && taken == res.size(), "the answer is one whole response");
    FUZZ_CHECK(rp.get().result_int() == 200 && rp.get().body() == stream, "the answer carries the body");
  }

  // The parser keeps nothing between calls: the same bytes again give the
  // same outcome.
  HttpRequest again;
  std::size_t usedAgain = 0;
  Error a = parser.ParseFront(stream.data(), stream.size(), again, usedAgain);
  HttpRequest again2;
  std::size_t usedAgain2 = 0;
  Error b = parser.ParseFront(stream.data(), stream.size(), again2, usedAgain2);
  FUZZ_CHECK(a->first == b->first && a->second == b->second && usedAgain == usedAgain2,
             "stateless parser");
  return 0;
}

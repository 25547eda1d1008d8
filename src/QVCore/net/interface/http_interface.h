#pragma once

// The HTTP layer of the local request port: one assembled request, and the
// parser that cuts requests out of a connection's bytes and builds answers.

#include <cstddef>
#include <map>
#include <string>

#include "net/net_common.h"

// Orders header names without regard to ASCII case, so that a lookup with
// "Host" or "host" finds the same field.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// One request as received on the local HTTP port. A plain value: no locking,
// each thread works on its own copy or on one it was handed.
struct HttpRequest {
  // The method token of the request line exactly as sent ("POST").
  std::string method;
  // The path of the request target, percent-decoded, without the query.
  std::string path;
  // The query parameters, name -> value, percent-decoded ("+" stays "+").
  std::map<std::string, std::string> parameters;
  // The body of a POST request, raw bytes (a chunked body is not decoded).
  std::string post_body;
  // The header fields. Names are stored lower-cased ("host", "origin") and
  // looked up without regard to case. A field sent more than once holds its
  // values joined by ", " in the order they came.
  std::map<std::string, std::string, HeaderNameLess> headers;

  // The log form: method, " ", path, then " name:value" per parameter in name
  // order, then " " and the body when there is one. It carries the body and
  // the parameters as received, so a caller that logs it masks secrets
  // (passwords, tokens) first.
  std::string to_string() const;
};

// Limits of one request on the local port.
namespace HttpLimits {
constexpr std::size_t kMaxHead = 8192;     // request line and header fields, final empty line included
constexpr std::size_t kMaxBody = 1048576;  // a declared Content-Length
}  // namespace HttpLimits

// Parse outcomes besides success (code 0) and the parser's own errors (-1).
namespace HttpParse {
constexpr int kBodyIncomplete = 1;  // head complete, fewer body bytes than its Content-Length
constexpr char kBodyIncompleteText[] = "bodyLength<contentLength";
constexpr char kNeedMoreText[] = "need more";  // a head that has not fully arrived yet
}  // namespace HttpParse

// Turns bytes into requests and answer bodies into response bytes. One
// instance serves one connection; it keeps no state between calls, so every
// call may run on any thread, also concurrently with other calls.
class IHttpParser {
 public:
  virtual ~IHttpParser() = default;

  // Parses the request at the start of `buffer` (a null buffer counts as
  // empty). Code 0: `out_req` is filled. Code 1 (kBodyIncomplete): the body
  // has not fully arrived. Code -1: the bytes are not (yet) a request; the
  // message is the parser's text ("need more" while the head is incomplete,
  // "header limit exceeded", "body limit exceeded", "bad method", ...).
  // `out_req` is changed only with code 0.
  virtual Error ParseReq(Buffer buffer, HttpRequest& out_req) = 0;

  // The whole HTTP/1.1 200 response carrying `body`.
  virtual std::string MakeRes(const std::string& body) const = 0;

  // As ParseReq, on `size` bytes at `data`, and tells how many bytes the
  // request spans in `used`: with code 0 the bytes that belong to this
  // request (what follows is the start of the next one); with code 1 the
  // total the request needs, so the caller can wait until that many have
  // arrived; with code -1 it is 0.
  virtual Error ParseFront(const char* data, std::size_t size, HttpRequest& out_req, std::size_t& used) = 0;
};

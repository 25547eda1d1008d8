#pragma once

// The request parser and response writer of the local HTTP port, over the
// Boost.Beast HTTP/1.1 parser and serializer and the Boost.URL target parser.

#include "net/interface/http_interface.h"

// Keeps no state: every call builds its own Beast parser or response, so one
// instance may be used from any thread, also concurrently.
class HttpParserImpl : public IHttpParser {
 public:
  // Parse errors (code -1) other than "need more" (a head still arriving)
  // are also written, one line each, to standard error; the line holds the
  // error text only, never the request's bytes.
  Error ParseReq(Buffer buffer, HttpRequest& out_req) override;
  std::string MakeRes(const std::string& body) const override;
  Error ParseFront(const char* data, std::size_t size, HttpRequest& out_req, std::size_t& used) override;
};

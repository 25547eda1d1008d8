#include "net/impl/boost_http_parser.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>

#include <iostream>
#include <sstream>
#include <utility>

namespace http = boost::beast::http;

namespace {

Error ParseFailure(const std::string& text) {
  // A head still arriving is no failure: it would make one line per byte
  // for a program that sends slowly.
  if (text != HttpParse::kNeedMoreText) std::cerr << text << '\n';
  return MakeError(NetCode::kFailure, text);
}

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Splits at every `sep`, keeping empty parts ("a&&b" gives a, "", b).
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    if (pos == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

Error HttpParserImpl::ParseReq(Buffer buffer, HttpRequest& out_req) {
  std::size_t used = 0;
  if (!buffer) return ParseFront(nullptr, 0, out_req, used);
  return ParseFront(buffer->data(), buffer->size(), out_req, used);
}

Error HttpParserImpl::ParseFront(const char* data, std::size_t size, HttpRequest& out_req, std::size_t& used) {
  used = 0;
  http::request_parser<http::string_body> parser;
  parser.header_limit(HttpLimits::kMaxHead);
  parser.body_limit(HttpLimits::kMaxBody);
  // Not eager: put() stops right behind the head; the body is taken below.
  parser.eager(false);

  boost::beast::error_code ec;
  const std::size_t head_size = parser.put(boost::asio::const_buffer(data, size), ec);
  if (ec == http::error::need_more && size >= HttpLimits::kMaxHead) {
    // Whatever completes this head makes it longer than the limit.
    ec = http::error::header_limit;
  }
  if (!ec && !parser.is_header_done()) ec = http::error::need_more;
  // Beast bounds the request line and the fields each on their own, so the
  // whole head is checked here.
  if (!ec && head_size > HttpLimits::kMaxHead) ec = http::error::header_limit;
  if (ec) return ParseFailure(ec.message());

  const auto& msg = parser.get();
  const auto target_text = msg.target();
  auto target = boost::urls::parse_uri_reference(target_text);
  if (!target) return ParseFailure("bad target: " + target.error().message());

  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.path = target->path();

  if (target->has_query()) {
    // Explicit options: "+" is a plus sign here, whatever the library's default.
    boost::urls::encoding_opts opts;
    opts.space_as_plus = false;
    const std::string query = target->encoded_query().decode(opts);
    for (const auto& pair : Split(query, '&')) {
      auto kv = Split(pair, '=');
      if (kv.size() == 2) req.parameters[kv[0]] = std::move(kv[1]);
    }
  }

  for (const auto& field : msg) {
    std::string name = LowerAscii(std::string(field.name_string()));
    auto [it, fresh] = req.headers.emplace(std::move(name), std::string(field.value()));
    if (!fresh) {
      it->second += ", ";
      it->second += std::string(field.value());
    }
  }

  // The declared body is waited for and stepped over whatever the method, so
  // that the next request on the connection starts at the right byte; only a
  // POST keeps it.
  const bool is_post = req.method == "POST";
  const auto content_length = parser.content_length();
  if (content_length) {
    const std::size_t need = head_size + static_cast<std::size_t>(*content_length);
    if (size < need) {
      used = need;
      return MakeError(HttpParse::kBodyIncomplete, HttpParse::kBodyIncompleteText);
    }
    if (is_post) req.post_body.assign(data + head_size, static_cast<std::size_t>(*content_length));
    used = need;
  } else if (is_post) {
    // No length: the body is whatever has arrived behind the head.
    req.post_body.assign(data + head_size, size - head_size);
    used = size;
  } else {
    used = head_size;
  }

  out_req = std::move(req);
  return MakeSuccess();
}

namespace {

// Every answer head is the same up to its Content-Length, which comes last:
// the library writes that common part once, and each answer appends only its
// length and body.
const std::string& ResponseHeadPrefix() {
  static const std::string prefix = [] {
    http::response<http::empty_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/JSON;charset=UTF-8");
    res.set(http::field::cache_control, "no-cache");
    std::ostringstream out;
    out << res.base();
    std::string head = out.str();
    // The head ends with the blank line; the length field goes before it.
    head.resize(head.size() - 2);
    return head;
  }();
  return prefix;
}

}  // namespace

std::string HttpParserImpl::MakeRes(const std::string& body) const {
  const std::string& prefix = ResponseHeadPrefix();
  const std::string length = std::to_string(body.size());
  std::string out;
  out.reserve(prefix.size() + 20 + length.size() + body.size());
  out += prefix;
  out += "Content-Length: ";
  out += length;
  out += "\r\n\r\n";
  out += body;
  return out;
}

/*
 * Orders HTTP header names ignoring ASCII case, and renders a request as one log line.
 */
#include "net/interface/http_interface.h"

#include <algorithm>

namespace {

// Folds only A-Z, leaving other bytes unchanged, so the result does not depend on locale.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// "Content-Type" and "content-type" compare neither less nor greater, so a container ordered by
// this treats them as one key.
bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

// Yields "method path name:value ... body", each part space-separated; the body is left out when
// empty.
std::string HttpRequest::to_string() const {
  std::string out = method;
  out += ' ';
  out += path;
  for (const auto& [name, value] : parameters) {
    out += ' ';
    out += name;
    out += ':';
    out += value;
  }
  if (!post_body.empty()) {
    out += ' ';
    out += post_body;
  }
  return out;
}

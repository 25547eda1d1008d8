/*
 * Builds the shared Error and Buffer values that the network layer passes between threads, and
 * turns an Error into log text.
 */
#include "net/net_common.h"

#include <uv.h>

Error MakeSuccess() { return std::make_shared<std::pair<int, std::string>>(NetCode::kSuccess, std::string()); }

Error MakeError(int state, const std::string& msg) {
  return std::make_shared<std::pair<int, std::string>>(state, msg);
}

// True maps to code 0 and false to -1, so MakeError(false, "x") gives {-1, "x"}.
Error MakeError(bool state, const std::string& msg) {
  return MakeError(state ? NetCode::kSuccess : NetCode::kFailure, msg);
}

Error MakeStatusError(int state, int uv_status) {
  // The _r forms: for a status libuv does not know, uv_err_name and
  // uv_strerror return a freshly allocated text that nobody frees.
  char name[64];
  char text[256];
  std::string msg = uv_err_name_r(uv_status, name, sizeof(name));
  msg += ":";
  msg += uv_strerror_r(uv_status, text, sizeof(text));
  return MakeError(state, msg);
}

std::string ToString(const Error& err) {
  // A null Error counts as success and gives the empty text, as code 0 does.
  if (!err || err->first == NetCode::kSuccess) return std::string();
  if (err->first == NetCode::kFailure) return err->second;
  // Code -101 with "refused" gives "-101:refused".
  return std::to_string(err->first) + ":" + err->second;
}

Buffer MakeBuffer() { return std::make_shared<std::vector<char>>(); }

Buffer MakeBuffer(const char* buf, int len) {
  // A null pointer or a length of zero or less gives an empty buffer, never a null one.
  if (buf == nullptr || len <= 0) return MakeBuffer();
  return std::make_shared<std::vector<char>>(buf, buf + len);
}

Buffer MakeBuffer(const std::string& s) { return std::make_shared<std::vector<char>>(s.begin(), s.end()); }

// The rules of the local HTTP API that need no connection: body parsing, the
// masked log form, who may call (Host/Origin), route names, "/qv/" paths and
// the helpers that read numbers out of a body.
//
// Input: byte 0 holds flags, then newline-separated fields: method, path,
// query ("a=b&c=d"), header fields ("Name: value" joined by '|'), the listen
// address, and the body (everything after the fifth newline).
//
// The log form is checked by planting a secret as the value of "password"
// members (at depths the input picks), of the "password" query parameter,
// and, for platform routes, inside "params": the log text of the request
// must be the same whichever secret was planted, so no part of it can show.
// Whatever bytes a request holds, its log form must stay one line of text.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "QVLocalApi.h"
#include "fuzz_check.h"
#include "tools/common.h"

namespace {

namespace api = DEVezoROR::localapi;
using Json = api::Json;

// Same length, so that a body shown by its size alone gives the same text.
const std::string kSecretA = "Zq7#planted#SECRET#AAAA";
const std::string kSecretB = "Zq7#planted#SECRET#BBBB";
const std::string kSecretMark = "planted#SECRET";

// No byte a terminal or a line-based reader acts on (C0 controls, DEL), and
// nothing the escape would still change (C1 controls, broken UTF-8).
bool IsOneLogLine(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  std::string storage;
  return Common::EscapeForLog(text, storage).data() == text.data();
}

std::vector<std::string> SplitOn(const std::string& s, char sep, std::size_t maxParts) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() + 1 < maxParts) {
    const auto pos = s.find(sep, start);
    if (pos == std::string::npos) break;
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  parts.push_back(s.substr(start));
  return parts;
}

// Plants "password": secret into objects of `v`, choosing by the bits of
// `pick` as the walk goes (each object visited uses the next bit).
void PlantPasswords(Json& v, const Json& secret, uint32_t& pick, int depth) {
  if (depth > 70) return;
  if (v.is_object()) {
    if (pick & 1u) v["password"] = secret;
    pick = (pick >> 1) | (pick << 31);
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() != "password") PlantPasswords(it.value(), secret, pick, depth + 1);
    }
  } else if (v.is_array()) {
    for (Json& e : v) PlantPasswords(e, secret, pick, depth + 1);
  }
}

// Puts `secret` somewhere inside "params" (platform routes mask all of it).
void PlantInParams(Json& body, const Json& secret, uint32_t pick) {
  if (!body.is_object()) return;
  auto it = body.find("params");
  if (it == body.end()) return;
  Json& params = *it;
  if (params.is_object()) {
    params[(pick & 1u) ? "account" : "tradeToken"] = secret;
  } else if (params.is_array()) {
    params.push_back(secret);
  } else {
    params = secret;
  }
}

struct Planted {
  HttpRequest req;
  bool bodyIsJson = false;
};

Planted Plant(const HttpRequest& base, const Json* parsedBody, const std::string& secret, uint8_t flags,
              uint32_t pick, bool maskParams) {
  Planted out;
  out.req = base;
  if (flags & 0x04) out.req.parameters["password"] = secret;
  if (parsedBody != nullptr) {
    Json body = *parsedBody;
    uint32_t bits = pick;
    PlantPasswords(body, Json(secret), bits, 0);
    if (maskParams) PlantInParams(body, Json(secret), pick >> 7);
    std::string text = (flags & 0x08) ? body.dump(1) : body.dump();
    if (flags & 0x10) {
      // The same key with an escaped letter: JSON readers see "password".
      const std::string key = "\"password\":";
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        text.replace(at, key.size(), "\"pass\\u0077ord\":");
      }
    }
    out.req.post_body = text;
    out.bodyIsJson = true;
  }
  return out;
}

bool IsDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dotted-quad IPv4 with 127 as the first part, read by hand.
bool IsLoopbackV4(const std::string& s) {
  std::vector<std::string> parts = SplitOn(s, '.', 8);
  if (parts.size() != 4) return false;
  int first = -1;
  for (const std::string& p : parts) {
    if (!IsDigits(p) || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    const int value = std::stoi(p);
    if (value > 255) return false;
    if (first < 0) first = value;
  }
  return first == 127;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Who may call, written from the rule text on its own.
bool CallerAllowed(const HttpRequest& req, const std::string& listenAddr, bool& originRefusal) {
  originRefusal = false;
  for (const auto& [name, value] : req.headers) {
    if (Lower(name) == "origin") {
      originRefusal = true;
      return false;
    }
  }
  const auto host = req.headers.find("host");
  if (host == req.headers.end()) return true;
  const std::string& h = host->second;
  std::string name;
  std::string port;
  bool hasPort = false;
  if (!h.empty() && h[0] == '[') {
    const auto close = h.find(']');
    if (close == std::string::npos) return false;
    name = h.substr(0, close + 1);
    const std::string rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    const auto colon = h.find(':');
    name = h.substr(0, colon);
    if (colon != std::string::npos) {
      port = h.substr(colon + 1);
      hasPort = true;
    }
  }
  if (hasPort && (!IsDigits(port) || port.size() > 5)) return false;
  if (Lower(name) == "localhost" || name == "[::1]" || IsLoopbackV4(name)) return true;
  const auto colon = listenAddr.find(':');
  if (colon == std::string::npos || name.empty()) return false;
  if (name != listenAddr.substr(0, colon)) return false;
  return port.empty() || port == listenAddr.substr(colon + 1);
}

// A "/qv/" path, checked character by character on its own.
bool QvPathOk(const std::string& path) {
  if (path.size() < 5 || path.compare(0, 4, "/qv/") != 0) return false;
  std::string segment;
  for (std::size_t i = 4; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (segment.empty() || segment == "." || segment == "..") return false;
      segment.clear();
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(path[i]);
    const bool ok = std::isalnum(c) != 0 || c == '_' || c == '-' || c == '.';
    if (!ok || c >= 0x80) return false;
    segment += static_cast<char>(c);
  }
  return true;
}

void CheckNumberHelpers(const Json& body) {
  if (!body.is_object()) return;
  if (auto it = body.find("topicId"); it != body.end()) {
    try {
      const std::string text = api::MakeTopicText(*it);
      const long long value = std::stoll(text);
      FUZZ_CHECK(std::to_string(value) == text, "topic text is plain decimal");
      FUZZ_CHECK(value >= static_cast<long long>(std::numeric_limits<int32_t>::min()) + 100 &&
                     value <= std::numeric_limits<int32_t>::max(),
                 "topic text within int32");
    } catch (const Json::exception&) {
    } catch (const std::invalid_argument&) {
    }
  }
  if (auto it = body.find("security"); it != body.end()) {
    try {
      const std::string text = api::MakeRelatedParam(*it);
      const Json back = Json::parse(text);
      FUZZ_CHECK(back.is_object() && back.contains("securityCodes"), "relatedParam is a JSON object");
    } catch (const Json::exception&) {
    } catch (const std::invalid_argument&) {
    }
  }
  if (auto it = body.find("timeout_sec"); it != body.end() && it->is_number()) {
    const double clamped = api::ClampTimeoutSec(it->get<double>());
    FUZZ_CHECK(!(clamped > api::kMaxTimeoutSec), "time-out clamped");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietStdStreams();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  const uint32_t pick = data[1] | (uint32_t{data[2]} << 8) | (uint32_t{data[3]} << 16) | (uint32_t{data[4]} << 24);
  const std::string input(reinterpret_cast<const char*>(data + 5), size - 5);
  const std::vector<std::string> fields = SplitOn(input, '\n', 6);
  auto field = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string(); };

  HttpRequest req;
  req.method = field(0);
  req.path = field(1);
  for (const std::string& pair : SplitOn(field(2), '&', 64)) {
    const auto eq = pair.find('=');
    if (eq != std::string::npos) req.parameters[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  for (const std::string& line : SplitOn(field(3), '|', 64)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Any bytes, NUL included: the rule must hold for whatever a field holds.
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    auto [it, fresh] = req.headers.emplace(Lower(line.substr(0, colon)), value);
    if (!fresh) it->second += ", " + value;
  }
  const std::string listenAddr = field(4);
  req.post_body = field(5);
  const bool maskParams = (flags & 0x01) != 0;

  // Body parsing.
  Json body;
  std::string err;
  const bool parsed = api::ParseBody(req.post_body, body, err);
  if (!parsed) {
    FUZZ_CHECK(!err.empty(), "a refused body says why");
    const std::string logged = api::LoggedJsonError(err);
    FUZZ_CHECK(logged.find("last read") == std::string::npos, "the logged error does not quote the input");
    FUZZ_CHECK(err.compare(0, logged.size(), logged) == 0, "the logged error is the front of the text");
    // The answer carries the text back; it must be JSON whatever the bytes.
    const Json answer = Json::parse(api::ShortAnswerText(err));
    FUZZ_CHECK(answer.at("ok") == false, "short answer");
  } else {
    CheckNumberHelpers(body);
    try {
      (void)api::AnswerText(true, "", Json::object(), body);
    } catch (const Json::type_error&) {
      FUZZ_CHECK(false, "a parsed body is valid UTF-8 and can always be answered");
    }
  }

  // The masked log form, once per planted secret.
  const Json* planted = nullptr;
  Json plantable;
  if (parsed) {
    plantable = body;
    planted = &plantable;
  }
  const Planted a = Plant(req, planted, kSecretA, flags, pick, maskParams);
  const Planted b = Plant(req, planted, kSecretB, flags, pick, maskParams);
  const std::string logA = api::RequestLogText(a.req, maskParams);
  const std::string logB = api::RequestLogText(b.req, maskParams);
  if (logA != logB) {
    std::fprintf(stderr, "log A: %s\nlog B: %s\n", logA.c_str(), logB.c_str());
  }
  FUZZ_CHECK(logA == logB, "the log text does not depend on a planted password");
  if (input.find(kSecretMark) == std::string::npos) {
    FUZZ_CHECK(logA.find(kSecretMark) == std::string::npos, "a planted password never shows in the log");
  }
  // The unplanted request's log form must not throw either, whatever bytes
  // its parts hold; handing in the body parsed already changes nothing.
  const std::string plain = api::RequestLogText(req, maskParams);
  FUZZ_CHECK(plain == api::RequestLogText(req, parsed ? &body : nullptr, maskParams),
             "log form from the parsed body is the same");
  // Whatever bytes the request holds, its log form is one line of text.
  FUZZ_CHECK(IsOneLogLine(plain), "the log form holds no control byte and no broken UTF-8");
  if (!parsed) FUZZ_CHECK(IsOneLogLine(api::LoggedJsonError(err)), "the logged JSON error is one line of text");

  // Who may call.
  bool originRefusal = false;
  const bool allowed = CallerAllowed(req, listenAddr, originRefusal);
  const std::string verdict = api::CheckCaller(req, listenAddr);
  if (allowed) {
    FUZZ_CHECK(verdict.empty(), "an allowed caller is let in");
  } else if (originRefusal) {
    FUZZ_CHECK(verdict == api::kErrOriginRefused, "a web page is refused for its Origin");
  } else {
    FUZZ_CHECK(verdict == api::kErrHostRefused, "a foreign Host is refused");
  }

  // Route names: the name is the route, then at most one of the two tails;
  // with cutHQ a leading "HQ" goes too.
  const bool cutHQ = (flags & 0x02) != 0;
  const std::string route = api::CutRouteName(req.path, cutHQ);
  std::string rebuilt = route;
  std::string original = req.path;
  if (cutHQ && original.compare(0, 2, "HQ") == 0) original.erase(0, 2);
  for (const char* tail : {"", "Request", "RequestMsgType"}) {
    if (route + tail == original) rebuilt = original;
  }
  FUZZ_CHECK(rebuilt == original, "route name plus a known tail gives the name back");
  FUZZ_CHECK(api::CutRouteName(req.path + "RequestMsgType", false) == req.path, "RequestMsgType is cut");

  // "/qv/" paths.
  FUZZ_CHECK(api::IsValidQvPath(req.path) == QvPathOk(req.path), "/qv/ path rule");
  return 0;
}

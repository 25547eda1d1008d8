/*
 * Helpers for the local HTTP API: they check where a request comes from, parse its JSON body and
 * check it against a protobuf message type before any conversion, and build log and answer texts.
 * ParseBody measures nesting on the raw bytes before the library builds a tree, and CheckMessage
 * limits the same depth again while walking the descriptor. RequestLogText reuses a parsed body,
 * or parses one itself, then masks passwords and escapes control bytes. CheckCaller gives an empty
 * text to accept a request, or an error text to refuse it. The remaining functions shape route
 * names, paths, topic and related-security texts, and timeouts.
 */
#include "QVLocalApi.h"

#include <arpa/inet.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "tools/common.h"

namespace DEVezoROR {
namespace localapi {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The smallest magnitude that would turn into a float infinity.
constexpr double kFloatOverflow = 0x1.ffffffp127;

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// When s is shorter than head, compare takes all of s, which differs from head in length, so the
// result is false without a separate size check.
bool StartsWith(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

// Only the bytes A to Z change; UTF-8 and other bytes pass through unchanged, with no locale
// involved.
std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Depth of the deepest object or array of a JSON text, counted on the raw
// text (brackets inside strings do not count). Stops counting past `limit`.
int RawDepth(const std::string& text, int limit) {
  // Example: {"a":"[[","b":[1]} gives 2, because the brackets inside the string are skipped.
  // Unbalanced closing brackets can push depth below zero, but deepest never decreases.
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // Returning early yields limit + 1, which is enough for the caller's "> limit" test and
      // avoids scanning the rest of a huge body.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Replaces the value of every member named "password", at any depth. The
// depth is bounded by ParseBody's check.
void MaskPasswords(Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The whole value is replaced, even an object or array, so nothing under a "password" member
      // is walked or logged.
      if (it.key() == "password") {
        it.value() = kMask;
      } else {
        MaskPasswords(it.value());
      }
    }
  } else if (v.is_array()) {
    for (Json& e : v) MaskPasswords(e);
  }
}

// Replaces every value inside `v` by the mask, keeping object keys.
void MaskAllValues(Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) MaskAllValues(it.value());
  } else if (v.is_array()) {
    for (Json& e : v) MaskAllValues(e);
  } else {
    // Only scalars are replaced, so empty objects and arrays stay as they are and the key
    // structure stays visible.
    v = kMask;
  }
}

// A whole number in [min, max] of T from a JSON number.
template <typename T>
bool NumberFits(const Json& v, T& out) {
  static_assert(std::is_integral_v<T>, "integer targets only");
  // JSON integers are kept as unsigned or signed 64-bit numbers. Example: 3000000000 arrives
  // unsigned and is refused for int32 because it is above 2147483647.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return false;
      }
    }
    out = static_cast<T>(i);
    return true;
  }
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // Floats must be whole numbers: 5.0 gives 5, while 5.5, NaN and infinities are refused.
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // Compared as doubles: min() is a power of two and exact; max() + 1 too.
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  // For int32, hiExcl is 2147483648, so 2147483648.0 is refused. For int64, max() already rounds
  // to 2^63 as a double, and adding 1 leaves it at 2^63.
  const double hiExcl = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  if (d < lo || d >= hiExcl) return false;
  out = static_cast<T>(d);
  return true;
}

// A text that is, as a whole, an optional sign and decimal digits that fit T.
template <typename T>
bool TextFits(const std::string& s) {
  // The text is taken whole: no blanks are allowed, and leading zeros such as "007" pass. A lone
  // "+" or "-", and the empty text, are refused by the size check below.
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i >= s.size()) return false;
  uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // Refuses before multiplying, so a text longer than any uint64 value never wraps around.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // "-0" has magnitude 0, skips this branch and is accepted even for unsigned targets.
  if (negative && magnitude != 0) {
    if constexpr (std::is_unsigned_v<T>) {
      return false;
    } else {
      // The one extra value covers the minimum, for example "-2147483648" for int32.
      return magnitude <= static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
    }
  }
  return magnitude <= static_cast<uint64_t>(std::numeric_limits<T>::max());
}

template <typename T>
bool IntegerValueFits(const Json& v, bool textAllowed) {
  T ignored{};
  // Only the range check matters here; booleans, null, objects and arrays are always refused, and
  // texts are refused for list elements.
  if (v.is_number()) return NumberFits(v, ignored);
  if (textAllowed && v.is_string()) return TextFits<T>(v.get_ref<const std::string&>());
  return false;
}

bool CheckMessage(const Json& params, const Descriptor* type, const std::string& path, int depth,
                  std::string& err);

// One value of `field`; `element` for an element of a list (the mapping takes
// fewer kinds there).
bool CheckValue(const Json& v, const FieldDescriptor* field, bool element, const std::string& path, int depth,
                std::string& err) {
  auto fail = [&](const std::string& what) {
    err = "[" + path + "] " + what;
    return false;
  };
  // List elements accept fewer kinds: integers never as text, booleans only as the exact texts
  // "true" and "false", and strings never as numbers.
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
      return v.is_number() ? true : fail("must be a number");
    case FieldDescriptor::TYPE_FLOAT:
      if (!v.is_number()) return fail("must be a number");
      return std::fabs(v.get<double>()) < kFloatOverflow ? true : fail("out of range of float");
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_SINT64:
      // Outside a list, the text "-42" is accepted for int64; inside a list, only the number -42
      // is accepted.
      return IntegerValueFits<int64_t>(v, !element) ? true : fail("must be a whole number within int64");
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      return IntegerValueFits<uint64_t>(v, !element) ? true : fail("must be a whole number within uint64");
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_SINT32:
      return IntegerValueFits<int32_t>(v, !element) ? true : fail("must be a whole number within int32");
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      return IntegerValueFits<uint32_t>(v, !element) ? true : fail("must be a whole number within uint32");
    case FieldDescriptor::TYPE_BOOL: {
      // is_number_integer covers signed and unsigned JSON integers, so 2 passes as a boolean while
      // 1.0 does not.
      if (v.is_boolean() || v.is_number_integer()) return true;
      if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        if (element) {
          if (s == "true" || s == "false") return true;
        } else {
          const std::string lower = AsciiLower(s);
          if (lower == "true" || lower == "false" || lower == "1" || lower == "0") return true;
        }
      }
      return fail("must be a boolean");
    }
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      if (v.is_string()) return true;
      if (!element && v.is_number()) return true;
      return fail(element ? "must be a string" : "must be a string or a number");
    case FieldDescriptor::TYPE_MESSAGE:
      if (!v.is_object()) return fail("must be an object");
      // Each nested message raises depth by one; CheckMessage refuses once it exceeds
      // kMaxBodyDepth.
      return CheckMessage(v, field->message_type(), path, depth + 1, err);
    case FieldDescriptor::TYPE_ENUM: {
      int32_t number = 0;
      // An enum value is accepted only as a number that fits int32 and names a declared value; a
      // value's name given as text is refused.
      if (v.is_number() && NumberFits(v, number) && field->enum_type()->FindValueByNumber(number) != nullptr) {
        return true;
      }
      return fail("must be a value of " + field->enum_type()->name());
    }
    default:
      return fail("cannot be mapped");
  }
}

bool CheckMessage(const Json& params, const Descriptor* type, const std::string& path, int depth,
                  std::string& err) {
  // A second limit besides RawDepth, so nested message types can never recurse without bound.
  if (depth > kMaxBodyDepth) {
    err = "[" + path + "] nested too deeply";
    return false;
  }
  // The walk follows the descriptor's fields, so JSON members that name no field are ignored, and
  // missing or null fields are skipped.
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    const auto it = params.find(field->name());
    if (it == params.end() || it->is_null()) continue;
    const std::string fieldPath = path + "." + field->name();
    if (field->is_repeated()) {
      if (!it->is_array()) {
        err = "[" + fieldPath + "] must be an array";
        return false;
      }
      for (size_t k = 0; k < it->size(); ++k) {
        // The first failure stops the walk, with a path such as "params.orders[2].price" in err.
        if (!CheckValue((*it)[k], field, true, fieldPath + "[" + std::to_string(k) + "]", depth, err)) return false;
      }
    } else if (!CheckValue(*it, field, false, fieldPath, depth, err)) {
      return false;
    }
  }
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  // The address parser stops at a NUL, so "127.0.0.1\0..." would pass.
  if (host.find('\0') != std::string::npos) return false;
  if (AsciiLower(host) == "localhost") return true;
  if (host == "[::1]") return true;
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

bool IsPortText(const std::string& s) {
  // Only the form is checked, one to five digits. "080" passes here but will not equal a listen
  // port written as "80".
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string UnknownError(const std::string& what) { return "未知错误（" + what + "）"; }

std::string AnswerText(bool ok, const std::string& err, const Json& head, const Json& data) {
  // The bytes of the object {"data","err","head","ok"} dumped whole (keys in
  // that order), written part by part so that the answer's data is never
  // copied into a second tree.
  std::string out = "{\"data\":";
  // A dump that is not given a replacing error handler keeps the library's strict UTF-8 handling.
  out += data.dump();
  out += ",\"err\":";
  out += Json(err).dump();
  out += ",\"head\":";
  out += head.dump();
  out += ok ? ",\"ok\":true}" : ",\"ok\":false}";
  return out;
}

std::string ShortAnswerText(const std::string& err) {
  Json answer = Json::object();
  answer["data"] = nullptr;
  answer["err"] = err;
  answer["ok"] = false;
  // The replacing handler turns invalid UTF-8 into U+FFFD instead of throwing, so an error text
  // carrying raw bytes still gives an answer. This answer has no "head" member.
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool ParseBody(const std::string& body, Json& out, std::string& err) {
  // Before any tree exists: a megabyte of brackets would otherwise become
  // hundreds of megabytes of nodes only to be refused.
  if (RawDepth(body, kMaxBodyDepth) > kMaxBodyDepth) {
    out = Json();
    err = kErrBodyTooDeep;
    return false;
  }
  try {
    // Runs without a callback and with exceptions on; the last argument leaves comments in the
    // body as syntax errors.
    out = Json::parse(body, nullptr, true, false);
  } catch (const Json::exception& e) {
    err = e.what();
    return false;
  }
  return true;
}

std::string LoggedJsonError(const std::string& err) {
  // Keeps the library's message up to its "; last read: " tail, which quotes bytes of the body
  // that may hold secrets.
  const auto pos = err.find("; last read: ");
  return pos == std::string::npos ? err : err.substr(0, pos);
}

std::string RequestLogText(const HttpRequest& req, bool maskParamValues) {
  if (req.post_body.empty()) return RequestLogText(req, nullptr, maskParamValues);
  Json body;
  std::string err;
  const bool parsed = ParseBody(req.post_body, body, err);
  // A body that does not parse is logged only by its size, never by its bytes.
  return RequestLogText(req, parsed ? &body : nullptr, maskParamValues);
}

namespace {

// The request log text before escaping: method, path and query values are
// the program's bytes as they arrived.
std::string UnescapedRequestLogText(const HttpRequest& req, const Json* parsedBody, bool maskParamValues) {
  std::string out = req.method;
  out += ' ';
  out += req.path;
  for (const auto& [name, value] : req.parameters) {
    out += ' ';
    out += name;
    out += ':';
    // A query parameter named "password" is masked the same way as the body member.
    out += name == "password" ? std::string(kMask) : value;
  }
  if (req.post_body.empty()) return out;
  out += ' ';
  if (parsedBody == nullptr) {
    out += "<" + std::to_string(req.post_body.size()) + " bytes>";
    return out;
  }
  // Masks a copy, so the caller's parsed body is left unchanged.
  Json body = *parsedBody;
  MaskPasswords(body);
  if (maskParamValues && body.is_object()) {
    auto it = body.find("params");
    if (it != body.end()) MaskAllValues(*it);
  }
  out += body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return out;
}

}  // namespace

std::string RequestLogText(const HttpRequest& req, const Json* parsedBody, bool maskParamValues) {
  // A program must not be able to write a line of its own into the log: a
  // path, a query or a body string can carry line breaks and other controls.
  std::string out = UnescapedRequestLogText(req, parsedBody, maskParamValues);
  Common::EscapeForLogInPlace(out);
  return out;
}

std::string CheckCaller(const HttpRequest& req, const std::string& listenAddr) {
  // Any Origin header is refused, whatever its value.
  if (req.headers.count("origin") != 0) return kErrOriginRefused;
  const auto it = req.headers.find("host");
  // A request without a Host header is accepted.
  if (it == req.headers.end()) return "";
  const std::string& host = it->second;

  std::string name;
  std::string port;
  if (StartsWith(host, "[")) {
    const auto close = host.find(']');
    if (close == std::string::npos) return kErrHostRefused;
    // The name keeps its brackets, for example "[::1]", which IsLoopbackHost compares as a whole.
    name = host.substr(0, close + 1);
    const std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return kErrHostRefused;
      port = rest.substr(1);
      if (!IsPortText(port)) return kErrHostRefused;
    }
  } else {
    // Splits at the first colon, so an unbracketed "::1" leaves the port ":1", which IsPortText
    // refuses.
    const auto colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string::npos) {
      port = host.substr(colon + 1);
      if (!IsPortText(port)) return kErrHostRefused;
    }
  }
  // Loopback names pass with any port, for example "localhost:9999".
  if (IsLoopbackHost(name)) return "";

  const auto colon = listenAddr.find(':');
  if (colon != std::string::npos && !name.empty() && name == listenAddr.substr(0, colon)) {
    const std::string listenPort = listenAddr.substr(colon + 1);
    if (port.empty() || port == listenPort) return "";
  }
  return kErrHostRefused;
}

std::string CutRouteName(std::string name, bool cutHQ) {
  // Only one suffix is cut: "HQQuoteRequestMsgType" becomes "HQQuote", and then "Quote" when cutHQ
  // is set.
  if (EndsWith(name, "RequestMsgType")) {
    name.resize(name.size() - 14);
  } else if (EndsWith(name, "Request")) {
    name.resize(name.size() - 7);
  }
  if (cutHQ && StartsWith(name, "HQ")) name.erase(0, 2);
  return name;
}

bool IsValidQvPath(const std::string& path) {
  static const std::string kPrefix = "/qv/";
  if (!StartsWith(path, kPrefix)) return false;
  size_t start = kPrefix.size();
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // "/qv/" alone, a trailing slash, "//", "." and ".." all fail, and so do percent signs, so no
    // encoded segment can pass.
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
      if (!ok) return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

bool CheckParams(const Json& params, const google::protobuf::Descriptor* type, std::string& err) {
  if (!params.is_object()) {
    err = std::string("[params] must be an object");
    return false;
  }
  return CheckMessage(params, type, "params", 0, err);
}

int32_t ReadInt32(const Json& v, const char* what) {
  // A non-number goes through the library's conversion so that kinds it refuses raise its
  // type_error; any kind it lets through still fails NumberFits below.
  if (!v.is_number()) (void)v.get<int64_t>();  // the JSON library's type_error
  int32_t out = 0;
  if (!NumberFits(v, out)) throw std::invalid_argument(std::string("[") + what + "] must be a whole number within int32");
  return out;
}

std::string MakeRelatedParam(const Json& security) {
  Json related = Json::object();
  // A null or empty security list leaves {"securityCodes":null}, because push_back is what turns
  // the null into an array.
  related["securityCodes"] = nullptr;
  if (!security.is_null()) {
    for (size_t i = 0; i < security.size(); ++i) {
      const Json& element = security.at(i);
      Json code = Json::object();
      // Each element needs "dataType" and "code"; at() throws when one is missing. Example:
      // {"dataType":1,"code":"X1"} becomes {"dataType":1,"securityCode":"X1"}.
      code["dataType"] = ReadInt32(element.at("dataType"), "dataType");
      code["securityCode"] = element.at("code").get<std::string>();
      related["securityCodes"].push_back(std::move(code));
    }
  }
  return related.dump();
}

std::string MakeTopicText(const Json& topicId) {
  const int32_t topic = ReadInt32(topicId, "topicId");
  // Widened to int64 so the sum cannot overflow. For example, 5 gives "105", -150 gives "-50", and
  // 2147483600 is refused.
  const int64_t sent = static_cast<int64_t>(topic) + 100;
  if (sent > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("[topicId] must be a whole number within int32 after adding 100");
  }
  return std::to_string(sent);
}

// Only the upper bound is applied; negative values and NaN pass through unchanged.
double ClampTimeoutSec(double timeout_sec) { return timeout_sec > kMaxTimeoutSec ? kMaxTimeoutSec : timeout_sec; }

}  // namespace localapi
}  // namespace DEVezoROR

#pragma once

// The rules of the local HTTP API that do not depend on any connection: the
// answer texts, the checks of a request (who may call, which paths exist,
// what a body may hold), the strict mapping check of "params", the
// push-subscription parameter text and the masked log form of a request.
//
// Everything here is a pure function of its arguments: any thread, no lock,
// nothing blocks. Used by QVRazozProxyServer.

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "net/interface/http_interface.h"

namespace DEVezoROR {
namespace localapi {

using Json = nlohmann::json;

// Texts of the local request checks.
constexpr char kErrPostOnly[] = "POST only";
constexpr char kErrTimeoutNotNumber[] = "[timeout_sec] must be a number";
constexpr char kErrTimeoutNotPositive[] = "[timeout_sec] must > 0";
constexpr char kErrParamsNotObject[] = "[params] must be an object";
constexpr char kErrUnknownApi[] = "unknown api";
// Refusals of calls that do not come from a local program (a web page).
constexpr char kErrOriginRefused[] = "requests from web pages (Origin) are refused";
constexpr char kErrHostRefused[] = "Host must be a loopback address or the listen address";
// A body nested deeper than kMaxBodyDepth.
constexpr char kErrBodyTooDeep[] = "[body] nested too deeply";
// The service has stopped listening; nothing is forwarded any more.
constexpr char kErrNotListening[] = "service not listening";
// Too many requests are waiting for a worker; the request was not taken.
constexpr char kErrBusy[] = "too many requests waiting, try again later";

// What stands in a log line where a secret would.
constexpr char kMask[] = "*";

// Objects and arrays a request body may nest. Far beyond what any request
// class needs, small enough that walking it recursively is safe.
constexpr int kMaxBodyDepth = 64;

// The largest time-out passed on, in seconds: one below 2^31 milliseconds,
// so that every later conversion to milliseconds, 32-bit ones included, fits.
constexpr double kMaxTimeoutSec = 2147483.0;

// "未知错误（<what>）": the catch-all failure of the request handlers.
std::string UnknownError(const std::string& what);

// The answer object {"data","err","head","ok"}, compact, raw UTF-8. Throws
// the JSON library's type_error when a string in it is not valid UTF-8.
std::string AnswerText(bool ok, const std::string& err, const Json& head, const Json& data);

// The short answer {"data":null,"err":<err>,"ok":false}. Bytes of `err` that
// are not valid UTF-8 are replaced by U+FFFD; never throws for content.
std::string ShortAnswerText(const std::string& err);

// Parses a request body: one JSON value, no comments, nothing after it, at
// most kMaxBodyDepth levels. False with the parser's full error text (or
// kErrBodyTooDeep) in `err`. The depth is checked on the raw text first, so
// no tree is built for a body nested too deeply (kErrBodyTooDeep then also
// stands for a text that is both too deep and malformed).
bool ParseBody(const std::string& body, Json& out, std::string& err);

// The parser's error text as logged: cut before its quotation of the input.
std::string LoggedJsonError(const std::string& err);

// The request as shown in log lines: method, path, " name:value" per query
// parameter, then " " and the body. Every "password" member (at any depth)
// and query parameter is masked; a body that is not JSON shows only its
// length ("<n bytes>"). With `maskParamValues` (platform routes) every value
// inside "params" is masked as well, keeping only the names. The text is
// escaped for the log (Common::EscapeForLog): no control byte of the request
// reaches a log line.
std::string RequestLogText(const HttpRequest& req, bool maskParamValues);
// The same from a body ParseBody has already parsed (`body`), or null when it
// did not parse; the body is not parsed again.
std::string RequestLogText(const HttpRequest& req, const Json* body, bool maskParamValues);

// Who may call: none with an Origin header (a browser page), and only a Host
// that is absent, a loopback address (127.0.0.0/8, [::1]), "localhost" (any
// letter case, optional port), or the listen address `listenAddr` ("ip:port")
// with or without its port. Empty when allowed, else the refusal text. A
// Host holding a NUL byte is refused.
std::string CheckCaller(const HttpRequest& req, const std::string& listenAddr);

// The route name of a path's rest: "RequestMsgType" or else "Request" cut
// from its end, then, with `cutHQ`, "HQ" cut from its start.
std::string CutRouteName(std::string name, bool cutHQ);

// A "/qv/" path the platform may be asked for: "/qv/" then one or more
// segments joined by "/", each made of letters, digits, "_", "-" and "." and
// neither "." nor "..". The path arrives percent-decoded, so "?", "#", "%",
// blanks and control bytes in it are refused as well.
bool IsValidQvPath(const std::string& path);

// Checks that `params` maps onto a message of `type` completely: every member
// named like a field holds a value the field takes exactly (lists as arrays
// with usable elements, integers whole and in range, numeric texts that
// convert completely, sub-messages as objects, enums as declared numbers).
// Null members and members that name no field are fine. False with a text
// "[params.<path>] ..." in `err`.
bool CheckParams(const Json& params, const google::protobuf::Descriptor* type, std::string& err);

// A JSON number that is a whole number within int32. `what` names it in the
// text of the std::invalid_argument thrown otherwise; a value that is not a
// number throws the JSON library's type_error.
int32_t ReadInt32(const Json& v, const char* what);

// The relatedParam text of a push subscription from the "security" list:
// {"securityCodes":[{"dataType":d,"securityCode":c},...]}, or
// {"securityCodes":null} for null or no element. Throws (JSON library errors,
// std::invalid_argument) for a malformed list.
std::string MakeRelatedParam(const Json& security);

// The topic text sent for a program's topic number: topicId + 100 in decimal.
// Throws std::invalid_argument when topicId is no whole number or the sum
// leaves int32.
std::string MakeTopicText(const Json& topicId);

// timeout_sec as passed on: at most kMaxTimeoutSec.
double ClampTimeoutSec(double timeout_sec);

}  // namespace localapi
}  // namespace DEVezoROR

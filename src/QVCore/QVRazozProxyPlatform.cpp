// The orchestrator's calls to the platform's REST API: API permission,
// device binding, login and logout, and the two server lists.
//
// Every call copies the account texts it needs under accountMutex, makes its
// request without holding any lock and writes what it learnt under the lock
// again, so the facade's status report and the start logic never see a half
// written text. None of them logs a secret: the password, the login token,
// the signs, the SMS code and every form value stay out of log lines and
// error texts; only the platform's and the libraries' texts appear, escaped
// in log lines since they are the platform's bytes.

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "QVBuildSettings.h"
#include "QVRazozProxy.h"
#include "QVTools.h"
#include "tools/common.h"

namespace DEVezoROR {

namespace {

using nlohmann::json;

const char* const kPathApplyStatus = "/qv/developer/apply/status";
const char* const kPathBindCheck = "/qv/devicebind/check";
const char* const kPathBindAuthCode = "/qv/devicebind/sendAuthCode";
const char* const kPathBind = "/qv/devicebind/bind";
const char* const kPathLogin = "/qv/v2/login";
const char* const kPathServerList = "/qv/config/queryServer";
const char* const kPathConnPoint = "/config/conn-point/query";

const char* const kErrMobile = "手机号或区号参数错误";
const char* const kErrAuthCode = "验证码参数错误";
const char* const kErrPassword = "密码参数错误";
const char* const kErrToken = "登录token参数错误";
const char* const kErrInvalidToken = "invalid token";
// Neither number is echoed: the answer's mobile belongs to somebody else.
const char* const kErrOtherMobile = "登录应答的手机号与请求不一致";

std::string Wrap(const char* stage, const std::string& text) { return std::string(stage) + text + ")"; }
std::string RequestError(const std::string& text) { return Wrap("请求异常 (", text); }
std::string ParseError(const std::string& text) { return Wrap("解析异常 (", text); }
std::string SignError(const std::string& text) { return Wrap("签名异常 (", text); }
std::string EncryptError(const std::string& text) { return Wrap("加密异常 (", text); }
std::string ApiError(const std::string& text) { return Wrap("API异常 (", text); }
std::string DecryptError(const std::string& text) {
  return Wrap("解密异常，请检查开发者私钥文件是否正确！ (", text);
}

// Every failure leaves through here: err replaced, one ERROR line naming the
// operation. The texts never hold a secret (see the file comment).
bool Fail(const char* op, std::string& err, std::string text) {
  err = std::move(text);
  LOG(ERROR) << fmt::format("QVRazozProxy::{} err={}", op, LogText(err));
  return false;
}

// The library's own type error, for a value that the library itself would
// have converted silently (a boolean read as a number, a text iterated as a
// list).
[[noreturn]] void ThrowTypeError(const char* expected, const json& j) {
  throw json::type_error::create(302, fmt::format("type must be {}, but is {}", expected, j.type_name()), &j);
}

// The payload of the permission query: a JSON number read as an integer. A
// value outside -1..2 (or outside int altogether) is reported as such.
int64_t ReadInteger(const json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(v);
  }
  if (j.is_number_float()) {
    double v = j.get<double>();
    // Truncated like an integer read; far values (and NaN) fall outside the
    // accepted range without an undefined conversion.
    if (!(v > -1e15 && v < 1e15)) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
  }
  ThrowTypeError("number", j);
}

// A value that is read as an object: a present member or a list entry. One
// of any other type (null included) is malformed, never an empty object.
const json& AsObject(const json& j) {
  if (!j.is_object()) ThrowTypeError("object", j);
  return j;
}

// A member of `obj` (an object) that holds a list of entries; missing or null
// counts as empty.
const json* ListMember(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) ThrowTypeError("array", *it);
  return &*it;
}

// The library's UTF-8 error names the offending byte; for the login token
// that byte is part of a secret, so the text stops before it.
std::string WithoutByteValue(const std::string& what) {
  auto at = what.find(": 0x");
  return at == std::string::npos ? what : what.substr(0, at);
}

}  // namespace

void QVRazozProxy::CopyAccount(std::string& country, std::string& mob) const {
  std::lock_guard<std::mutex> lock(accountMutex);
  country = countryCode;
  mob = mobile;
}

// ---------------------------------------------------------------- permission

bool QVRazozProxy::CheckApiPermission(int timeout_sec, std::string& err) {
  static const char* const op = "CheckApiPermission";
  std::string country, mob;
  CopyAccount(country, mob);
  if (country.empty() || mob.empty()) return Fail(op, err, kErrMobile);

  QVTools* tools = QVTools::Singleton();
  std::string cryptErr;
  const std::string cipher = tools->AESEncrypt(tools->Base64Decode(QVBuildSettings::kSignKeyBase64),
                                               country + "&" + mob + "&" + QVBuildSettings::kSignSalt, cryptErr);
  if (!cryptErr.empty()) return Fail(op, err, EncryptError(cryptErr));

  std::map<std::string, std::string> params{
      {"countryCode", country}, {"mobile", mob}, {"sign", tools->Base64Encode(cipher)}};
  std::string postErr;
  json data;
  if (!httpClient->Post(kPathApplyStatus, std::move(params), timeout_sec, postErr, &data)) {
    return Fail(op, err, RequestError(postErr));
  }
  int64_t value = 0;
  try {
    value = ReadInteger(data);
  } catch (const json::exception& e) {
    return Fail(op, err, ParseError(e.what()));
  }
  if (value >= static_cast<int>(EnApiPermission::Unknown) && value <= static_cast<int>(EnApiPermission::Approved)) {
    apiPermission.store(static_cast<EnApiPermission>(value));
  } else {
    // The platform knows a state this gateway does not: keep the last one.
    LOG(WARNING) << fmt::format("QVRazozProxy::{} unknown apiPermission={} kept={}", op, value,
                                static_cast<int>(apiPermission.load()));
  }
  LOG(WARNING) << fmt::format("QVRazozProxy::{} apiPermission={}", op, static_cast<int>(apiPermission.load()));
  return true;
}

// ---------------------------------------------------------------- binding

namespace {

// The account texts and the device sign that the three binding calls send.
struct BindForm {
  std::string country;
  std::string mob;
  std::string sign;
};

bool MakeBindForm(const char* op, const std::string& country, const std::string& mob, BindForm& form,
                         std::string& err) {
  if (country.empty() || mob.empty()) return Fail(op, err, kErrMobile);
  std::string signErr;
  std::string sign = QVTools::Singleton()->PrivRSASignHex(mob, signErr);
  if (!signErr.empty()) return Fail(op, err, SignError(signErr));
  form = BindForm{country, mob, std::move(sign)};
  return true;
}

}  // namespace

bool QVRazozProxy::CheckDeviceBind(int timeout_sec, std::string& err) {
  static const char* const op = "CheckDeviceBind";
  std::string country, mob;
  CopyAccount(country, mob);
  BindForm form;
  if (!MakeBindForm(op, country, mob, form, err)) return false;

  std::map<std::string, std::string> params{{"countryCode", form.country},
                                            {"deviceNo", QVTools::Singleton()->GetDeviceNo()},
                                            {"mobile", form.mob},
                                            {"sign", form.sign}};
  std::string postErr;
  json data;
  if (!httpClient->Post(kPathBindCheck, std::move(params), timeout_sec, postErr, &data)) {
    return Fail(op, err, RequestError(postErr));
  }
  bool bound = false;
  try {
    bound = data.get<bool>();
  } catch (const json::exception& e) {
    return Fail(op, err, ParseError(e.what()));
  }
  isDeviceBind.store(bound);
  LOG(WARNING) << fmt::format("QVRazozProxy::{} isDeviceBind={}", op, bound ? 1 : 0);
  return true;
}

bool QVRazozProxy::DeviceBindAuthCode(int timeout_sec, std::string& err) {
  static const char* const op = "DeviceBindAuthCode";
  std::string country, mob;
  CopyAccount(country, mob);
  BindForm form;
  if (!MakeBindForm(op, country, mob, form, err)) return false;

  std::map<std::string, std::string> params{{"countryCode", form.country}, {"mobile", form.mob}, {"sign", form.sign}};
  std::string postErr;
  if (!httpClient->Post(kPathBindAuthCode, std::move(params), timeout_sec, postErr, nullptr)) {
    return Fail(op, err, RequestError(postErr));
  }
  LOG(WARNING) << fmt::format("QVRazozProxy::{} SMS code requested", op);
  return true;
}

bool QVRazozProxy::DeviceBind(const std::string& authCode, int timeout_sec, std::string& err) {
  static const char* const op = "DeviceBind";
  if (authCode.empty()) return Fail(op, err, kErrAuthCode);
  std::string country, mob;
  CopyAccount(country, mob);
  BindForm form;
  if (!MakeBindForm(op, country, mob, form, err)) return false;

  std::map<std::string, std::string> params{{"code", authCode},
                                            {"countryCode", form.country},
                                            {"deviceName", "open-api"},
                                            {"deviceNo", QVTools::Singleton()->GetDeviceNo()},
                                            {"deviceType", QVTools::GetDeviceType()},
                                            {"mobile", form.mob},
                                            {"sign", form.sign}};
  std::string postErr;
  if (!httpClient->Post(kPathBind, std::move(params), timeout_sec, postErr, nullptr)) {
    return Fail(op, err, RequestError(postErr));
  }
  LOG(WARNING) << fmt::format("QVRazozProxy::{} device bound", op);
  return true;
}

// ---------------------------------------------------------------- login

bool QVRazozProxy::Login(int timeout_sec, std::string& err) {
  static const char* const op = "Login";
  std::string country, mob, pass;
  {
    std::lock_guard<std::mutex> lock(accountMutex);
    country = countryCode;
    mob = mobile;
    pass = password;
  }
  if (pass.empty()) return Fail(op, err, kErrPassword);
  if (country.empty() || mob.empty()) return Fail(op, err, kErrMobile);

  std::map<std::string, std::string> params{{"countryCode", country},
                                            {"deviceNo", QVTools::Singleton()->GetDeviceNo()},
                                            {"mobile", mob},
                                            {"password", pass}};
  std::string postErr;
  json data;
  if (!httpClient->Post(kPathLogin, std::move(params), timeout_sec, postErr, &data)) {
    return Fail(op, err, RequestError(postErr));
  }

  // The answer is read whole before anything is stored: a login that fails
  // half-way leaves the previous login state as it was.
  std::string newNickName, newQvNo, answerMobile, token;
  bool hasQvNo = false;
  try {
    newNickName = data.at("nickName").get<std::string>();
    auto it = data.find("qvNo");
    if (it != data.end()) {
      newQvNo = it->get<std::string>();
      hasQvNo = true;
    }
    answerMobile = data.at("mobile").get<std::string>();
    if (answerMobile != mob) return Fail(op, err, kErrOtherMobile);
    token = data.at("token").get<std::string>();
  } catch (const json::exception& e) {
    return Fail(op, err, ParseError(e.what()));
  }
  if (token.empty()) return Fail(op, err, kErrInvalidToken);

  std::string decryptErr;
  std::string plainToken = QVTools::Singleton()->PrivRSADecrypt(token, decryptErr);
  if (!decryptErr.empty()) return Fail(op, err, DecryptError(decryptErr));
  if (plainToken.empty()) return Fail(op, err, kErrInvalidToken);

  std::string qvNoNow;
  {
    std::lock_guard<std::mutex> lock(accountMutex);
    nickName = newNickName;
    if (hasQvNo) qvNo = newQvNo;
    loginToken = plainToken;
    qvNoNow = qvNo;
  }
  httpClient->SetLoginToken(plainToken);
  LOG(WARNING) << fmt::format("QVRazozProxy::{} nickName={} qvNo={} loginToken=*", op, LogText(newNickName),
                              LogText(qvNoNow));
  return true;
}

void QVRazozProxy::Logout() {
  {
    std::lock_guard<std::mutex> lock(accountMutex);
    loginToken.clear();
    nickName.clear();
    qvNo.clear();
  }
  httpClient->SetLoginToken(std::string());
  // A trade-login answer still on its way belongs to the session that ends
  // here: the new generation keeps it from opening the gate again.
  tradeLoginGeneration.fetch_add(1);
  isTradeLogin.store(false);
  LOG(WARNING) << "QVRazozProxy::Logout loginToken=empty isTradeLogin=0";
}

// ---------------------------------------------------------------- server lists

bool QVRazozProxy::QryServerList(int timeout_sec, std::string& err) {
  static const char* const op = "QryServerList";
  std::string token;
  {
    std::lock_guard<std::mutex> lock(accountMutex);
    tradeServerAddr.clear();
    tradeServerHKAddr.clear();
    token = loginToken;
  }
  if (token.empty()) return Fail(op, err, kErrToken);

  // The REST client adds the token; the query has no field of its own.
  std::string postErr;
  json data;
  if (!httpClient->Post(kPathServerList, {}, timeout_sec, postErr, &data)) {
    return Fail(op, err, RequestError(postErr));
  }

  std::string trade, tradeHK, parseErr;
  try {
    trade = data.at("tradeServer").get<std::string>();
    auto it = data.find("tradeServerHk");
    if (it != data.end() && !it->is_null()) tradeHK = it->get<std::string>();
  } catch (const json::exception& e) {
    parseErr = ParseError(e.what());
  }
  {
    // What was read before a failure is kept, as the addresses were cleared
    // above; nobody opens a link after a failed query.
    std::lock_guard<std::mutex> lock(accountMutex);
    tradeServerAddr = trade;
    tradeServerHKAddr = tradeHK;
  }
  if (!parseErr.empty()) return Fail(op, err, parseErr);
  if (trade.empty()) return Fail(op, err, ApiError(err));
  LOG(WARNING) << fmt::format("QVRazozProxy::{} tradeServerAddr={} tradeServerHKAddr={}", op, LogText(trade),
                              LogText(tradeHK));
  return true;
}

bool QVRazozProxy::QryServerList2(int timeout_sec, std::string& err) {
  static const char* const op = "QryServerList2";
  std::string token;
  {
    std::lock_guard<std::mutex> lock(accountMutex);
    dqServerAddrs.clear();
    dqPushServerAddrs.clear();
    token = loginToken;
  }
  if (token.empty()) return Fail(op, err, kErrToken);

  std::map<std::string, std::string> params;
  try {
    nlohmann::ordered_json base;
    base["clientType"] = "24";
    base["deviceNo"] = QVTools::Singleton()->GetDeviceNo();
    base["sid"] = token;
    nlohmann::ordered_json buzz;
    buzz["siteCode"] = "hk";
    params["base"] = base.dump();
    params["buzz"] = buzz.dump();
    params["format"] = "json";
  } catch (const json::exception& e) {
    return Fail(op, err, ParseError(WithoutByteValue(e.what())));
  }

  std::string postErr;
  json data;
  if (!httpQuoteClient->Post(kPathConnPoint, std::move(params), timeout_sec, postErr, &data)) {
    return Fail(op, err, RequestError(postErr));
  }

  std::vector<std::string> quoteAddrs, pushAddrs;
  std::string parseErr;
  try {
    // A missing "hqConfig" (or no payload at all) is an empty list; one that
    // is there but no object is a malformed answer, as is an end point or a
    // server that is no object.
    const json* endpoints = nullptr;
    if (!data.is_null()) {
      auto hq = AsObject(data).find("hqConfig");
      if (hq != data.end()) endpoints = ListMember(AsObject(*hq), "clientEndpointList");
    }
    if (endpoints) {
      for (const json& endpoint : *endpoints) {
        const json* servers = ListMember(AsObject(endpoint), "serverList");
        if (!servers) continue;
        for (const json& server : *servers) {
          const std::string code = AsObject(server).at("serverCode").get<std::string>();
          std::vector<std::string>* target = nullptr;
          if (code == "pc-quantify-socket") {
            target = &quoteAddrs;
          } else if (code == "pc-quantify-push-socket") {
            target = &pushAddrs;
          } else {
            continue;
          }
          const json* urls = ListMember(server, "urls");
          if (!urls) continue;
          for (const json& url : *urls) {
            std::string addr = AsObject(url).at("url").get<std::string>();
            if (!addr.empty()) target->push_back(std::move(addr));
          }
        }
      }
    }
  } catch (const json::exception& e) {
    parseErr = ParseError(e.what());
  }
  {
    std::lock_guard<std::mutex> lock(accountMutex);
    dqServerAddrs = quoteAddrs;
    dqPushServerAddrs = pushAddrs;
  }
  if (!parseErr.empty()) return Fail(op, err, parseErr);
  if (quoteAddrs.empty() || pushAddrs.empty()) return Fail(op, err, ApiError(err));
  LOG(WARNING) << fmt::format("QVRazozProxy::{} dqServerAddrs={} dqPushServerAddrs={}", op,
                              LogText(fmt::format("{}", fmt::join(quoteAddrs, ","))),
                              LogText(fmt::format("{}", fmt::join(pushAddrs, ","))));
  return true;
}

}  // namespace DEVezoROR

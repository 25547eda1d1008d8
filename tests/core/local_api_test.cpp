// The rules of the local HTTP API that need no socket: route names, the
// route table, who may call, "/qv/" paths, the strict params check, the
// subscription texts, the answer texts and the masked log form.

#include "QVLocalApi.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "QVRazozProxyServer.h"
#include "common/RequestMsgType.pb.h"
#include "common/constant/RequestMsgType.pb.h"
#include "hq/request/GetBasicQotRequest.pb.h"
#include "trade/request/TradeEntrustRequest.pb.h"
#include "trade/request/TradeBatchCancelEntrustRequest.pb.h"
#include "trade/request/algo/AlgoAddOrderRequest.pb.h"

namespace {

using namespace DEVezoROR::localapi;
using DEVezoROR::FindRoute;
using DEVezoROR::LocalRoute;
using DEVezoROR::LocalRoutes;
using DEVezoROR::Upstream;

// CutRouteName drops a leading "HQ" only when its flag is set, then at most one trailing
// "RequestMsgType" or "Request". For example, "XRequestRequestMsgType" loses "RequestMsgType" and
// keeps the inner "Request", giving "XRequest". "HQTradeLogin" keeps its "HQ" when the flag is
// false, and "HQ" alone with the flag set becomes "".
TEST(LocalApiRouteNames, CutsOneSuffixAndHqOnlyWhereAsked) {
  const struct {
    const char* rest;
    bool hq;
    const char* name;
  } cases[] = {
      {"HQBasicQotRequestMsgType", true, "BasicQot"},
      {"HQBasicQotRequest", true, "BasicQot"},
      {"HQBasicQot", true, "BasicQot"},
      {"BasicQotRequest", true, "BasicQot"},
      {"BasicQot", true, "BasicQot"},
      {"TradeLoginRequestMsgType", false, "TradeLogin"},
      {"HQTradeLogin", false, "HQTradeLogin"},
      // Only one of the two suffix cuts is made.
      {"XRequestRequestMsgType", true, "XRequest"},
      {"XRequestMsgTypeRequest", true, "XRequestMsgType"},
      {"", true, ""},
      {"HQ", true, ""},
  };
  // The failure message shows the input text, so a failing case can be told apart from the others.
  for (const auto& c : cases) EXPECT_EQ(CutRouteName(c.rest, c.hq), c.name) << c.rest;
}

// The table as the route list of the local API gives it: name, type, request
// class, answer class, upstream.
struct ExpectedRoute {
  // The name as FindRoute looks it up, without the "HQ" prefix or any suffix.
  const char* name;
  // The message-type number. Push routes take it from qv::dq::RequestMsgType and all other routes
  // from RequestMsgType, so the same number may mean different things in the two enums.
  int type;
  // The request descriptor's full name. "HeartBeat" here and "qv.dq.HeartBeat" in the answer
  // column are two different messages that share a short name.
  const char* request;
  const char* answer;
  // Decides the lookup prefix: Trade routes are found with the flag false, while Quote and Dq
  // routes are found with it true.
  Upstream upstream;
};

// The table is compared with LocalRoutes() index by index, so a new route has to go in at the same
// position in both lists, not just somewhere in each.
const ExpectedRoute kExpected[] = {
    {"BasicQot", 20003, "BasicQotRequest", "BasicQotResponse", Upstream::Quote},
    {"Broker", 20004, "BrokerRequest", "BrokerResponse", Upstream::Quote},
    {"OrderBook", 20005, "OrderBookRequest", "OrderBookResponse", Upstream::Quote},
    {"Ticker", 20006, "TickerRequest", "TickerResponse", Upstream::Quote},
    {"KL", 20007, "KLRequest", "KLResponse", Upstream::Quote},
    {"TimeShare", 20008, "TimeShareRequest", "TimeShareResponse", Upstream::Quote},
    {"UsOptionChainExpireDate", 20009, "UsOptionChainExpireDateRequest", "UsOptionChainExpireDateResponse",
     Upstream::Quote},
    {"UsOptionChainCode", 200010, "UsOptionChainCodeRequest", "UsOptionChainCodeResponse", Upstream::Quote},
    {"Pushsubscribe", 9, "PushsubscribeRequest", "qv.dq.HeartBeat", Upstream::Dq},
    {"Pushunsubscribe", 10, "PushunsubscribeRequest", "qv.dq.HeartBeat", Upstream::Dq},
    {"TradeLogin", 14, "TradeLoginRequest", "CommonBoolResponse", Upstream::Trade},
    {"TradeLogout", 15, "HeartBeat", "CommonBoolResponse", Upstream::Trade},
    {"TradeEntrust", 16, "TradeEntrustRequest", "CommonStringResponse", Upstream::Trade},
    {"TradeQueryMarginFundInfo", 21, "TradeQueryMarginFundInfoRequest", "TradeQueryMarginFundInfoResponse",
     Upstream::Trade},
    {"TradeQueryHoldsList", 18, "TradeQueryHoldsListRequest", "StockQueryHoldsListResponse", Upstream::Trade},
    {"TradeQueryBuyAmount", 19, "TradeQueryBuyAmountRequest", "CommonIntResponse", Upstream::Trade},
    {"TradeQuerySellAmount", 20, "TradeQuerySellAmountRequest", "CommonIntResponse", Upstream::Trade},
    {"TradeQueryRealFundJourList", 26, "TradeQueryRealFundJourListRequest", "TradeQueryRealFundJourListResponse",
     Upstream::Trade},
    {"TradeQueryHistoryFundJourList", 27, "TradeQueryHistoryFundJourListRequest",
     "TradeQueryHistoryFundJourListResponse", Upstream::Trade},
    {"FuturesQueryFundInfo", 34, "HeartBeat", "FuturesQueryFundInfoResponse", Upstream::Trade},
    {"FuturesQueryHoldsList", 33, "HeartBeat", "FuturesQueryHoldsListResponse", Upstream::Trade},
    {"FuturesQueryMaxBuySellAmount", 43, "FuturesQueryMaxBuySellAmountRequest", "FuturesQueryBuySellAmountResponse",
     Upstream::Trade},
    {"FuturesQueryProductInfo", 40, "FuturesQueryProductInfoRequest", "FuturesQueryProductInfoResponse",
     Upstream::Trade},
    {"TradeCancelEntrust", 17, "TradeCancelEntrustRequest", "CommonStringResponse", Upstream::Trade},
    {"TradeBatchCancelEntrust", 57, "TradeBatchCancelEntrustRequest", "TradeBatchCancelEntrustResponse",
     Upstream::Trade},
    {"TradeChangeEntrust", 30, "TradeChangeEntrustRequest", "CommonStringResponse", Upstream::Trade},
    {"TradeQueryMaxAvailableAsset", 44, "TradeQueryMaxAvailableAssetRequest", "TradeQueryMaxAvailableAssetResponse",
     Upstream::Trade},
    {"TradeQueryRealEntrustList", 22, "TradeQueryRealEntrustListRequest", "TradeQueryRealEntrustListResponse",
     Upstream::Trade},
    {"TradeQueryHistoryEntrustList", 23, "TradeQueryHistoryEntrustListRequest",
     "TradeQueryHistoryEntrustListResponse", Upstream::Trade},
    {"TradeQueryRealDeliverList", 24, "TradeQueryRealDeliverListRequest", "TradeQueryRealDeliverListResponse",
     Upstream::Trade},
    {"TradeQueryHistoryDeliverList", 25, "TradeQueryHistoryDeliverListRequest",
     "TradeQueryHistoryDeliverListResponse", Upstream::Trade},
    {"TradeQueryRealCondOrderList", 46, "TradeQueryRealCondOrderListRequest", "TradeQueryRealCondOrderListResponse",
     Upstream::Trade},
    {"TradeQueryHistoryCondOrderList", 47, "TradeQueryHistoryCondOrderListRequest",
     "TradeQueryHistoryCondOrderListResponse", Upstream::Trade},
    {"TradeQueryBeforeAndAfterSupport", 31, "TradeQueryBeforeAndAfterSupportRequest", "CommonStringResponse",
     Upstream::Trade},
    {"TradeQueryStockShortInfo", 45, "TradeQueryStockShortInfoRequest", "TradeQueryStockShortInfoResponse",
     Upstream::Trade},
    {"TradeQueryMarginFullInfo", 56, "TradeQueryMarginFullInfoRequest", "TradeQueryMarginFullInfoResponse",
     Upstream::Trade},
    {"FuturesEntrust", 32, "FuturesEntrustRequest", "CommonStringResponse", Upstream::Trade},
    {"FuturesCancelEntrust", 35, "FuturesCancelEntrustRequest", "CommonStringResponse", Upstream::Trade},
    {"FuturesModifyEntrust", 42, "FuturesModifyEntrustRequest", "CommonStringResponse", Upstream::Trade},
    {"FuturesQueryRealEntrustList", 36, "HeartBeat", "FuturesQueryRealEntrustListResponse", Upstream::Trade},
    {"FuturesQueryHistoryEntrustList", 39, "FuturesQueryHistoryEntrustListRequest",
     "FuturesQueryHistoryEntrustListResponse", Upstream::Trade},
    {"FuturesQueryRealDeliverList", 37, "HeartBeat", "FuturesQueryRealDeliverListResponse", Upstream::Trade},
    {"FuturesQueryHistoryDeliverList", 38, "FuturesQueryHistoryDeliverListRequest",
     "FuturesQueryHistoryDeliverListResponse", Upstream::Trade},
    {"AlgoAddOrder", 48, "AlgoAddOrderRequest", "CommonStringResponse", Upstream::Trade},
    {"AlgoCancelOrder", 49, "AlgoCancelOrderRequest", "CommonStringResponse", Upstream::Trade},
    {"AlgoCancelEntrust", 50, "AlgoCancelEntrustRequest", "CommonStringResponse", Upstream::Trade},
    {"AlgoChangeOrder", 51, "AlgoChangeOrderRequest", "CommonStringResponse", Upstream::Trade},
    {"AlgoActionOrder", 52, "AlgoActionOrderRequest", "CommonStringResponse", Upstream::Trade},
    {"AlgoQueryOrderList", 53, "AlgoQueryOrderListRequest", "AlgoQueryOrderListResponse", Upstream::Trade},
    {"AlgoQueryEntrustIdList", 54, "AlgoQueryEntrustIdListRequest", "AlgoQueryEntrustIdListResponse",
     Upstream::Trade},
    {"TradeSubscribe", 28, "HeartBeat", "CommonBoolResponse", Upstream::Trade},
    {"TradeUnsubscribe", 29, "HeartBeat", "CommonBoolResponse", Upstream::Trade},
};

TEST(LocalApiRouteTable, PairsEveryRouteWithItsTypeAndExistingClasses) {
  const auto& routes = LocalRoutes();
  // The size is checked against this list and also against a literal, so a route added to both
  // lists still fails here until the literal is raised too.
  ASSERT_EQ(routes.size(), std::size(kExpected));
  ASSERT_EQ(routes.size(), 52u);
  for (size_t i = 0; i < routes.size(); ++i) {
    const LocalRoute& r = routes[i];
    const ExpectedRoute& e = kExpected[i];
    // Every failure inside this iteration is labelled with the route name.
    SCOPED_TRACE(e.name);
    EXPECT_STREQ(r.name, e.name);
    EXPECT_EQ(r.type, e.type);
    EXPECT_EQ(r.upstream, e.upstream);
    // full_name includes the proto package, so a class with the right short name but the wrong
    // package fails here.
    EXPECT_EQ(r.request()->full_name(), e.request);
    EXPECT_EQ(r.answer()->full_name(), e.answer);
    // The type's enumerator is the route name plus "RequestMsgType" ("HQ"
    // in front for quote routes); the push routes use the platform's enum.
    if (e.upstream == Upstream::Dq) {
      // Validity is asserted first so that the name comparison below is made against a real
      // enumerator. For example, Pushsubscribe's 9 must be named "PushsubscribeRequestMsgType" in
      // the platform's enum.
      ASSERT_TRUE(qv::dq::RequestMsgType_IsValid(r.type));
      EXPECT_EQ(qv::dq::RequestMsgType_Name(static_cast<qv::dq::RequestMsgType>(r.type)),
                std::string(e.name) + "RequestMsgType");
      // A push route carries only its dq handler, and every other route carries only its tcp
      // handler.
      EXPECT_NE(r.dq, nullptr);
      EXPECT_EQ(r.tcp, nullptr);
    } else {
      ASSERT_TRUE(RequestMsgType_IsValid(r.type));
      // For example, BasicQot's 20003 must be "HQBasicQotRequestMsgType", and TradeLogin's 14 must
      // be "TradeLoginRequestMsgType".
      EXPECT_EQ(RequestMsgType_Name(static_cast<RequestMsgType>(r.type)),
                std::string(e.upstream == Upstream::Quote ? "HQ" : "") + e.name + "RequestMsgType");
      EXPECT_NE(r.tcp, nullptr);
      EXPECT_EQ(r.dq, nullptr);
    }
  }
}

TEST(LocalApiRouteTable, FindsEveryRouteUnderItsOwnPrefixOnly) {
  for (const ExpectedRoute& e : kExpected) {
    // Quote and Dq routes share the flag-true prefix.
    const bool hq = e.upstream != Upstream::Trade;
    const LocalRoute* found = FindRoute(hq, e.name);
    ASSERT_NE(found, nullptr) << e.name;
    EXPECT_STREQ(found->name, e.name);
    // Each name resolves under its own prefix only; BasicQot is not found with the flag false.
    EXPECT_EQ(FindRoute(!hq, e.name), nullptr) << e.name;
  }
  // "Subscribe" and "Unsubscribe" are extra names under the flag-true prefix that lead to the two
  // push routes, whose own names differ.
  EXPECT_STREQ(FindRoute(true, "Subscribe")->name, "Pushsubscribe");
  EXPECT_STREQ(FindRoute(true, "Unsubscribe")->name, "Pushunsubscribe");
  // Lookup is exact: it is case-sensitive, trims no spaces, makes no "HQ" cut, and finds no trade
  // name under the quote prefix.
  for (const char* unknown : {"", "basicqot", "BASICQOT", "Subscribe ", "TradeLogin", "HQBasicQot"}) {
    EXPECT_EQ(FindRoute(true, unknown), nullptr) << unknown;
  }
  // The subscription names and the quote routes are not reachable with the flag false.
  EXPECT_EQ(FindRoute(false, "Subscribe"), nullptr);
  EXPECT_EQ(FindRoute(false, "BasicQot"), nullptr);
  // Types without a route.
  std::set<int> routed;
  for (const LocalRoute& r : LocalRoutes()) {
    // Push types are left out because they come from the other enum.
    if (r.upstream != Upstream::Dq) routed.insert(r.type);
  }
  // None of these numbers belongs to any quote or trade route.
  for (int t : {0, 13, 41, 1000, 20001, 20002}) EXPECT_EQ(routed.count(t), 0u) << t;
}

// Builds a fixed POST to /hq/BasicQot; only the headers vary from case to case.
HttpRequest Req(std::map<std::string, std::string, HeaderNameLess> headers) {
  HttpRequest r;
  r.method = "POST";
  r.path = "/hq/BasicQot";
  r.headers = std::move(headers);
  return r;
}

TEST(LocalApiCaller, RefusesWebPagesAndForeignHosts) {
  // The listen address is the only non-loopback host the check accepts.
  const std::string listen = "192.0.2.7:11111";
  const struct {
    std::map<std::string, std::string, HeaderNameLess> headers;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"host", "127.0.0.1:11111"}}, ""},
      {{{"host", "127.0.0.1"}}, ""},
      {{{"host", "127.8.9.10:80"}}, ""},
      {{{"host", "localhost:11111"}}, ""},
      {{{"host", "LocalHost"}}, ""},
      {{{"host", "[::1]:11111"}}, ""},
      {{{"host", "[::1]"}}, ""},
      {{{"host", "192.0.2.7:11111"}}, ""},
      {{{"host", "192.0.2.7"}}, ""},
      {{{"host", "192.0.2.7:11112"}}, kErrHostRefused},
      {{{"host", "evil.example:11111"}}, kErrHostRefused},
      {{{"host", "localhost.evil.example"}}, kErrHostRefused},
      {{{"host", "127.0.0.1.evil.example"}}, kErrHostRefused},
      {{{"host", "128.0.0.1:11111"}}, kErrHostRefused},
      {{{"host", "127.0.0.1:abc"}}, kErrHostRefused},
      {{{"host", "127.0.0.1:1:2"}}, kErrHostRefused},
      {{{"host", "[::2]:11111"}}, kErrHostRefused},
      {{{"host", ""}}, kErrHostRefused},
      {{{"origin", "http://127.0.0.1:11111"}, {"host", "127.0.0.1:11111"}}, kErrOriginRefused},
      {{{"origin", "null"}}, kErrOriginRefused},
  };
  for (const auto& c : cases) {
    const HttpRequest r = Req(c.headers);
    // The failure label is the value of the first header in map order, or empty when there are no
    // headers.
    EXPECT_EQ(CheckCaller(r, listen), c.want) << (c.headers.empty() ? "" : c.headers.begin()->second);
  }
}

TEST(LocalApiQvPath, AcceptsOnlyPlainSegments) {
  // Accepted paths are "/qv/" followed by non-empty segments. A dot sequence inside a segment, as
  // in "c..d", is allowed.
  for (const char* ok : {"/qv/a", "/qv/x/y", "/qv/api_v1/get-list.json", "/qv/A.B/c..d/9"}) {
    EXPECT_TRUE(IsValidQvPath(ok)) << ok;
  }
  // Refused paths include empty segments and a trailing slash, exact "." or ".." segments, query,
  // fragment and percent characters, whitespace and control bytes, backslash, semicolon, non-ASCII
  // bytes, an upper-case prefix, and a prefix that is not at the start. The NUL case is built with
  // an explicit length of 7 so the byte survives past the literal.
  const std::string bad[] = {"/qv/",          "/qv",        "/qv//a",       "/qv/a/",     "/qv/./a",
                             "/qv/../x",      "/qv/a/..",   "/qv/a?b",      "/qv/a#b",    "/qv/a%3Fb",
                             "/qv/a b",       "/qv/a\tb",   "/qv/a\nb",     "/qv/a\x7f",  std::string("/qv/a\0b", 7),
                             "/qv/a\\b",      "/qv/a;b",    "/qv/\xe4\xb8\xad", "/QV/a", "/x/qv/a"};
  for (const std::string& p : bad) EXPECT_FALSE(IsValidQvPath(p)) << p;
}

// Unknown members are ignored and null is accepted for any field. An int32 field takes a number or
// a plain decimal string with a whole value inside int32, so 2.0 and "2" pass but 1.5, " 2", "2x"
// and true do not. 4294967297, which is 2^32 + 1, would wrap to 1 if cut to 32 bits, so it is
// refused. Repeated fields need arrays, message fields need objects, and the error names the path
// with array indexes.
TEST(LocalApiParams, RefusesWhatWouldBeSentWithSilentlyDefaultedFields) {
  const auto* basic = BasicQotRequest::descriptor();
  const auto* entrust = TradeEntrustRequest::descriptor();
  const auto* batch = TradeBatchCancelEntrustRequest::descriptor();
  const auto* algo = AlgoAddOrderRequest::descriptor();
  const struct {
    const google::protobuf::Descriptor* type;
    const char* params;
    // The exact error text expected; an empty string means the params are accepted.
    const char* err;  // "" accepted
  } cases[] = {
      {basic, R"({})", ""},
      {basic, R"({"unknown":{"deep":[1]}})", ""},
      {basic, R"({"security":null,"mktTmType":null})", ""},
      {basic, R"({"security":[{"dataType":1,"code":"00700"}],"needDelayFlag":"1","mktTmType":2})", ""},
      {basic, R"({"mktTmType":"2"})", ""},
      {basic, R"({"mktTmType":-2147483648})", ""},
      {basic, R"({"mktTmType":2.0})", ""},
      {basic, R"({"security":{"dataType":1}})", "[params.security] must be an array"},
      {basic, R"({"security":[{"dataType":1},7]})", "[params.security[1]] must be an object"},
      {basic, R"({"security":[{"dataType":"x"}]})", "[params.security[0].dataType] must be a whole number within int32"},
      {basic, R"({"security":[{"dataType":4294967297}]})",
       "[params.security[0].dataType] must be a whole number within int32"},
      {basic, R"({"mktTmType":2147483648})", "[params.mktTmType] must be a whole number within int32"},
      {basic, R"({"mktTmType":1.5})", "[params.mktTmType] must be a whole number within int32"},
      {basic, R"({"mktTmType":"2x"})", "[params.mktTmType] must be a whole number within int32"},
      {basic, R"({"mktTmType":"abc"})", "[params.mktTmType] must be a whole number within int32"},
      {basic, R"({"mktTmType":" 2"})", "[params.mktTmType] must be a whole number within int32"},
      {basic, R"({"mktTmType":true})", "[params.mktTmType] must be a whole number within int32"},
      {basic, R"({"needDelayFlag":{}})", "[params.needDelayFlag] must be a string or a number"},
      {basic, R"({"needDelayFlag":false})", "[params.needDelayFlag] must be a string or a number"},
      {entrust, R"({"entrustAmount":100,"entrustPrice":"10.5","clientType":"3"})", ""},
      {entrust, R"({"entrustAmount":[100]})", "[params.entrustAmount] must be a string or a number"},
      {batch, R"({"entrustId":["1","2"]})", ""},
      {batch, R"({"entrustId":"1"})", "[params.entrustId] must be an array"},
      {batch, R"({"entrustId":["1",2]})", "[params.entrustId[1]] must be a string"},
      {algo, R"({"strategyParam":{"interval":5}})", ""},
      {algo, R"({"strategyParam":[]})", "[params.strategyParam] must be an object"},
      {algo, R"({"strategyParam":{"interval":"5s"}})", "[params.strategyParam.interval] must be a whole number within int32"},
  };
  for (const auto& c : cases) {
    std::string err;
    // Both the result and the error text are checked, so a case passes only if the error stays
    // empty on success.
    const bool ok = CheckParams(Json::parse(c.params), c.type, err);
    EXPECT_EQ(ok, std::string(c.err).empty()) << c.params;
    EXPECT_EQ(err, c.err) << c.params;
  }
}

TEST(LocalApiSubscription, BuildsTopicAndRelatedParamTexts) {
  // The topic text is the value plus 100: 1 gives "101" and -100 gives "0". INT32_MIN gives
  // -2147483548, and 2147483547 reaches exactly INT32_MAX, so one more overflows and throws
  // invalid_argument.
  EXPECT_EQ(MakeTopicText(1), "101");
  EXPECT_EQ(MakeTopicText(0), "100");
  EXPECT_EQ(MakeTopicText(-100), "0");
  EXPECT_EQ(MakeTopicText(std::numeric_limits<int32_t>::min()), "-2147483548");
  EXPECT_EQ(MakeTopicText(2147483547), "2147483647");
  EXPECT_THROW(MakeTopicText(2147483548), std::invalid_argument);
  // A Json argument that is not a whole number inside int32 throws invalid_argument. A Json string
  // fails earlier, in the conversion, with the library's type_error.
  EXPECT_THROW(MakeTopicText(Json(4294967297LL)), std::invalid_argument);
  EXPECT_THROW(MakeTopicText(Json(-2147483649LL)), std::invalid_argument);
  EXPECT_THROW(MakeTopicText(Json(1.5)), std::invalid_argument);
  EXPECT_THROW(MakeTopicText(Json("1")), Json::type_error);

  // Null and an empty array both give "securityCodes":null.
  EXPECT_EQ(MakeRelatedParam(Json()), R"({"securityCodes":null})");
  EXPECT_EQ(MakeRelatedParam(Json::array()), R"({"securityCodes":null})");
  // Each element keeps only dataType and code, with code renamed to securityCode. Other members
  // are dropped, non-ASCII text is written raw and quotes are escaped.
  EXPECT_EQ(MakeRelatedParam(Json::parse(R"([{"dataType":1,"code":"00700","x":9}])")),
            R"({"securityCodes":[{"dataType":1,"securityCode":"00700"}]})");
  EXPECT_EQ(MakeRelatedParam(Json::parse(R"([{"code":"腾讯","dataType":-5},{"dataType":2,"code":"A\"B"}])")),
            "{\"securityCodes\":[{\"dataType\":-5,\"securityCode\":\"腾讯\"},"
            "{\"dataType\":2,\"securityCode\":\"A\\\"B\"}]}");
  // The bad inputs are a non-array, a non-object element, a missing member, a string dataType, a
  // non-string code, and a dataType that is not a whole int32. They throw different exception
  // types, so any throw is accepted.
  for (const char* bad : {R"("abc")", R"(5)", R"(true)", R"({"a":1})", R"([{"dataType":"1","code":"x"}])",
                          R"([{"dataType":1,"code":5}])", R"([{"dataType":1}])", R"([{"code":"x"}])",
                          R"([{"dataType":2147483648,"code":"x"}])", R"([{"dataType":1.5,"code":"x"}])", R"([7])"}) {
    EXPECT_ANY_THROW(MakeRelatedParam(Json::parse(bad))) << bad;
  }
}

TEST(LocalApiAnswer, WritesMembersSortedCompactAndRawUtf8) {
  // Members come out in sorted order, data, err, head and ok, with no spaces. A nullptr head or
  // data becomes null.
  EXPECT_EQ(AnswerText(false, "unknown api", nullptr, nullptr),
            R"({"data":null,"err":"unknown api","head":null,"ok":false})");
  EXPECT_EQ(AnswerText(true, "", Json::parse(R"({"b":1,"a":"x"})"), Json::parse(R"({"data":"中"})")),
            R"({"data":{"data":"中"},"err":"","head":{"a":"x","b":1},"ok":true})");
  // The short form has no head member.
  EXPECT_EQ(ShortAnswerText("POST only"), R"({"data":null,"err":"POST only","ok":false})");
  // Broken UTF-8 in the parser's text is replaced, never thrown.
  EXPECT_EQ(ShortAnswerText("x\xC3"), "{\"data\":null,\"err\":\"x\xEF\xBF\xBD\",\"ok\":false}");
  // AnswerText is strict: invalid UTF-8 in data throws instead of being replaced.
  EXPECT_THROW(AnswerText(true, "", nullptr, Json("a\xC3")), Json::type_error);
  // The message is wrapped in the fixed prefix and full-width parentheses.
  EXPECT_EQ(UnknownError("boom"), "未知错误（boom）");
}

// The answer is written part by part; its bytes must stay those of the
// whole object dumped at once.
TEST(LocalApiAnswer, IsByteForByteTheWholeObjectDumped) {
  // Head and data are given as JSON text and parsed before use.
  const struct {
    bool ok;
    const char* err;
    const char* head;
    const char* data;
  } cases[] = {
      {true, "", R"({"requestId":"r","responseCode":"0000","serialNo":-7})",
       R"({"basicQot":[{"lastPrice":388.2,"volume":12345600,"security":{"code":"00700","dataType":1}}]})"},
      {false, "1014:登录失效 \"quoted\" \\ \n", "null", "null"},
      {true, "", "{}", R"([1,-0.0,1e300,"\u0001",{"z":[],"a":{}}])"},
      {false, "x", R"({"a":null})", R"("text")"},
  };
  for (const auto& c : cases) {
    const Json head = Json::parse(c.head);
    const Json data = Json::parse(c.data);
    Json whole = Json::object();
    whole["data"] = data;
    whole["err"] = c.err;
    whole["head"] = head;
    whole["ok"] = c.ok;
    EXPECT_EQ(AnswerText(c.ok, c.err, head, data), whole.dump()) << c.data;
  }
  // Invalid UTF-8 in err throws here, unlike ShortAnswerText, which replaces it.
  EXPECT_THROW(AnswerText(false, "a\xC3", nullptr, nullptr), Json::type_error);
}

TEST(LocalApiBody, RefusesWhatIsNotOneShallowJsonValue) {
  Json out;
  std::string err;
  EXPECT_TRUE(ParseBody(R"({"timeout_sec":5})", out, err));
  // The inputs are an empty body, a truncated object, trailing text, a comment, a number that
  // overflows a double, and invalid UTF-8. Each error is the library's own exception text.
  for (const char* bad : {"", "{", "{} x", "/*c*/{}", "{\"a\":1e400}", "{\"a\":\"\xC3\"}"}) {
    EXPECT_FALSE(ParseBody(bad, out, err)) << bad;
    EXPECT_EQ(err.rfind("[json.exception.", 0), 0u) << err;
  }
  // Nesting one level past kMaxBodyDepth is refused with its own error, while exactly
  // kMaxBodyDepth levels pass.
  const std::string deep = std::string(kMaxBodyDepth + 1, '[') + std::string(kMaxBodyDepth + 1, ']');
  EXPECT_FALSE(ParseBody(deep, out, err));
  EXPECT_EQ(err, kErrBodyTooDeep);
  const std::string ok = std::string(kMaxBodyDepth, '[') + std::string(kMaxBodyDepth, ']');
  EXPECT_TRUE(ParseBody(ok, out, err));
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseBody("\"" + std::string(1000, '[') + "\"", out, err));

  // LoggedJsonError cuts everything from "; last read:", so the body bytes that the parser quotes
  // never reach the log.
  EXPECT_EQ(LoggedJsonError("[json.exception.parse_error.101] parse error: syntax error; last read: 'secret'"),
            "[json.exception.parse_error.101] parse error: syntax error");
}

TEST(LocalApiLogText, MasksPasswordsAndPlatformValues) {
  HttpRequest r;
  r.method = "POST";
  r.path = "/trade/TradeLogin";
  r.parameters = {{"password", "q-secret"}, {"x", "1"}};
  r.post_body = R"({"params":{"password":"s3cret","nested":[{"password":{"a":"deep-secret"}}]},"timeout_sec":5})";
  // The password query parameter is shown as "*". The body is re-dumped with sorted keys, and
  // every password value, including one nested in an array and one that is an object, is replaced
  // as a whole by "*". timeout_sec is kept.
  EXPECT_EQ(RequestLogText(r, false),
            R"(POST /trade/TradeLogin password:* x:1 {"params":{"nested":[{"password":"*"}],"password":"*"},"timeout_sec":5})");

  r.path = "/qv/x";
  r.parameters.clear();
  r.post_body = R"({"params":{"smsCode":"123456","list":["a"]},"timeout_sec":5})";
  // With the flag true, the shown string values inside params, smsCode and the list element,
  // become "*", while the number 5 stays.
  EXPECT_EQ(RequestLogText(r, true), R"(POST /qv/x {"params":{"list":["*"],"smsCode":"*"},"timeout_sec":5})");

  r.post_body = R"({"password":"s3cret",)";
  // A body that does not parse is shown only by its length: this text is 21 bytes.
  EXPECT_EQ(RequestLogText(r, false), "POST /qv/x <21 bytes>");
  r.post_body.clear();
  // An empty body adds nothing after the path.
  EXPECT_EQ(RequestLogText(r, false), "POST /qv/x");
}

TEST(LocalApiTimeout, ClampsWhatMillisecondsCouldNotHold) {
  // Values up to kMaxTimeoutSec pass unchanged; larger ones are clamped, so the milliseconds value
  // stays below INT32_MAX.
  EXPECT_EQ(ClampTimeoutSec(0.5), 0.5);
  EXPECT_EQ(ClampTimeoutSec(kMaxTimeoutSec), kMaxTimeoutSec);
  EXPECT_EQ(ClampTimeoutSec(1e300), kMaxTimeoutSec);
  EXPECT_LT(ClampTimeoutSec(1e300) * 1000.0, static_cast<double>(std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Each trade request type travels with one request class and is answered
// with one answer class. The pairing below is what the local trade routes
// rely on; these tests hold it to the message-type enums and prove that
// every pair packs into and out of the envelopes under its type number.

#include "support/schema_conformance.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/constant/RequestMsgType.pb.h"
#include "common/constant/ResponseMsgType.pb.h"
#include "common/msg/Request.pb.h"
#include "common/msg/Response.pb.h"

namespace {

const char kTradeFamily[] =
#include "pb/data/trade_family_schemas.inc"
    ;

// One row per request type, giving the enum number and enumerator name on both sides and the
// payload class on both sides. The class names are looked up with New and compared against Any
// type URLs, so each must be a message's full name in the generated pool.
struct Pairing {
  int requestType;
  const char* requestEnumerator;
  const char* requestClass;  // HeartBeat for the types without parameters
  int responseType;          // the ResponseMsgType of the same operation
  const char* responseEnumerator;
  const char* answerClass;
};

// Request types the gateway sends to the trade server. Response-type numbers
// differ from the request's for most types from 32 on; the answer class
// follows from the request type, never from the response type.
const std::vector<Pairing> kPairings = {
    {14, "TradeLoginRequestMsgType", "TradeLoginRequest", 14, "TradeLoginResponseMsgType",
     "CommonBoolResponse"},
    {15, "TradeLogoutRequestMsgType", "HeartBeat", 15, "TradeLogoutResponseMsgType",
     "CommonBoolResponse"},
    {16, "TradeEntrustRequestMsgType", "TradeEntrustRequest", 16, "TradeEntrustResponseMsgType",
     "CommonStringResponse"},
    {17, "TradeCancelEntrustRequestMsgType", "TradeCancelEntrustRequest", 17,
     "TradeCancelEntrustResponseMsgType", "CommonStringResponse"},
    {18, "TradeQueryHoldsListRequestMsgType", "TradeQueryHoldsListRequest", 18,
     "TradeQueryHoldsListResponseMsgType", "StockQueryHoldsListResponse"},
    {19, "TradeQueryBuyAmountRequestMsgType", "TradeQueryBuyAmountRequest", 19,
     "TradeQueryBuyAmountResponseMsgType", "CommonIntResponse"},
    {20, "TradeQuerySellAmountRequestMsgType", "TradeQuerySellAmountRequest", 20,
     "TradeQuerySellAmountResponseMsgType", "CommonIntResponse"},
    {21, "TradeQueryMarginFundInfoRequestMsgType", "TradeQueryMarginFundInfoRequest", 21,
     "TradeQueryMarginFundInfoResponseMsgType", "TradeQueryMarginFundInfoResponse"},
    {22, "TradeQueryRealEntrustListRequestMsgType", "TradeQueryRealEntrustListRequest", 22,
     "TradeQueryRealEntrustListResponseMsgType", "TradeQueryRealEntrustListResponse"},
    {23, "TradeQueryHistoryEntrustListRequestMsgType", "TradeQueryHistoryEntrustListRequest", 23,
     "TradeQueryHistoryEntrustListResponseMsgType", "TradeQueryHistoryEntrustListResponse"},
    {24, "TradeQueryRealDeliverListRequestMsgType", "TradeQueryRealDeliverListRequest", 24,
     "TradeQueryRealDeliverListResponseMsgType", "TradeQueryRealDeliverListResponse"},
    {25, "TradeQueryHistoryDeliverListRequestMsgType", "TradeQueryHistoryDeliverListRequest", 25,
     "TradeQueryHistoryDeliverListResponseMsgType", "TradeQueryHistoryDeliverListResponse"},
    {26, "TradeQueryRealFundJourListRequestMsgType", "TradeQueryRealFundJourListRequest", 26,
     "TradeQueryRealFundJourListResponseMsgType", "TradeQueryRealFundJourListResponse"},
    {27, "TradeQueryHistoryFundJourListRequestMsgType", "TradeQueryHistoryFundJourListRequest",
     27, "TradeQueryHistoryFundJourListResponseMsgType", "TradeQueryHistoryFundJourListResponse"},
    {28, "TradeSubscribeRequestMsgType", "HeartBeat", 28, "TradeSubscribeResponseMsgType",
     "CommonBoolResponse"},
    {29, "TradeUnsubscribeRequestMsgType", "HeartBeat", 29, "TradeUnsubscribeResponseMsgType",
     "CommonBoolResponse"},
    {30, "TradeChangeEntrustRequestMsgType", "TradeChangeEntrustRequest", 30,
     "TradeChangeEntrustResponseMsgType", "CommonStringResponse"},
    {31, "TradeQueryBeforeAndAfterSupportRequestMsgType",
     "TradeQueryBeforeAndAfterSupportRequest", 31,
     "TradeQueryBeforeAndAfterSupportResponseMsgType", "CommonStringResponse"},
    {32, "FuturesEntrustRequestMsgType", "FuturesEntrustRequest", 42,
     "FuturesEntrustResponseMsgType", "CommonStringResponse"},
    {33, "FuturesQueryHoldsListRequestMsgType", "HeartBeat", 32,
     "FuturesQueryHoldsListResponseMsgType", "FuturesQueryHoldsListResponse"},
    {34, "FuturesQueryFundInfoRequestMsgType", "HeartBeat", 33,
     "FuturesQueryFundInfoResponseMsgType", "FuturesQueryFundInfoResponse"},
    {35, "FuturesCancelEntrustRequestMsgType", "FuturesCancelEntrustRequest", 40,
     "FuturesCancelEntrustResponseMsgType", "CommonStringResponse"},
    {36, "FuturesQueryRealEntrustListRequestMsgType", "HeartBeat", 34,
     "FuturesQueryRealEntrustListResponseMsgType", "FuturesQueryRealEntrustListResponse"},
    {37, "FuturesQueryRealDeliverListRequestMsgType", "HeartBeat", 35,
     "FuturesQueryRealDeliverListResponseMsgType", "FuturesQueryRealDeliverListResponse"},
    {38, "FuturesQueryHistoryDeliverListRequestMsgType", "FuturesQueryHistoryDeliverListRequest",
     36, "FuturesQueryHistoryDeliverListResponseMsgType",
     "FuturesQueryHistoryDeliverListResponse"},
    {39, "FuturesQueryHistoryEntrustListRequestMsgType", "FuturesQueryHistoryEntrustListRequest",
     37, "FuturesQueryHistoryEntrustListResponseMsgType",
     "FuturesQueryHistoryEntrustListResponse"},
    {40, "FuturesQueryProductInfoRequestMsgType", "FuturesQueryProductInfoRequest", 38,
     "FuturesQueryProductInfoResponseMsgType", "FuturesQueryProductInfoResponse"},
    {42, "FuturesModifyEntrustRequestMsgType", "FuturesModifyEntrustRequest", 41,
     "FuturesModifyEntrustResponseMsgType", "CommonStringResponse"},
    {43, "FuturesQueryMaxBuySellAmountRequestMsgType", "FuturesQueryMaxBuySellAmountRequest", 39,
     "FuturesQueryBuySellAmountResponseMsgType", "FuturesQueryBuySellAmountResponse"},
    {44, "TradeQueryMaxAvailableAssetRequestMsgType", "TradeQueryMaxAvailableAssetRequest", 44,
     "TradeQueryMaxAvailableAssetResponseMsgType", "TradeQueryMaxAvailableAssetResponse"},
    {45, "TradeQueryStockShortInfoRequestMsgType", "TradeQueryStockShortInfoRequest", 46,
     "TradeQueryStockShortInfoResponseMsgType", "TradeQueryStockShortInfoResponse"},
    {46, "TradeQueryRealCondOrderListRequestMsgType", "TradeQueryRealCondOrderListRequest", 47,
     "TradeQueryRealCondOrderListResponseMsgType", "TradeQueryRealCondOrderListResponse"},
    {47, "TradeQueryHistoryCondOrderListRequestMsgType", "TradeQueryHistoryCondOrderListRequest",
     48, "TradeQueryHistoryCondOrderListResponseMsgType",
     "TradeQueryHistoryCondOrderListResponse"},
    {48, "AlgoAddOrderRequestMsgType", "AlgoAddOrderRequest", 49, "AlgoAddOrderResponseMsgType",
     "CommonStringResponse"},
    {49, "AlgoCancelOrderRequestMsgType", "AlgoCancelOrderRequest", 50,
     "AlgoCancelOrderResponseMsgType", "CommonStringResponse"},
    {50, "AlgoCancelEntrustRequestMsgType", "AlgoCancelEntrustRequest", 51,
     "AlgoCancelEntrustResponseMsgType", "CommonStringResponse"},
    {51, "AlgoChangeOrderRequestMsgType", "AlgoChangeOrderRequest", 52,
     "AlgoChangeOrderResponseMsgType", "CommonStringResponse"},
    {52, "AlgoActionOrderRequestMsgType", "AlgoActionOrderRequest", 53,
     "AlgoActionOrderResponseMsgType", "CommonStringResponse"},
    {53, "AlgoQueryOrderListRequestMsgType", "AlgoQueryOrderListRequest", 54,
     "AlgoQueryOrderListResponseMsgType", "AlgoQueryOrderListResponse"},
    {54, "AlgoQueryEntrustIdListRequestMsgType", "AlgoQueryEntrustIdListRequest", 55,
     "AlgoQueryEntrustIdListResponseMsgType", "AlgoQueryEntrustIdListResponse"},
    {56, "TradeQueryMarginFullInfoRequestMsgType", "TradeQueryMarginFullInfoRequest", 56,
     "TradeQueryMarginFullInfoResponseMsgType", "TradeQueryMarginFullInfoResponse"},
    {57, "TradeBatchCancelEntrustRequestMsgType", "TradeBatchCancelEntrustRequest", 57,
     "TradeBatchCancelEntrustResponseMsgType", "TradeBatchCancelEntrustResponse"},
};

// Builds an empty message of the named type. It resolves the descriptor in the generated pool,
// then the prototype in the generated factory, and returns a heap copy that the caller owns. It
// returns nullptr when either lookup fails. FindMessageTypeByName needs the full name, so a class
// declared inside a package resolves only when its package prefix is included.
std::unique_ptr<google::protobuf::Message> New(const std::string& name) {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (d == nullptr) return nullptr;
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
  if (prototype == nullptr) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

// Returns the first of the four suffixes that the name ends with, or an empty string when none
// fits. For example, "TradeLoginRequest" gives "Request", "CommonBoolResponse" gives "Response",
// and "HeartBeat" gives "".
std::string RoleOf(const std::string& name) {
  for (const char* role : {"Request", "Response", "Vo", "Notify"}) {
    const std::string r = role;
    // The strict size check keeps a name that equals a suffix, such as "Request" alone, from being
    // given that role.
    if (name.size() > r.size() && name.compare(name.size() - r.size(), r.size(), r) == 0) return r;
  }
  return "";
}

// Both columns are checked on every row, so one wrong number or name in kPairings fails here
// before the envelope test uses it.
TEST(TradeRequestTypes, EnumeratorsCarryThePairedNumbers) {
  for (const Pairing& p : kPairings) {
    EXPECT_EQ(RequestMsgType_Name(static_cast<RequestMsgType>(p.requestType)),
              p.requestEnumerator);
    // The streamed request number tells which row failed. It matters because from row 32 on the
    // two numbers differ, e.g. request 33 is answered under response 32.
    EXPECT_EQ(ResponseMsgType_Name(static_cast<ResponseMsgType>(p.responseType)),
              p.responseEnumerator)
        << "answer to request " << p.requestType;
  }
  // 41 (futures password reset) and 55 have no request class among the
  // trade messages.
  EXPECT_EQ(RequestMsgType_Name(static_cast<RequestMsgType>(41)), "FuturesResetPwdRequestMsgType");
  // kPairings skips 41 and 55. 41 still has an enumerator, while 55 has none, so its name is
  // expected to be empty.
  EXPECT_EQ(RequestMsgType_Name(static_cast<RequestMsgType>(55)), "");
}

// Every trade request class and every trade answer class serves exactly one
// request type; the generic answers and HeartBeat serve several.
TEST(TradeRequestTypes, EachTradeRequestAndAnswerClassServesExactlyOneType) {
  schema_conformance::Table table;
  std::string error;
  // The table must parse before any counting. ASSERT ends the test and shows the parser's error
  // text.
  ASSERT_TRUE(schema_conformance::ParseTable(kTradeFamily, &table, &error)) << error;
  // This counts how often each class appears across both the request and answer columns of
  // kPairings. A class used as a request in one row and as an answer in another therefore scores 2
  // and fails the exactly-one check.
  std::map<std::string, int> uses;
  for (const Pairing& p : kPairings) {
    uses[p.requestClass]++;
    uses[p.answerClass]++;
  }
  int requests = 0, answers = 0;
  // Every message in the trade family is classified by its name suffix alone.
  for (const std::string& name : schema_conformance::MessageFullNames(table)) {
    const std::string role = RoleOf(name);
    if (role == "Request") {
      ++requests;
      // operator[] inserts a zero for a Request class that no row uses. Such a class then fails
      // with 0 instead of being skipped.
      EXPECT_EQ(uses[name], 1) << name;
    } else if (role == "Response") {
      ++answers;
      EXPECT_EQ(uses[name], 1) << name;
    } else {
      // count is used here instead of operator[] so nothing is inserted. Any Vo, Notify or
      // suffixless message named by a row fails.
      EXPECT_EQ(uses.count(name), 0u) << name << " is no payload of its own";
    }
  }
  // 35 is the 42 rows minus the 7 HeartBeat rows. Together with the exactly-one check, this means
  // every row that is not HeartBeat names a distinct Request class from the table.
  EXPECT_EQ(requests, 35);
  // 24 is the 42 rows minus the 18 answered by CommonBoolResponse (4), CommonStringResponse (12)
  // or CommonIntResponse (2). Those generic answers are therefore expected to be absent from the
  // table's Response messages.
  EXPECT_EQ(answers, 24);
  // Seven rows (15, 28, 29, 33, 34, 36 and 37) send HeartBeat as their request payload.
  EXPECT_EQ(uses["HeartBeat"], 7);
}

// A request packs into a PBRequest under its type number and unpacks again
// into its own class only; its answer does the same in a PBResponse under
// the response type of the operation.
TEST(TradeRequestTypes, EveryPairTravelsInTheEnvelopesUnderItsNumbers) {
  for (const Pairing& p : kPairings) {
    // Every failure inside this iteration is labelled with the row's request enumerator.
    SCOPED_TRACE(p.requestEnumerator);
    auto request = New(p.requestClass);
    auto answer = New(p.answerClass);
    // ASSERT returns from the test, so the first unresolvable class name stops the loop for all
    // later rows.
    ASSERT_NE(request, nullptr);
    ASSERT_NE(answer, nullptr);

    PBRequest envelope;
    envelope.set_requestmsgtype(static_cast<RequestMsgType>(p.requestType));
    envelope.set_requestid("00000000-0000-4000-8000-000000000000");
    // PackFrom stores the request's serialized bytes in the Any together with a type URL built
    // from its full name.
    ASSERT_TRUE(envelope.mutable_payload()->PackFrom(*request));
    PBRequest sent;
    // The envelope is checked after a round trip through bytes. The assertions below therefore see
    // what a receiver would parse, not the in-memory object.
    ASSERT_TRUE(sent.ParseFromString(envelope.SerializeAsString()));
    EXPECT_EQ(static_cast<int>(sent.requestmsgtype()), p.requestType);
    // This holds only while the default type URL prefix is used and requestClass is the message's
    // full name.
    EXPECT_EQ(sent.payload().type_url(), std::string("type.googleapis.com/") + p.requestClass);
    // UnpackTo succeeds only when the type URL names the target's own type. Here that means the
    // request class.
    EXPECT_TRUE(sent.payload().UnpackTo(New(p.requestClass).get()));
    // The answer class is always a different type from the request class, HeartBeat rows included,
    // so unpacking into it must fail.
    EXPECT_FALSE(sent.payload().UnpackTo(New(p.answerClass).get()));

    PBResponse reply;
    // The reply uses the operation's response number, not the request number. For example, row 35
    // is sent under 35 and answered under 40.
    reply.set_responsemsgtype(static_cast<ResponseMsgType>(p.responseType));
    // The reply carries the request's id unchanged, so the two envelopes share one requestId.
    reply.set_requestid(envelope.requestid());
    reply.set_responsecode("0000");
    ASSERT_TRUE(reply.mutable_payload()->PackFrom(*answer));
    PBResponse received;
    ASSERT_TRUE(received.ParseFromString(reply.SerializeAsString()));
    // This catches a response enum whose wire value does not survive parsing as the number in the
    // row.
    EXPECT_EQ(static_cast<int>(received.responsemsgtype()), p.responseType);
    EXPECT_TRUE(received.payload().UnpackTo(New(p.answerClass).get()));
    EXPECT_FALSE(received.payload().UnpackTo(New(p.requestClass).get()));
  }
}

}  // namespace

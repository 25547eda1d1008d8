// Trade messages meet the user's programs only through their JSON form.
// Requests go JSON -> message -> PBRequest -> wire and back; answers and the
// trade notice go wire -> envelope -> message -> JSON. These tests follow one
// message of each shape along that road and check what a program sees.

#include "format/pb2json.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/constant/NotifyMsgType.pb.h"
#include "common/constant/RequestMsgType.pb.h"
#include "common/constant/ResponseMsgType.pb.h"
#include "common/msg/Notify.pb.h"
#include "common/msg/Request.pb.h"
#include "common/msg/Response.pb.h"
#include "trade/notify/TradeStockDeliverNotify.pb.h"
#include "trade/request/TradeEntrustRequest.pb.h"
#include "trade/request/algo/AlgoAddOrderRequest.pb.h"
#include "trade/response/TradeQueryMaxAvailableAssetResponse.pb.h"
#include "trade/response/TradeQueryRealEntrustListResponse.pb.h"
#include "trade/response/algo/AlgoQueryOrderListResponse.pb.h"
#include "trade/response/futures/FuturesQueryBuySellAmountResponse.pb.h"
#include "trade/response/futures/FuturesQueryHoldsListResponse.pb.h"
#include "trade/vo/futures/FuturesOrderVo.pb.h"

namespace {

using Json = nlohmann::json;
using google::protobuf::Message;

// Returns null for unknown names; class names here are the unqualified full names registered in
// the generated pool.
std::unique_ptr<Message> New(const std::string& name) {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Renders through the same Message2Json call that user programs see.
Json Rendered(const Message& m) {
  Json j;
  pb2json::Message2Json(m, j, false);
  return j;
}

// nlohmann::json keeps object keys in a std::map, so this order is byte-wise sorted. Capitals sort
// before lowercase: "iMargin" comes before "incomeBalance" because 'M' precedes 'n'.
std::vector<std::string> KeysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Uppercase digit pairs joined by single spaces; for instance, the bytes 0x0A and 0x4B give "0A
// 4B". An empty input gives "".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// What the trade server gets from the "params" of a local request, after the
// whole road: filled from JSON, packed, framed as bytes and read back.
struct RequestCase {
  const char* what;
  // Numeric RequestMsgType value, cast to the enum when the envelope is built.
  int requestType;
  // Both the lookup name and the tail of the expected type URL.
  const char* requestClass;
  const char* params;
  const char* rendered;     // JSON form of the message the server receives
  const char* payloadHex;   // the Any's value; nullptr when not pinned
};

// The first case shows several conversions in its rendered form. A number becomes text in
// entrustAmount ("100"). The text "2" becomes the number 2 in clientType. A null gives "" for
// condTrackType. "StockCode" with the wrong case and "unknown" leave no trace.
const std::vector<RequestCase> kRequestCases = {
    {"stock order: numbers into text fields, numeric text into clientType, "
     "unknown and wrongly cased keys ignored",
     16, "TradeEntrustRequest",
     R"({"stockCode": "00700", "exchangeType": "K", "entrustAmount": 100,
         "entrustPrice": "320.2", "entrustBs": "1", "entrustType": "0", "clientType": "2",
         "exchange": "HKEX", "sessionType": 0, "iceBergDisplaySize": "10", "validDays": "3",
         "condValue": "", "condTrackType": null, "StockCode": "9", "unknown": [1]})",
     R"({"clientType":2,"condTrackType":"","condValue":"","entrustAmount":"100","entrustBs":"1",)"
     R"("entrustPrice":"320.2","entrustType":"0","exchange":"HKEX","exchangeType":"K",)"
     R"("iceBergDisplaySize":"10","sessionType":"0","stockCode":"00700","validDays":"3"})",
     nullptr},
    {"futures order: a JSON number for the price, keys of the stock order ignored", 32,
     "FuturesEntrustRequest",
     R"({"stockCode": "HSIZ4", "entrustType": "1", "entrustPrice": 12.50, "entrustAmount": "2",
         "entrustBs": "B", "validTimeType": "0", "validTime": "", "orderOptions": 0,
         "exchangeType": "K", "clientType": 1})",
     R"({"entrustAmount":"2","entrustBs":"B","entrustPrice":"12.5","entrustType":"1",)"
     R"("orderOptions":"0","stockCode":"HSIZ4","validTime":"","validTimeType":"0"})",
     nullptr},
    {"futures modify: entrustType is no field of it", 42, "FuturesModifyEntrustRequest",
     R"({"entrustId": "F9", "entrustType": "1", "entrustPrice": "1"})",
     R"({"entrustAmount":"","entrustBs":"","entrustId":"F9","entrustPrice":"1",)"
     R"("orderOptions":"","stockCode":"","validTime":"","validTimeType":""})",
     "0A 02 46 39 1A 01 31"},
    {"algorithmic order with its strategy parameters", 48, "AlgoAddOrderRequest",
     R"({"stockCode": "00700", "exchangeType": "K", "entrustType": "3", "entrustPrice": "320",
         "entrustAmount": "1000", "entrustBs": "1", "targetStrategy": "TWAP",
         "sessionType": "0",
         "strategyParam": {"origStartTime": "09:30:00", "origEndTime": "16:00:00",
                           "maxVolume": "0.1", "minAmount": 100, "interval": "30",
                           "Interval": 7}})",
     R"({"entrustAmount":"1000","entrustBs":"1","entrustPrice":"320","entrustType":"3",)"
     R"("exchangeType":"K","sessionType":"0","stockCode":"00700",)"
     R"("strategyParam":{"interval":30,"maxVolume":"0.1","minAmount":"100",)"
     R"("origEndTime":"16:00:00","origStartTime":"09:30:00","qtyPercent":"",)"
     R"("sensitivity":"","showQty":""},"targetStrategy":"TWAP"})",
     nullptr},
    {"algorithmic change with empty strategy parameters: present on the wire, "
     "absent from the JSON form",
     51, "AlgoChangeOrderRequest", R"({"orderId": "A1", "strategyParam": {"nothing": 1}})",
     R"({"entrustAmount":"","entrustPrice":"","exchangeType":"","orderId":"A1","stockCode":""})",
     "0A 02 41 31 32 00"},
    {"algorithmic add with strategy parameters given as null: absent", 48,
     "AlgoAddOrderRequest", R"({"strategyParam": null, "stockCode": "1"})", nullptr, "0A 01 31"},
    {"algorithmic list query: page figures from text and numbers", 53,
     "AlgoQueryOrderListRequest", R"({"pageNo": "2", "pageSize": 20, "startDate": 20240102})",
     R"({"endDate":"","exchangeType":"","pageNo":2,"pageSize":20,"startDate":"20240102",)"
     R"("stockCode":""})",
     "08 02 10 14 1A 08 32 30 32 34 30 31 30 32"},
    {"batch cancellation keeps text ids in order, duplicates and empty ones included", 57,
     "TradeBatchCancelEntrustRequest",
     R"({"exchangeType": "K", "entrustId": ["E1", 5, "", "E1", null]})",
     R"({"entrustId":["E1","","E1"],"exchangeType":"K"})",
     "0A 01 4B 12 02 45 31 12 00 12 02 45 31"},
    {"history fund journal: int32 dates, 0 not written", 27,
     "TradeQueryHistoryFundJourListRequest",
     R"({"exchangeType": "K", "startDate": 20240101, "endDate": "0"})",
     R"({"endDate":0,"exchangeType":"K","queryCount":0,"queryParamStr":"","startDate":20240101})",
     "0A 01 4B 20 E5 AD D3 09"},
    {"without params nothing is set and the payload is empty", 18, "TradeQueryHoldsListRequest",
     "{}", R"({"exchangeType":""})", ""},
};

// Follows one request: fill from JSON, pack into PBRequest, serialise, parse, check the type URL
// and optionally the bytes, unpack, compare and render.
TEST(TradeMessageJson, RequestsSurviveTheRoadFromParamsToTheTradeServer) {
  for (const RequestCase& c : kRequestCases) {
    SCOPED_TRACE(c.what);
    auto request = New(c.requestClass);
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(pb2json::Json2Message(Json::parse(c.params), *request, false));

    PBRequest envelope;
    envelope.set_requestmsgtype(static_cast<RequestMsgType>(c.requestType));
    // PackFrom names the payload by the request's full name, which is checked below.
    ASSERT_TRUE(envelope.mutable_payload()->PackFrom(*request));
    const std::string wire = envelope.SerializeAsString();

    PBRequest received;
    ASSERT_TRUE(received.ParseFromString(wire));
    EXPECT_EQ(static_cast<int>(received.requestmsgtype()), c.requestType);
    EXPECT_EQ(received.payload().type_url(),
              std::string("type.googleapis.com/") + c.requestClass);
    if (c.payloadHex != nullptr) {
      EXPECT_EQ(Hex(received.payload().value()), c.payloadHex);
    }

    auto back = New(c.requestClass);
    ASSERT_TRUE(received.payload().UnpackTo(back.get()));
    // Compared with the message filled from JSON, so the check shows the wire and Any steps lose
    // nothing; what JSON conversion dropped is shown by `rendered` instead.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*request, *back));
    if (c.rendered != nullptr) {
      EXPECT_EQ(Rendered(*back).dump(), c.rendered);
    }
  }
}

// An answer as the trade server sends it: packed into a PBResponse under the
// response type, read back and unpacked into the class of the request type.
template <typename Answer>
Json Received(const Answer& sent, ResponseMsgType type) {
  // Answer is fixed at compile time, so the unpack target always has the packed class. Failures
  // are only recorded, so rendering still happens.
  PBResponse reply;
  reply.set_responsemsgtype(type);
  reply.set_responsecode("0000");
  EXPECT_TRUE(reply.mutable_payload()->PackFrom(sent));
  PBResponse received;
  EXPECT_TRUE(received.ParseFromString(reply.SerializeAsString()));
  Answer answer;
  EXPECT_TRUE(received.payload().UnpackTo(&answer));
  return Rendered(answer);
}

// The first record has some fields set, the second nothing, and the third only an empty fareVo.
TEST(TradeMessageJson, OrderListRendersEveryRecordInPlaceAndEmptyRecordsAsNull) {
  TradeQueryRealEntrustListResponse sent;
  OrderVo* first = sent.add_data();
  first->set_stockcode("00700");
  first->set_canbecanceled(1);
  first->set_canbeupdated(-1);
  first->mutable_farevo()->set_farex("1.5");
  // A record with nothing set serialises to no bytes and renders as null in its list position.
  sent.add_data();  // nothing set: stays in the list as null
  OrderVo* third = sent.add_data();
  third->mutable_farevo();  // present but empty: the record has bytes, fareVo no key
  const Json data = Received(sent, TradeQueryRealEntrustListResponseMsgType);

  ASSERT_EQ(KeysOf(data), std::vector<std::string>{"data"});
  const Json& list = data.at("data");
  ASSERT_EQ(list.size(), 3u);
  const std::vector<std::string> recordKeys = {
      "businessAmount", "businessBalance", "businessPrice", "businessTime", "canBeCanceled",
      "canBeUpdated",   "date",            "entrustAmount", "entrustBs",    "entrustId",
      "entrustPrice",   "entrustTime",     "entrustType",   "entrustTypeNum", "exchange",
      "exchangeType",   "fareVo",          "opponentSeat",  "queryParamStr", "remark",
      "remarkType",     "status",          "statusDesc",    "stockCode",     "stockName",
      "unBusinessAmount"};
  // 26 keys in sorted order. Unset text fields still appear, as unBusinessAmount shows below.
  EXPECT_EQ(KeysOf(list[0]), recordKeys);
  EXPECT_EQ(list[0].at("stockCode"), "00700");
  EXPECT_EQ(list[0].at("canBeCanceled"), 1);
  EXPECT_EQ(list[0].at("canBeUpdated"), -1);
  EXPECT_EQ(list[0].at("unBusinessAmount"), "");
  EXPECT_EQ(KeysOf(list[0].at("fareVo")),
            (std::vector<std::string>{"fare0", "fare1", "fare2", "fare3", "fare4", "fare5",
                                      "fare6", "fare7", "fare8", "fare9", "faret", "farex"}));
  EXPECT_EQ(list[0].at("fareVo").at("farex"), "1.5");
  EXPECT_TRUE(list[1].is_null());
  // The 26 keys minus fareVo: an empty present sub-message gets no key.
  EXPECT_EQ(list[2].size(), 25u);
  EXPECT_FALSE(list[2].contains("fareVo"));
}

TEST(TradeMessageJson, FuturesHoldingsRenderTheFundRecordAndThePositionsNested) {
  FuturesQueryHoldsListResponse sent;
  sent.mutable_fundinfo()->set_cycrateusdtohsd("7.8");
  sent.mutable_fundinfo()->set_imargin("1");
  FuturesHoldsVo* position = sent.add_holdslist();
  position->set_stockname("HSI");
  position->set_closeprofithkd("-3");
  sent.add_holdslist();
  // Request type 33, answered under response type 32.
  const Json data = Received(sent, FuturesQueryHoldsListResponseMsgType);

  EXPECT_EQ(KeysOf(data), (std::vector<std::string>{"fundInfo", "holdsList"}));
  const Json& fund = data.at("fundInfo");
  // All 20 fund fields render, though only two were set.
  EXPECT_EQ(fund.size(), 20u);
  EXPECT_EQ(fund.at("cycRateUSDtoHSD"), "7.8");
  const std::vector<std::string> fundKeys = KeysOf(fund);
  // Compares positions in the sorted key list. find returns end for a missing key, which then
  // counts as coming after every other key.
  auto before = [&](const char* a, const char* b) {
    return std::find(fundKeys.begin(), fundKeys.end(), a) <
           std::find(fundKeys.begin(), fundKeys.end(), b);
  };
  EXPECT_TRUE(before("iMargin", "incomeBalance"));
  EXPECT_TRUE(before("mMargin", "marginCall"));
  ASSERT_EQ(data.at("holdsList").size(), 2u);
  // The second position has nothing set and renders as null, like empty list records elsewhere.
  EXPECT_EQ(data.at("holdsList")[0].size(), 23u);
  EXPECT_EQ(data.at("holdsList")[0].at("closeProfitHKD"), "-3");
  EXPECT_TRUE(data.at("holdsList")[1].is_null());

  // Only positions, no fund record: the one key left.
  FuturesQueryHoldsListResponse positionsOnly;
  positionsOnly.add_holdslist()->set_ccy("HKD");
  positionsOnly.mutable_fundinfo();  // present but empty is left out
  EXPECT_EQ(KeysOf(Received(positionsOnly, FuturesQueryHoldsListResponseMsgType)),
            std::vector<std::string>{"holdsList"});
}

TEST(TradeMessageJson, AlgorithmicOrdersNestTheirStrategyParametersOnlyWhenSomethingIsSet) {
  AlgoQueryOrderListResponse sent;
  AlgoOrderVo* withInterval = sent.add_algoorderlist();
  withInterval->set_orderid("A1");
  withInterval->mutable_strategyparam()->set_interval(30);
  AlgoOrderVo* emptyParams = sent.add_algoorderlist();
  emptyParams->mutable_strategyparam();
  sent.add_algoorderlist();
  const Json data = Received(sent, AlgoQueryOrderListResponseMsgType);

  const Json& list = data.at("algoOrderList");
  ASSERT_EQ(list.size(), 3u);
  // 18 keys for a record whose strategyParam is set, versus 17 for the record where it is present
  // but empty.
  EXPECT_EQ(list[0].size(), 18u);
  EXPECT_EQ(list[0].at("strategyParam").dump(),
            R"({"interval":30,"maxVolume":"","minAmount":"","origEndTime":"",)"
            R"("origStartTime":"","qtyPercent":"","sensitivity":"","showQty":""})");
  const std::vector<std::string> keys = KeysOf(list[0]);
  EXPECT_EQ(keys.front(), "avgPx");
  EXPECT_EQ(keys.back(), "transactionTime");
  // Sorting places strategyParam immediately after stockCode and immediately before
  // strategyStatus.
  EXPECT_EQ(*(std::find(keys.begin(), keys.end(), "stockCode") + 1), "strategyParam");
  EXPECT_EQ(*(std::find(keys.begin(), keys.end(), "strategyParam") + 1), "strategyStatus");
  EXPECT_EQ(list[1].size(), 17u);  // the empty record has bytes, but no key
  EXPECT_FALSE(list[1].contains("strategyParam"));
  EXPECT_TRUE(list[2].is_null());
}

// An answer of which nothing is written has no keys at all: the local reply
// shows its "data" as null, never as an empty array. Answers with paging or
// other scalar figures still show those at 0.
TEST(TradeMessageJson, EmptyAnswersWriteNothingButTheirScalarFigures) {
  struct Case {
    const char* answerClass;
    int responseType;
    const char* rendered;  // nullptr: no key at all
  };
  // Response types are given as plain numbers. rendered is null when nothing at all should be
  // written.
  const std::vector<Case> cases = {
      {"TradeQueryRealEntrustListResponse", 22, nullptr},
      {"StockQueryHoldsListResponse", 18, nullptr},
      {"TradeBatchCancelEntrustResponse", 57, nullptr},
      {"FuturesQueryRealDeliverListResponse", 35, nullptr},
      {"FuturesQueryProductInfoResponse", 38, nullptr},
      {"AlgoQueryOrderListResponse", 54, nullptr},
      {"AlgoQueryEntrustIdListResponse", 55, nullptr},
      {"TradeQueryMaxAvailableAssetResponse", 44, nullptr},
      {"TradeQueryRealCondOrderListResponse", 47,
       R"({"curPageNo":0,"curPageSize":0,"totalPages":0})"},
      {"FuturesQueryHistoryEntrustListResponse", 37,
       R"({"curPageNo":0,"curPageSize":0,"lastPage":0,"totalPageNo":0})"},
      {"FuturesQueryBuySellAmountResponse", 39,
       R"({"ccy":"","initialMargin":"","maxBuyAmount":0,"maxSellAmount":0,"positionStatus":0})"},
      {"TradeQueryStockShortInfoResponse", 46, R"({"interestRate":"","supportShort":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answerClass);
    PBResponse reply;
    reply.set_responsemsgtype(static_cast<ResponseMsgType>(c.responseType));
    reply.set_responsecode("0000");
    // A default message packs to an empty value, which the next line checks.
    ASSERT_TRUE(reply.mutable_payload()->PackFrom(*New(c.answerClass)));
    EXPECT_EQ(reply.payload().value(), "");
    PBResponse received;
    ASSERT_TRUE(received.ParseFromString(reply.SerializeAsString()));
    auto answer = New(c.answerClass);
    ASSERT_TRUE(received.payload().UnpackTo(answer.get()));
    const Json data = Rendered(*answer);
    if (c.rendered == nullptr) {
      // empty() holds for both a null json and an empty object, so either rendering passes here.
      EXPECT_TRUE(data.empty()) << data.dump();
    } else {
      EXPECT_EQ(data.dump(), c.rendered);
    }
  }

  // An empty present sub-message does not count as something written.
  TradeQueryMaxAvailableAssetResponse present;
  present.mutable_data();
  // Even the empty sub-message is written as bytes, yet the rendering below has no key.
  EXPECT_EQ(Hex(present.SerializeAsString()), "0A 00");
  EXPECT_TRUE(Rendered(present).empty());
}

TEST(TradeMessageJson, WideInt64FiguresStayExact) {
  FuturesQueryBuySellAmountResponse sent;
  // 2^53 + 1 = 9007199254740993 has no exact double, so the expected dump proves the value never
  // went through a double.
  sent.set_maxbuyamount((int64_t{1} << 53) + 1);
  sent.set_maxsellamount(-5);
  const Json data = Received(sent, FuturesQueryBuySellAmountResponseMsgType);
  EXPECT_EQ(data.dump(),
            R"({"ccy":"","initialMargin":"","maxBuyAmount":9007199254740993,)"
            R"("maxSellAmount":-5,"positionStatus":0})");
}

TEST(TradeMessageJson, TradeNoticeRendersAllTwentyTwoKeysInNameOrder) {
  // Both notify types carry the same class, so the type URL depends only on the class, not on the
  // notify type.
  for (NotifyMsgType type : {TradeStockDeliverMsgType, FuturesTradeStockDeliverMsgType}) {
    TradeStockDeliverNotify notice;
    notice.set_entrustno("N1");
    notice.set_leftamount("0");
    PBNotify push;
    push.set_notifymsgtype(type);
    push.set_notifyid("1");
    ASSERT_TRUE(push.mutable_payload()->PackFrom(notice));
    PBNotify received;
    ASSERT_TRUE(received.ParseFromString(push.SerializeAsString()));
    EXPECT_EQ(received.payload().type_url(), "type.googleapis.com/TradeStockDeliverNotify");
    TradeStockDeliverNotify decoded;
    ASSERT_TRUE(received.payload().UnpackTo(&decoded));
    const Json text = Rendered(decoded);
    // All 22 keys appear in sorted order, with unset fields rendered at their defaults.
    EXPECT_EQ(KeysOf(text),
              (std::vector<std::string>{
                  "businessAmount", "businessDate", "businessPrice", "businessTime", "clientId",
                  "entrustAmount", "entrustBs", "entrustNo", "entrustPrice", "entrustStatus",
                  "exchangeType", "fundAccount", "leftAmount", "matchNo", "originalAmount",
                  "originalPrice", "recordNo", "remark", "stockCode", "stockName",
                  "sumBusinessAmount", "sumBusinessBalance"}));
    EXPECT_EQ(text.at("entrustNo"), "N1");
  }
}

// Values under numbers the record does not assign, or with the wrong wire
// type, are kept aside and never shown.
TEST(TradeMessageJson, ValuesOutsideTheSchemaNeverReachTheJson) {
  // stockCode "A"; field 6 "x"; field 21 (isValid, an int32) as text "t"
  const std::string body("\x0A\x01" "A" "\x32\x01" "x" "\xAA\x01\x01" "t");
  // The body's foreign values are kept as unknown fields, so re-serialising reproduces it byte for
  // byte while the JSON shows only schema fields.
  FuturesOrderVo record;
  ASSERT_TRUE(record.ParseFromString(body));
  const Json j = Rendered(record);
  // 23 keys, one per schema field; isValid stays 0 because text under its number is not accepted
  // as an int32.
  EXPECT_EQ(j.size(), 23u);
  EXPECT_EQ(j.at("isValid"), 0);
  EXPECT_EQ(j.at("stockCode"), "A");
  EXPECT_EQ(record.SerializeAsString(), body);
}

// A text that is not UTF-8 anywhere in an answer fails the whole unpack.
TEST(TradeMessageJson, InvalidUtf8InANestedRecordFailsTheUnpack) {
  TradeQueryRealEntrustListResponse sent;
  sent.add_data()->set_stockcode("ok");
  // Built with an explicit length so both bytes end up in fare9 of the second record.
  sent.add_data()->mutable_farevo()->set_fare9(std::string("\xFF\xFE", 2));
  google::protobuf::Any payload;
  ASSERT_TRUE(payload.PackFrom(sent));  // serialising logs but does not fail
  TradeQueryRealEntrustListResponse answer;
  // The bad text sits two levels down, inside fareVo of the second record, yet the whole unpack
  // fails.
  EXPECT_FALSE(payload.UnpackTo(&answer));
}

// A number that does not fit an int32 field is refused: the conversion stops
// there instead of storing a wrapped or clamped value, which would put a
// different page, count, date or interval into the request.
TEST(TradeMessageJson, Int32FieldsRefuseNumbersOutsideTheirRange) {
  struct Case {
    const char* what;
    const char* requestClass;
    const char* params;
    bool accepted;
    const char* rendered;  // what the message holds afterwards
  };
  // 2147483647 and -2147483648 are the int32 bounds. One past each bound is refused. 4294967297 is
  // 2^32 + 1, which 32-bit truncation would turn into 1.
  const std::vector<Case> cases = {
      {"largest int32", "TradeQueryBuyAmountRequest",
       R"({"stockCode": "1", "clientType": 2147483647})", true,
       R"({"clientType":2147483647,"entrustPrice":"","exchangeType":"","stockCode":"1"})"},
      {"smallest int32", "TradeQuerySellAmountRequest", R"({"clientType": -2147483648})", true,
       R"({"clientType":-2147483648,"exchangeType":"","stockCode":""})"},
      {"one past the largest: the fields declared after it stay unset",
       "TradeEntrustRequest",
       R"({"stockCode": "1", "clientType": 2147483648, "exchange": "X"})", false,
       R"({"clientType":0,"condTrackType":"","condValue":"","entrustAmount":"","entrustBs":"",)"
       R"("entrustPrice":"","entrustType":"","exchange":"","exchangeType":"",)"
       R"("iceBergDisplaySize":"","sessionType":"","stockCode":"1","validDays":""})"},
      {"one below the smallest", "TradeQueryRealEntrustListRequest",
       R"({"queryCount": -2147483649})", false,
       R"({"exchangeType":"","queryCount":0,"queryParamStr":""})"},
      {"a value that would wrap to 1", "FuturesQueryHistoryDeliverListRequest",
       R"({"pageNo": 4294967297, "pageSize": 10})", false,
       R"({"endDate":"","pageNo":0,"pageSize":0,"startDate":""})"},
      {"inside the strategy parameters", "AlgoAddOrderRequest",
       R"({"stockCode": "1", "strategyParam": {"maxVolume": "2", "interval": 3000000000}})",
       false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = New(c.requestClass);
    ASSERT_NE(m, nullptr);
    // The return value must match `accepted`. On refusal, fields converted before the bad one keep
    // their values: stockCode "1" stays while exchange stays empty.
    EXPECT_EQ(pb2json::Json2Message(Json::parse(c.params), *m, false), c.accepted);
    if (c.rendered != nullptr) {
      EXPECT_EQ(Rendered(*m).dump(), c.rendered);
    }
  }

  AlgoAddOrderRequest algo;
  EXPECT_FALSE(pb2json::Json2Message(
      Json::parse(R"({"strategyParam": {"maxVolume": "2", "interval": 3000000000}})"), algo,
      false));
  // The refused interval is left at 0, but maxVolume, converted earlier, remains set to "2".
  EXPECT_EQ(algo.strategyparam().interval(), 0);
  EXPECT_EQ(algo.strategyparam().maxvolume(), "2");
}

}  // namespace

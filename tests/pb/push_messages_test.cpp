// Wire and JSON behaviour of the push-platform family: its envelopes, its
// three message-type enums, the heartbeat, and the connection-opening and
// subscription requests.

#include <google/protobuf/any.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/Notify.pb.h"
#include "common/NotifyMsgHeader.pb.h"
#include "common/NotifyMsgType.pb.h"
#include "common/Request.pb.h"
#include "common/RequestMsgType.pb.h"
#include "common/Response.pb.h"
#include "common/ResponseMsgType.pb.h"
#include "common/heartbeat/HeartBeat.pb.h"
#include "common/msg/HeartBeat.pb.h"
#include "common/msg/Notify.pb.h"
#include "common/msg/Response.pb.h"
#include "hq/notify/BasicQotNotify.pb.h"
#include "pb/pb_test_util.h"
#include "plateform/request/PushsubscribeRequest.pb.h"
#include "plateform/request/PushunsubscribeRequest.pb.h"
#include "plateform/request/SocketExtAttrRequest.pb.h"
#include "plateform/request/SocketInitRequest.pb.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using pbtest::Bytes;
using pbtest::Hex;
using pbtest::ToJson;
using Json = pb2json::Json;

// The push platform's HeartBeat derives from the protobuf base for messages that declare no
// fields, so any bytes it keeps are unknown fields. The heartbeat tests further down rely on this.
static_assert(std::is_base_of<google::protobuf::internal::ZeroFieldsBase, qv::dq::HeartBeat>::value,
              "the push platform's empty message keeps only undeclared fields");
// The push platform's heartbeat and the unpackaged global HeartBeat must stay separate types,
// because the type-URL tests expect each to refuse to unpack the other.
static_assert(!std::is_same<qv::dq::HeartBeat, ::HeartBeat>::value,
              "the two families' heartbeats are distinct classes");

// ---- enums ----------------------------------------------------------------

struct Block {
  // Both bounds are inclusive, so {0, 38} stands for 39 numbers.
  int first;
  int last;
};

// The numbers an enum declares, as runs of consecutive numbers.
const std::vector<Block> kRequestBlocks = {{0, 38},           {40, 190},        {10001, 10142},
                                          {20000, 20002},    {20010, 20012},   {200000, 200004},
                                          {201000, 201006},  {300000, 300013}};
// The four runs hold 231 + 5 + 7 + 15 = 258 numbers, which is the count the enum test expects for
// responses.
const std::vector<Block> kResponseBlocks = {
    {0, 230}, {210000, 210004}, {211000, 211006}, {310000, 310014}};
// The runs hold 52 + 4 + 23 + 4 + 2 + 6 = 91 numbers, the expected notice count. Numbers in the
// gaps, such as 52 to 59 or 64, must not be declared.
const std::vector<Block> kNotifyBlocks = {{0, 51},          {60, 63},         {10000, 10022},
                                         {20001, 20004},   {320000, 320001}, {400000, 400005}};

// Linear scan over the runs with inclusive bounds. The runs are short, so order does not matter
// for the result.
bool InBlocks(const std::vector<Block>& blocks, int n) {
  for (const auto& b : blocks) {
    if (n >= b.first && n <= b.last) return true;
  }
  return false;
}

// Three checks together pin each enum exactly: its value count, its validity at every number
// across the scanned range, and the uniqueness of its names. For requests, 39 + 151 + 142 + 3 + 3
// + 5 + 7 + 14 = 364.
TEST(PushEnums, DeclareExactlyTheirBlocksOfNumbers) {
  const struct {
    const google::protobuf::EnumDescriptor* e;
    const std::vector<Block>* blocks;
    int count;
    // The generated IsValid function is tested against the runs independently of the descriptor,
    // so the descriptor and the function must agree.
    bool (*isValid)(int);
  } cases[] = {
      {qv::dq::RequestMsgType_descriptor(), &kRequestBlocks, 364, &qv::dq::RequestMsgType_IsValid},
      {qv::dq::ResponseMsgType_descriptor(), &kResponseBlocks, 258,
       &qv::dq::ResponseMsgType_IsValid},
      {qv::dq::NotifyMsgType_descriptor(), &kNotifyBlocks, 91, &qv::dq::NotifyMsgType_IsValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e->full_name());
    EXPECT_EQ(c.e->value_count(), c.count);
    // Proto3 enums must declare zero first, and that value is what an unset field reads as.
    EXPECT_EQ(c.e->value(0)->number(), 0);
    int mismatches = 0;
    // The scan runs from just below zero to just past the highest declared number, 400005. It
    // stops after five mismatches so that a shifted run does not produce hundreds of failures.
    for (int n = -2; n <= 400010 && mismatches < 5; ++n) {
      if (c.isValid(n) != InBlocks(*c.blocks, n)) {
        ADD_FAILURE() << n << " declared: " << c.isValid(n);
        ++mismatches;
      }
    }
    // Two values with the same number could hide a missing one, so distinct names are counted
    // separately from value_count.
    std::set<std::string> names;
    for (int i = 0; i < c.e->value_count(); ++i) names.insert(c.e->value(i)->name());
    EXPECT_EQ(names.size(), static_cast<size_t>(c.count)) << "duplicate names";
  }
}

// Declaration order matters because value(i) and any code that walks the descriptor see values in
// this order.
TEST(PushEnums, RequestTypesAreDeclaredInTheirHistoricalOrder) {
  std::vector<int> want;
  auto run = [&](int a, int b) {
    for (int n = a; n <= b; ++n) want.push_back(n);
  };
  // Request numbers 76 to 79 and 80 are declared between 30 and 31 and between 33 and 34. The runs
  // listed here reproduce that exact interleaving: 31 + 4 + 3 + 1 + 5 + 36 + 110 = 190 values,
  // matching the first two blocks.
  run(0, 30);
  run(76, 79);
  run(31, 33);
  run(80, 80);
  run(34, 38);
  run(40, 75);
  run(81, 190);
  // The blocks from index 2 onward are declared in ascending order, so they are appended
  // unchanged.
  for (size_t i = 2; i < kRequestBlocks.size(); ++i) {
    run(kRequestBlocks[i].first, kRequestBlocks[i].last);
  }
  const auto* e = qv::dq::RequestMsgType_descriptor();
  std::vector<int> got;
  for (int i = 0; i < e->value_count(); ++i) got.push_back(e->value(i)->number());
  EXPECT_EQ(got, want);

  // Responses and notices have no interleaving, so strictly rising numbers are enough to fix their
  // order.
  for (const auto* d : {qv::dq::ResponseMsgType_descriptor(), qv::dq::NotifyMsgType_descriptor()}) {
    for (int i = 1; i < d->value_count(); ++i) {
      EXPECT_LT(d->value(i - 1)->number(), d->value(i)->number()) << d->full_name();
    }
  }
}

// The size check comes first so that s.size() - tail.size() cannot wrap around for a short s.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Names follow a suffix rule with a fixed list of exceptions, spelled as they
// are, since the names are what the log prints.
TEST(PushEnums, NamesFollowTheirSuffixExceptTheIrregularOnes) {
  // Every number listed here must exist with exactly this name. All other request names must end
  // in RequestMsgType and must not end in RequestMsgTypeV2.
  const std::vector<std::pair<int, const char*>> irregularRequests = {
      {86, "HqRealTimeUsPMinutMsgType"},
      {10002, "HqHistoryMinuteMsgType"},
      {10003, "HqHistoryMinuteKDJMsgType"},
      {10004, "HqHistoryMinuteRSIMsgType"},
      {10005, "HqHistoryMinuteMACDMsgType"},
      {10040, "HqHistoryMinuteMsgTypeV2"},
      {20000, "InitConnectRequestByAppIdMsgType"},
      {20001, "PushsubscribeRequestByAppIdMsgType"},
      {20002, "PushunsubscribeRequestByAppIdMsgType"},
      {123, "HqRealTimeQueryMinuteTimeRequestMsgTypeV2"},
      {124, "HqRealTimeQueryFiveDayRequestMsgTypeV2"},
      {125, "HqHistoryQueryKlineRequestMsgTypeV2"},
      {10132, "HqRealTimeQueryChipRequestMsgTypeV2"},
      {157, "IPOStockNewsListQueryRequeatMsgType"},
  };
  const std::vector<std::pair<int, const char*>> irregularResponses = {
      {58, "HqUsPMinutMsgType"},
      {110, "MemberIsInWhiteListBatchResponstMsgType"},
      {206, "HqOptionBasicResponseType"},
      {210, "HqUsOptionParentCodeResponseType"},
      {225, "HqChipResponseMsgTypeV2"},
  };
  // The notice suffix is only MsgType, so names such as TradeTickerBatchMsgTypeV2 count as
  // irregular solely because of their V2 ending.
  const std::vector<std::pair<int, const char*>> irregularNotices = {
      {42, "TradeTickerBatchMsgTypeV2"},  {51, "BizUpdateVersionChangeType"},
      {320000, "TransactionCallBackNotify"}, {400000, "BssTransactionReminder"},
      {400001, "BssTransactionMonitor"},
  };
  const struct {
    const google::protobuf::EnumDescriptor* e;
    const std::vector<std::pair<int, const char*>>* irregular;
    const char* suffix;
  } cases[] = {
      {qv::dq::RequestMsgType_descriptor(), &irregularRequests, "RequestMsgType"},
      {qv::dq::ResponseMsgType_descriptor(), &irregularResponses, "ResponseMsgType"},
      {qv::dq::NotifyMsgType_descriptor(), &irregularNotices, "MsgType"},
  };
  for (const auto& c : cases) {
    std::set<int> odd;
    for (const auto& p : *c.irregular) {
      const auto* v = c.e->FindValueByNumber(p.first);
      // ASSERT ends the whole test here, since a missing number would make the suffix pass below
      // meaningless.
      ASSERT_NE(v, nullptr) << p.first;
      EXPECT_EQ(v->name(), p.second);
      odd.insert(p.first);
    }
    for (int i = 0; i < c.e->value_count(); ++i) {
      const auto* v = c.e->value(i);
      if (odd.count(v->number()) == 0) {
        EXPECT_TRUE(EndsWith(v->name(), c.suffix)) << v->name();
        // The rule rejects a trailing V2 after the suffix, so any V2 name has to appear in an
        // irregular list.
        EXPECT_FALSE(EndsWith(v->name(), std::string(c.suffix) + "V2")) << v->name();
      }
    }
  }
  // Spellings and letter cases kept as the platform has them.
  EXPECT_EQ(qv::dq::RequestMsgType_Name(0), "StatisticsSubscribRequestMsgType");
  // These names pass the suffix rule but differ in letter case or spelling. Each is pinned
  // separately because the suffix check cannot catch them.
  EXPECT_EQ(qv::dq::RequestMsgType_Name(10134), "HqUsOptionStatisticsRequestMsgType");
  EXPECT_EQ(qv::dq::RequestMsgType_Name(10135), "HqusOptionVolatilityTiltRequestMsgType");
  EXPECT_EQ(qv::dq::RequestMsgType_Name(10136), "HqUsoptionVolatilityStructureRequestMsgType");
  EXPECT_EQ(qv::dq::RequestMsgType_Name(10137), "HqUsOptionSkewnessCompareRequestMsgType");
  EXPECT_EQ(qv::dq::ResponseMsgType_Name(223), "HqusOptionVolatilityTiltResponseMsgType");
  EXPECT_EQ(qv::dq::ResponseMsgType_Name(224), "HqUsoptionVolatilityStructureResponseMsgType");
  EXPECT_EQ(qv::dq::NotifyMsgType_Name(400002), "tradingMonitorOrderPlaceNewMsgType");
  EXPECT_EQ(qv::dq::NotifyMsgType_Name(400003), "tradingMonitorOrderPlaceModifyMsgType");
  EXPECT_EQ(qv::dq::NotifyMsgType_Name(400004), "tradingMonitorOrderFilledNewMsgType");
  EXPECT_EQ(qv::dq::NotifyMsgType_Name(400005), "hkSettleCompleteMsgType");
  EXPECT_EQ(qv::dq::NotifyMsgType_Name(9), "OrderBookerFullMsgType");
}

// These are the types the gateway itself sends or answers with. Their numbers are fixed by the
// platform, and two responses, CommonResponseMsgType and ErrorResponseMsgType, sit at the edges of
// the blocks.
TEST(PushEnums, TheGatewaysOwnTypesCarryTheirNumbers) {
  EXPECT_EQ(qv::dq::SocketInitRequestMsgType, 5);
  EXPECT_EQ(qv::dq::PushsubscribeRequestMsgType, 9);
  EXPECT_EQ(qv::dq::PushunsubscribeRequestMsgType, 10);
  EXPECT_EQ(qv::dq::SocketExtAttrRequestMsgType, 10105);
  EXPECT_EQ(qv::dq::ErrorResponseMsgType, 310001);
  EXPECT_EQ(qv::dq::CommonResponseMsgType, 0);
  EXPECT_EQ(qv::dq::CommonIntResponseMsgType, 8);
  EXPECT_EQ(qv::dq::CommonStringResponseMsgType, 9);
  EXPECT_EQ(qv::dq::CommonBoolResponseMsgType, 56);
  EXPECT_EQ(qv::dq::ToQueryBasicMsgType, 1);
  EXPECT_EQ(qv::dq::ResponseMsgType_Name(310001), "ErrorResponseMsgType");
}

// Above 200000 the answer to request n is n + 10000, or n + 10001 from
// 300001 on, because 310001 is the error answer.
TEST(PushEnums, UpperAnswerTypesFollowTheirRequestTypes) {
  // A name lacking the suffix comes back wrapped in angle brackets, so it cannot equal a properly
  // stripped stem on the other side.
  auto stem = [](const std::string& name, const std::string& suffix) {
    return EndsWith(name, suffix) ? name.substr(0, name.size() - suffix.size()) : "<" + name + ">";
  };
  for (const auto& b : {Block{200000, 200004}, Block{201000, 201006}, Block{300000, 300013}}) {
    for (int n = b.first; n <= b.last; ++n) {
      // Examples: 200000 maps to 210000, 300000 maps to 310000, and 300001 maps to 310002,
      // skipping the error answer 310001. Request 300013 maps to 310014, which is the top of the
      // last response run.
      const int answer = n >= 300001 ? n + 10001 : n + 10000;
      EXPECT_EQ(stem(qv::dq::RequestMsgType_Name(n), "RequestMsgType"),
                stem(qv::dq::ResponseMsgType_Name(answer), "ResponseMsgType"))
          << n;
    }
  }
}

TEST(PushEnums, UndeclaredNumbersHaveNoNameAndAreNotValid) {
  // 39 is the one gap in the low request run, and 10000 lies just below the 10001 run. 300014 is
  // one past the top, and 1000000 lies beyond every run.
  for (int n : {39, 10000, 300014, 1000000}) {
    EXPECT_EQ(qv::dq::RequestMsgType_Name(n), "") << n;
    EXPECT_FALSE(qv::dq::RequestMsgType_IsValid(n)) << n;
  }
  for (int n : {38, 40, 10001, 20012, 300013}) EXPECT_TRUE(qv::dq::RequestMsgType_IsValid(n)) << n;
  for (int n : {0, 230, 210000, 210004, 211000, 211006, 310000, 310014}) {
    EXPECT_TRUE(qv::dq::ResponseMsgType_IsValid(n)) << n;
  }
  for (int n : {231, 210005, 211007, 310015}) EXPECT_FALSE(qv::dq::ResponseMsgType_IsValid(n)) << n;
  for (int n : {51, 60, 63, 10022, 20004, 320001, 400005}) {
    EXPECT_TRUE(qv::dq::NotifyMsgType_IsValid(n)) << n;
  }
  for (int n : {52, 59, 64, 10023, 20000, 20005, 400006}) {
    EXPECT_FALSE(qv::dq::NotifyMsgType_IsValid(n)) << n;
  }
  // 55 falls in the notice gap between 51 and 60, so Name gives the empty string instead of
  // failing.
  EXPECT_EQ(qv::dq::NotifyMsgType_Name(55), "");
}

// ---- envelopes --------------------------------------------------------------

TEST(PushEnvelopes, RequestCarriesTheTokenAsSidAndNeverASign) {
  qv::dq::PBRequest req;
  req.set_requestmsgtype(qv::dq::PushsubscribeRequestMsgType);
  req.set_requestid("r");
  req.set_requesttime(1000);
  req.set_sid("s");
  // Worked wire bytes: 08 09 is field 1 = 9, 12 01 72 is field 2 = "r", and 18 e8 07 is field 3 =
  // 1000, since 0x68 + 7 × 128 = 1000. 2a 01 73 is field 5 = "s".
  EXPECT_EQ(Hex(req.SerializeAsString()), "08 09 12 01 72 18 e8 07 2a 01 73");

  qv::dq::PBRequest bare;
  bare.set_requestmsgtype(qv::dq::SocketInitRequestMsgType);
  EXPECT_EQ(Hex(bare.SerializeAsString()), "08 05");  // no token, no payload: no 5, no 4
  bare.set_sign("x");
  // 32 is the tag of field 6 with length-delimited type, so sign follows the message type directly
  // when nothing else is set.
  EXPECT_EQ(Hex(bare.SerializeAsString()), "08 05 32 01 78");
}

TEST(PushEnvelopes, AnswerCarriesItsCodeAsANumberAndNoTime) {
  qv::dq::PBResponse resp;
  // Every field of a default-built answer is at its proto3 default, so nothing at all is written.
  EXPECT_EQ(resp.SerializeAsString(), "");
  resp.set_responsemsgtype(qv::dq::ErrorResponseMsgType);
  resp.set_requestid("r");
  resp.set_responsecode(1014);
  resp.set_responsemsg("m");
  // Calling mutable_payload alone makes the payload present, so it is written as an empty field 5
  // (2a 00) even though the Any holds nothing.
  resp.mutable_payload();
  resp.set_requestmsgtype(qv::dq::PushsubscribeRequestMsgType);
  resp.set_sign("g");
  EXPECT_EQ(Hex(resp.SerializeAsString()),
            "08 f1 f5 12 12 01 72 18 f6 07 22 01 6d 2a 00 30 09 3a 01 67");

  qv::dq::PBResponse ok;
  ok.set_requestid("r");
  ok.set_responsecode(0);
  EXPECT_EQ(Hex(ok.SerializeAsString()), "12 01 72");  // code 0: no field 3
}

TEST(PushEnvelopes, EmptyAnswerBodyIsACommonAnswerWithCodeZero) {
  qv::dq::PBResponse resp;
  // An empty body parses successfully, and every field then reads as its zero value. That is why a
  // bare answer reads as the common answer type.
  ASSERT_TRUE(resp.ParseFromString(""));
  EXPECT_EQ(resp.responsemsgtype(), qv::dq::CommonResponseMsgType);
  EXPECT_EQ(qv::dq::ResponseMsgType_Name(resp.responsemsgtype()), "CommonResponseMsgType");
  EXPECT_EQ(resp.requestid(), "");
  EXPECT_EQ(resp.responsecode(), 0);
}

TEST(PushEnvelopes, AnswerWithFieldsBeyondSevenKeepsThemThroughCopyAndMove) {
  qv::dq::PBResponse resp;
  // 40 05 (field 8, varint) and 4a 01 7a (field 9) are undeclared. They are kept as unknown fields
  // and written back in their original order.
  ASSERT_TRUE(resp.ParseFromString(Bytes("12 01 72 40 05 4a 01 7a")));
  qv::dq::PBResponse copy(resp);
  EXPECT_EQ(Hex(copy.SerializeAsString()), "12 01 72 40 05 4a 01 7a");
  qv::dq::PBResponse moved(std::move(copy));
  EXPECT_EQ(Hex(moved.SerializeAsString()), "12 01 72 40 05 4a 01 7a");
  // The moved-from message must end up empty, unknown fields included, so the bytes exist only in
  // the target.
  EXPECT_EQ(copy.ByteSizeLong(), 0u);  // NOLINT(bugprone-use-after-move): the contract under test
  qv::dq::PBResponse assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.requestid(), "r");
}

TEST(PushEnvelopes, NoticeKeepsUndeclaredTypesAndSignedIds) {
  qv::dq::PBNotify n;
  // 08 c0 c4 07 is 64 + 68 × 128 + 7 × 16384 = 123456, an undeclared type. The open enum keeps it
  // as is. The ten-byte varint for field 2 is the 64-bit two's-complement form of -5, and 18 07
  // sets the time to 7.
  ASSERT_TRUE(n.ParseFromString(Bytes("08 c0 c4 07 10 fb ff ff ff ff ff ff ff ff 01 18 07")));
  EXPECT_EQ(static_cast<int>(n.notifymsgtype()), 123456);
  EXPECT_EQ(qv::dq::NotifyMsgType_Name(n.notifymsgtype()), "");
  EXPECT_EQ(n.notifyid(), -5);
  EXPECT_EQ(n.notifytime(), 7u);
  qv::dq::PBNotify zero;
  zero.set_notifymsgtype(qv::dq::BasicQotNotifyMsgType);
  zero.set_notifyid(0);
  // notifyid 0 is omitted. 08 a3 9c 01 is 35 + 28 × 128 + 16384 = 20003, the number of
  // BasicQotNotifyMsgType.
  EXPECT_EQ(Hex(zero.SerializeAsString()), "08 a3 9c 01");
}

// A push-platform notice becomes a trade/quote notice by handing its payload
// over without a copy; the payload bytes and type URL are unchanged.
TEST(PushEnvelopes, NoticePayloadMovesIntoATradeQuoteNoticeUnchanged) {
  BasicQotNotify quote;
  quote.mutable_security()->set_datatype(10000);
  quote.mutable_security()->set_code("01810.HK");
  quote.mutable_basicqot()->set_lastprice(12.5);
  qv::dq::PBNotify platform;
  platform.set_notifymsgtype(qv::dq::BasicQotNotifyMsgType);
  platform.set_notifyid(42);
  platform.set_notifytime(1700000000000ULL);
  platform.mutable_payload()->PackFrom(quote);
  platform.set_groupid("g");
  platform.mutable_notifymsgheader()->set_key("k");
  platform.mutable_notifymsgheader()->set_value("v");

  qv::dq::PBNotify received;
  ASSERT_TRUE(received.ParseFromString(platform.SerializeAsString()));
  EXPECT_EQ(received.groupid(), "g");
  EXPECT_EQ(received.notifymsgheader().value(), "v");
  const std::string payloadBytes = received.payload().SerializeAsString();

  PBNotify local;
  // The two families have separate enum types, so the number is carried through int. The local
  // enum must declare the same number for the check on the last line to hold.
  local.set_notifymsgtype(static_cast<NotifyMsgType>(static_cast<int>(received.notifymsgtype())));
  // The local notice holds its id as text, so the platform's integer id 42 becomes "42".
  local.set_notifyid(std::to_string(received.notifyid()));
  local.set_notifytime(received.notifytime());
  // release_payload hands ownership of the Any to the caller and leaves the field unset.
  // set_allocated_payload then gives ownership to the local notice, so exactly one owner exists at
  // any time.
  google::protobuf::Any* payload = received.release_payload();
  ASSERT_NE(payload, nullptr);
  local.set_allocated_payload(payload);
  EXPECT_FALSE(received.has_payload());

  EXPECT_EQ(local.payload().SerializeAsString(), payloadBytes);
  // BasicQotNotify lies in no package, so its type URL carries the bare message name.
  EXPECT_EQ(local.payload().type_url(), "type.googleapis.com/BasicQotNotify");
  EXPECT_EQ(local.notifyid(), "42");
  PBNotify forwarded;
  ASSERT_TRUE(forwarded.ParseFromString(local.SerializeAsString()));
  BasicQotNotify back;
  ASSERT_TRUE(forwarded.payload().UnpackTo(&back));
  EXPECT_TRUE(MessageDifferencer::Equals(quote, back));
  EXPECT_EQ(forwarded.notifymsgtype(), BasicQotNotifyMsgType);
}

// The same field number means different things in the two families.
TEST(PushEnvelopes, AnswerOfOneFamilyReadsAsOtherFieldsInTheOther) {
  // Field 3 is a varint code here, and field 4 is the message text.
  qv::dq::PBResponse platform;
  platform.set_responsecode(1014);
  platform.set_responsemsg("x");
  PBResponse tradeQuote;
  ASSERT_TRUE(tradeQuote.ParseFromString(platform.SerializeAsString()));
  // Read by the trade/quote family, field 3 is its responsetime and field 4 its string
  // responsecode. The bytes parse without error but change meaning.
  EXPECT_EQ(tradeQuote.responsetime(), 1014);
  EXPECT_EQ(tradeQuote.responsecode(), "x");
}

TEST(PushEnvelopes, PayloadTypeUrlsNameThePackageOnlyForQvDqClasses) {
  google::protobuf::Any any;
  any.PackFrom(qv::dq::HeartBeat());
  // PackFrom writes the full name with its package, and UnpackTo compares that name. As a result,
  // the two heartbeats refuse each other even though both are empty.
  EXPECT_EQ(any.type_url(), "type.googleapis.com/qv.dq.HeartBeat");
  ::HeartBeat other;
  EXPECT_FALSE(any.UnpackTo(&other));
  qv::dq::HeartBeat same;
  EXPECT_TRUE(any.UnpackTo(&same));

  any.PackFrom(::HeartBeat());
  EXPECT_EQ(any.type_url(), "type.googleapis.com/HeartBeat");
  EXPECT_FALSE(any.UnpackTo(&same));

  any.PackFrom(PushsubscribeRequest());
  EXPECT_EQ(any.type_url(), "type.googleapis.com/PushsubscribeRequest");
  any.PackFrom(SocketInitRequest());
  EXPECT_EQ(any.type_url(), "type.googleapis.com/SocketInitRequest");
}

TEST(PushEnvelopes, SubscribeAndUnsubscribeNeverUnpackAsEachOther) {
  PushsubscribeRequest sub;
  sub.set_topicid("101");
  sub.set_relatedparam(R"({"securityCodes":[{"dataType":10000,"securityCode":"01810.HK"}]})");
  PushunsubscribeRequest unsub;
  unsub.set_topicid("101");

  qv::dq::PBRequest env;
  env.set_requestmsgtype(qv::dq::PushsubscribeRequestMsgType);
  env.mutable_payload()->PackFrom(sub);
  qv::dq::PBRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(env.SerializeAsString()));
  PushunsubscribeRequest wrong;
  // The type URL differs, so unpacking fails even though both messages carry a topic id.
  EXPECT_FALSE(parsed.payload().UnpackTo(&wrong));
  PushsubscribeRequest right;
  ASSERT_TRUE(parsed.payload().UnpackTo(&right));
  EXPECT_TRUE(MessageDifferencer::Equals(sub, right));

  // PackFrom replaces the type URL and the bytes, so the previous subscription can no longer be
  // read from the payload.
  env.mutable_payload()->PackFrom(unsub);
  EXPECT_FALSE(env.payload().UnpackTo(&right));
  EXPECT_TRUE(env.payload().UnpackTo(&wrong));
  EXPECT_EQ(wrong.topicid(), "101");
}

TEST(PushEnvelopes, EachEnvelopeCarriesItsPayloadAcrossTheWire) {
  SocketInitRequest init;
  init.set_sellclient("24");
  init.set_apptype(3001);

  qv::dq::PBRequest req;
  req.mutable_payload()->PackFrom(init);
  qv::dq::PBRequest reqBack;
  ASSERT_TRUE(reqBack.ParseFromString(req.SerializeAsString()));
  SocketInitRequest initBack;
  ASSERT_TRUE(reqBack.payload().UnpackTo(&initBack));
  EXPECT_TRUE(MessageDifferencer::Equals(init, initBack));

  qv::dq::PBResponse resp;
  resp.mutable_payload()->PackFrom(qv::dq::HeartBeat());
  qv::dq::PBResponse respBack;
  ASSERT_TRUE(respBack.ParseFromString(resp.SerializeAsString()));
  qv::dq::HeartBeat hb;
  EXPECT_TRUE(respBack.payload().UnpackTo(&hb));
  EXPECT_FALSE(respBack.payload().UnpackTo(&initBack));

  qv::dq::PBNotify n;
  n.mutable_payload()->PackFrom(init);
  qv::dq::PBNotify nBack;
  ASSERT_TRUE(nBack.ParseFromString(n.SerializeAsString()));
  EXPECT_TRUE(nBack.payload().UnpackTo(&initBack));

  qv::dq::PBRequest none;
  // A payload never set has an empty type URL, so no type unpacks from it.
  EXPECT_FALSE(none.payload().UnpackTo(&initBack));
}

TEST(PushEnvelopes, InvalidUtf8FailsTheParseAndNamesThePackagedField) {
  struct Case {
    std::unique_ptr<google::protobuf::Message> msg;
    const char* bytes;
    const char* field;
  };
  // Each byte string puts 0xff, which cannot begin a UTF-8 sequence, into a string field. 5a is
  // field 11, and 32 is field 6, which points into a nested message. The logged name is the full
  // name of the innermost field.
  Case cases[] = {
      {std::make_unique<qv::dq::PBRequest>(), "2a 01 ff", "qv.dq.PBRequest.sid"},
      {std::make_unique<qv::dq::PBResponse>(), "22 01 ff", "qv.dq.PBResponse.responseMsg"},
      {std::make_unique<qv::dq::PBNotify>(), "32 03 0a 01 ff", "qv.dq.PBNotifyMsgHeader.key"},
      {std::make_unique<SocketInitRequest>(), "2a 01 ff", "SocketInitRequest.deviceNo"},
      {std::make_unique<SocketInitRequest>(), "5a 03 12 01 ff", "SocketExtAttr.value"},
      {std::make_unique<PushunsubscribeRequest>(), "12 01 ff",
       "PushunsubscribeRequest.relatedParam"},
  };
  for (const auto& c : cases) {
    // Made inside the loop, so each case starts with empty lines and the handler is restored
    // before the next capture is made.
    pbtest::ProtobufLogCapture log;
    EXPECT_FALSE(c.msg->ParseFromString(Bytes(c.bytes))) << c.field;
    EXPECT_NE(log.Text().find(c.field), std::string::npos) << log.Text();
  }
  pbtest::ProtobufLogCapture log;
  qv::dq::PBRequest req;
  // Serializing does not fail on invalid UTF-8. The byte is still written, and only an error
  // naming the field is logged.
  req.set_requestid("\xc3");
  EXPECT_EQ(Hex(req.SerializeAsString()), "12 01 c3");
  EXPECT_NE(log.Text().find("qv.dq.PBRequest.requestId"), std::string::npos) << log.Text();
}

TEST(PushHeartBeat, EmptyOnTheWireAndTolerantOfExtraFields) {
  EXPECT_EQ(qv::dq::HeartBeat().SerializeAsString(), "");
  qv::dq::HeartBeat hb;
  // The unknown field 1 (08 01) is kept and written back.
  ASSERT_TRUE(hb.ParseFromString(Bytes("08 01")));
  EXPECT_EQ(Hex(hb.SerializeAsString()), "08 01");
  // 12 04 announces four bytes but only one follows, so the parse fails.
  EXPECT_FALSE(hb.ParseFromString(Bytes("12 04 41")));
  EXPECT_EQ(ToJson(qv::dq::HeartBeat()).dump(), "{}");
}

// ---- opening and subscription requests ----------------------------------------

TEST(PushRequests, ConsoleOpeningRequestWritesOnlyWhatItSets) {
  SocketInitRequest init;
  init.set_sellclient("24");
  init.set_sellchannel("0");
  init.set_apptype(3001);
  init.set_deviceno("D1");
  init.set_version("2.2.0");
  init.set_requirecompress("NO");
  // Only the set fields appear. 18 b9 17 is apptype 57 + 23 × 128 = 3001, and the tags 2a, 3a and
  // 42 are fields 5, 7 and 8. Fields 4 and 6 are unset and absent.
  EXPECT_EQ(Hex(init.SerializeAsString()),
            "0a 02 32 34 12 01 30 18 b9 17 2a 02 44 31 3a 05 32 2e 32 2e 30 42 02 4e 4f");
  auto* attr = init.add_extattr();
  attr->set_key("k");
  attr->set_value("v");
  // An extattr entry is field 11 (5a) holding a nested key 1 and value 2. It is appended after the
  // scalars.
  EXPECT_EQ(Hex(init.SerializeAsString()),
            "0a 02 32 34 12 01 30 18 b9 17 2a 02 44 31 3a 05 32 2e 32 2e 30 42 02 4e 4f "
            "5a 06 0a 01 6b 12 01 76");

  SocketExtAttrRequest ext;
  *ext.add_extattr() = *attr;
  // Here the same attribute sits in field 1, so only the outer tag differs from the opening
  // request.
  EXPECT_EQ(Hex(ext.SerializeAsString()), "0a 06 0a 01 6b 12 01 76");
}

TEST(PushRequests, SubscriptionFilledFromLocalParamsAndRendered) {
  PushsubscribeRequest sub;
  // Conversion succeeds despite the unknown key "x". relatedParam stays a string holding escaped
  // JSON and is not parsed as an object.
  ASSERT_TRUE(pb2json::Json2Message(
      Json::parse(R"({"topicId":"101","relatedParam":"{\"securityCodes\":null}","x":1})"), sub,
      false));
  EXPECT_EQ(sub.topicid(), "101");
  EXPECT_EQ(sub.relatedparam(), R"({"securityCodes":null})");
  // The first 14 characters are field 1 holding the three bytes of "101", which shows that topicId
  // is written first.
  EXPECT_EQ(Hex(sub.SerializeAsString()).substr(0, 14), "0a 03 31 30 31");
  // The expected text lists the keys alphabetically, and "x" does not appear.
  EXPECT_EQ(ToJson(sub).dump(), R"({"relatedParam":"{\"securityCodes\":null}","topicId":"101"})");
}

TEST(PushEnvelopes, EnvelopesRenderEveryScalarKey) {
  qv::dq::PBResponse resp;
  resp.set_responsemsgtype(qv::dq::ErrorResponseMsgType);
  resp.set_responsecode(-1);
  // Keys at their default values are still rendered, and the enum appears as its number 310001.
  // The unset payload has no key at all.
  EXPECT_EQ(ToJson(resp).dump(),
            R"({"requestId":"","requestMsgType":0,"responseCode":-1,"responseMsg":"",)"
            R"("responseMsgType":310001,"sign":""})");
  qv::dq::PBNotify n;
  n.set_notifyid(-5);
  n.mutable_notifymsgheader()->set_key("k");
  // The header is set, so it appears with both its keys, including the empty value. The negative
  // id renders as a plain number.
  EXPECT_EQ(ToJson(n).dump(),
            R"({"groupId":"","notifyId":-5,"notifyMsgHeader":{"key":"k","value":""},)"
            R"("notifyMsgType":0,"notifyTime":0})");
  qv::dq::PBRequest req;
  req.set_requestmsgtype(qv::dq::PushunsubscribeRequestMsgType);
  EXPECT_EQ(ToJson(req).dump(),
            R"({"requestId":"","requestMsgType":10,"requestTime":0,"sid":"","sign":""})");
}

}  // namespace

// Wire and JSON behaviour of the trade/quote family: envelopes and their
// enums, connection opening, heartbeat and generic answers, quote notices,
// value objects, requests and answers.

#include <google/protobuf/any.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/constant/NotifyMsgType.pb.h"
#include "common/constant/RequestMsgType.pb.h"
#include "common/constant/ResponseMsgType.pb.h"
#include "common/heartbeat/HeartBeat.pb.h"
#include "common/init/InitConnectReq.pb.h"
#include "common/init/InitConnectResp.pb.h"
#include "common/msg/HeartBeat.pb.h"
#include "common/msg/Notify.pb.h"
#include "common/msg/Request.pb.h"
#include "common/msg/Response.pb.h"
#include "common/response/CommonBoolResponse.pb.h"
#include "common/response/CommonIntResponse.pb.h"
#include "common/response/CommonStringResponse.pb.h"
#include "hq/dto/BasicQot.pb.h"
#include "hq/dto/KLine.pb.h"
#include "hq/notify/BasicQotNotify.pb.h"
#include "hq/notify/BrokerNotify.pb.h"
#include "hq/notify/OrderBookFullNotify.pb.h"
#include "hq/notify/TickerNotify.pb.h"
#include "hq/request/GetBasicQotRequest.pb.h"
#include "hq/request/GetKLRequest.pb.h"
#include "hq/request/UsOptionChainCodeRequest.pb.h"
#include "hq/request/UsOptionChainExpireDateRequest.pb.h"
#include "hq/response/BasicQotResponse.pb.h"
#include "hq/response/BrokerResponse.pb.h"
#include "hq/response/KLResponse.pb.h"
#include "hq/response/OrderBookResponse.pb.h"
#include "hq/response/TickerResponse.pb.h"
#include "hq/response/TimeShareResponse.pb.h"
#include "hq/response/UsOptionChainCodeResponse.pb.h"
#include "hq/response/UsOptionChainExpireDateResponse.pb.h"
#include "pb/pb_test_util.h"

namespace {

using google::protobuf::Any;
using google::protobuf::util::MessageDifferencer;
using pbtest::Bytes;
using pbtest::Hex;
using pbtest::ToJson;
using Json = pb2json::Json;

// HeartBeat declares no fields, so its generated class derives from the zero-field base; the other
// tests rely on this because it still keeps every field it parses as undeclared.
static_assert(std::is_base_of<google::protobuf::internal::ZeroFieldsBase, HeartBeat>::value,
              "the empty message keeps only undeclared fields");
static_assert(std::is_base_of<google::protobuf::Message, PBRequest>::value,
              "messages with fields use the full runtime");

// Collects the object's keys in the Json's own iteration order. The key lists expected below are
// alphabetical, not in field-number order.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// ---- enums ----------------------------------------------------------------

TEST(QuoteEnums, DeclareSixtyEightSixtyEightAndSevenValuesInAscendingOrder) {
  // Each row pairs an enum with its expected value count. The loop then checks that value 0 comes
  // first and that declared numbers strictly rise.
  const struct {
    const google::protobuf::EnumDescriptor* e;
    int count;
  } cases[] = {{RequestMsgType_descriptor(), 68},
               {ResponseMsgType_descriptor(), 68},
               {NotifyMsgType_descriptor(), 7}};
  for (const auto& c : cases) {
    ASSERT_EQ(c.e->value_count(), c.count) << c.e->name();
    EXPECT_EQ(c.e->value(0)->number(), 0) << c.e->name();
    for (int i = 1; i < c.e->value_count(); ++i) {
      EXPECT_LT(c.e->value(i - 1)->number(), c.e->value(i)->number()) << c.e->name();
    }
  }
  // The gaps: 55 is no request type, 43 and 45 no response types.
  EXPECT_FALSE(RequestMsgType_IsValid(55));
  EXPECT_FALSE(ResponseMsgType_IsValid(43));
  EXPECT_FALSE(ResponseMsgType_IsValid(45));
  EXPECT_TRUE(RequestMsgType_IsValid(54));
  EXPECT_TRUE(RequestMsgType_IsValid(56));
  // 999 names the error answer only. No request type exists for it, so the same number is valid in
  // one enum and not the other.
  EXPECT_TRUE(ResponseMsgType_IsValid(999));
  EXPECT_FALSE(RequestMsgType_IsValid(999));
}

TEST(QuoteEnums, LastQuoteOperationIsSixDigitsOnTheWire) {
  // 200010 is the six-digit number, not 20010. The latter is rejected just below.
  EXPECT_EQ(HQUsOptionChainCodeRequestMsgType, 200010);
  EXPECT_EQ(HQUsOptionChainCodeResponseMsgType, 200010);
  EXPECT_FALSE(RequestMsgType_IsValid(20010));

  PBRequest req;
  req.set_requestmsgtype(HQUsOptionChainCodeRequestMsgType);
  // 200010 encodes as the three varint bytes ca 9a 0c after tag 08 (field 1, varint): 200010 =
  // 12·128² + 26·128 + 74, and the two low groups carry the continuation bit.
  EXPECT_EQ(Hex(req.SerializeAsString()), "08 ca 9a 0c");
  PBResponse resp;
  resp.set_responsemsgtype(HQUsOptionChainCodeResponseMsgType);
  EXPECT_EQ(Hex(resp.SerializeAsString()), "08 ca 9a 0c");
}

// A request and the answer of the same operation share their number for some
// operations and not for others; the stems of their names tell the pairs.
TEST(QuoteEnums, RequestAndAnswerOfOneOperationShareOrSplitTheirNumberAsDeclared) {
  // Cuts the suffix off by length alone without checking that it matches. So a name from the wrong
  // enum would yield a wrong stem rather than an error.
  auto stem = [](const std::string& name, const std::string& suffix) {
    return name.substr(0, name.size() - suffix.size());
  };
  // Each number here is declared in both enums, and both names must share a stem. The loop on the
  // next line adds 10 through 31.
  std::vector<int> same = {0, 44, 56, 57, 1000, 20001, 20002, 20003, 20004, 20005,
                           20006, 20007, 20008, 20009, 200010};
  for (int n = 10; n <= 31; ++n) same.push_back(n);
  for (int n : same) {
    const std::string req = RequestMsgType_Name(n);
    const std::string resp = ResponseMsgType_Name(n);
    ASSERT_FALSE(req.empty()) << n;
    EXPECT_EQ(stem(req, "RequestMsgType"), stem(resp, "ResponseMsgType")) << n;
  }
  // Each pair maps a request number to the answer number that carries the same stem. For example,
  // request 33 pairs with answer 32.
  const std::vector<std::pair<int, int>> split = {
      {1, 5},   {4, 6},   {5, 7},   {6, 8},   {7, 9},   {32, 42}, {33, 32}, {34, 33},
      {35, 40}, {36, 34}, {37, 35}, {38, 36}, {39, 37}, {40, 38}, {42, 41}, {45, 46},
      {46, 47}, {47, 48}, {48, 49}, {49, 50}, {50, 51}, {51, 52}, {52, 53}, {53, 54},
      {54, 55}};
  for (const auto& p : split) {
    EXPECT_EQ(stem(RequestMsgType_Name(p.first), "RequestMsgType"),
              stem(ResponseMsgType_Name(p.second), "ResponseMsgType"))
        << p.first << " -> " << p.second;
    const std::string sameNumber = ResponseMsgType_Name(p.first);
    // When the answer enum also declares the request's own number, that answer must belong to a
    // different operation. Otherwise the pair would belong in the shared list above.
    if (!sameNumber.empty()) {
      EXPECT_NE(stem(RequestMsgType_Name(p.first), "RequestMsgType"),
                stem(sameNumber, "ResponseMsgType"))
          << p.first;
    }
  }
}

TEST(QuoteEnums, NameOfAnUndeclaredNumberIsEmpty) {
  EXPECT_EQ(RequestMsgType_Name(55), "");
  EXPECT_EQ(ResponseMsgType_Name(43), "");
  EXPECT_EQ(NotifyMsgType_Name(200), "");
  // Number 0 is the connection-opening request, so a default-constructed request envelope names
  // that operation.
  EXPECT_EQ(RequestMsgType_Name(0), "InitConnectRequestMsgType");
  EXPECT_EQ(ResponseMsgType_Name(999), "ErrorResponseMsgType");
  EXPECT_EQ(NotifyMsgType_Name(20001), "OrderBookNotifyMsgType");
}

// ---- envelopes --------------------------------------------------------------

TEST(QuoteEnvelopes, AllDefaultEnvelopesAndEmptyAnswersSerialiseToNothing) {
  // Proto3 scalars at their default are not written. An envelope with no fields set and no payload
  // therefore serialises to zero bytes.
  EXPECT_EQ(PBRequest().SerializeAsString(), "");
  EXPECT_EQ(PBResponse().SerializeAsString(), "");
  EXPECT_EQ(PBNotify().SerializeAsString(), "");
  EXPECT_EQ(HeartBeat().SerializeAsString(), "");
  CommonBoolResponse no;
  no.set_success(false);
  // false is the default for a bool, so a negative answer is indistinguishable on the wire from an
  // empty body.
  EXPECT_EQ(no.SerializeAsString(), "");
}

TEST(QuoteEnvelopes, RequestFieldsTravelUnderTheirNumbers) {
  PBRequest req;
  req.set_requestmsgtype(TradeLoginRequestMsgType);
  req.set_requestid("id");
  req.set_requesttime(1000);
  req.set_token("t");
  // 1: 14, 2: "id", 3: 1000, 5: "t"; no payload, so no field 4.
  EXPECT_EQ(Hex(req.SerializeAsString()), "08 0e 12 02 69 64 18 e8 07 2a 01 74");
}

TEST(QuoteEnvelopes, ResponseFieldsTravelUnderTheirNumbers) {
  PBResponse resp;
  resp.set_responsemsgtype(ErrorResponseMsgType);
  resp.set_requestid("r");
  resp.set_responsetime(5);
  resp.set_responsecode("0000");
  resp.set_responsemsg("m");
  resp.mutable_payload();
  // mutable_payload alone makes the Any present. It is written as field 6 with length 0 (32 00),
  // even though it holds nothing. 999 encodes as e7 07.
  EXPECT_EQ(Hex(resp.SerializeAsString()),
            "08 e7 07 12 01 72 18 05 22 04 30 30 30 30 2a 01 6d 32 00");
}

TEST(QuoteEnvelopes, NoticeWithAnUndeclaredTypeParsesAndKeepsTheNumber) {
  PBNotify n;
  // 08 c8 01 sets the type to 200 (72 + 1·128). That number is not declared, but proto3 open enums
  // keep it, and re-serialising reproduces the input exactly.
  ASSERT_TRUE(n.ParseFromString(Bytes("08 c8 01 12 01 37 18 05")));
  EXPECT_EQ(static_cast<int>(n.notifymsgtype()), 200);
  EXPECT_EQ(NotifyMsgType_Name(n.notifymsgtype()), "");
  EXPECT_EQ(n.notifyid(), "7");
  EXPECT_EQ(n.notifytime(), 5u);
  EXPECT_EQ(Hex(n.SerializeAsString()), "08 c8 01 12 01 37 18 05");
}

// One envelope kind. wrap packs a payload into it and serialises it; unwrap parses the body and
// unpacks the payload into the given message, reporting failure at any step.
struct EnvelopeCase {
  const char* what;
  std::function<std::string(const google::protobuf::Message& payload)> wrap;
  std::function<bool(const std::string& body, google::protobuf::Message* out)> unwrap;
};

// Every envelope carries its payload as an Any that names the packed class
// and unpacks only into that class.
TEST(QuoteEnvelopes, EachEnvelopePacksAndUnpacksItsPayload) {
  const std::vector<EnvelopeCase> cases = {
      {"request",
       [](const google::protobuf::Message& p) {
         PBRequest e;
         e.set_requestmsgtype(HQKLRequestMsgType);
         // PackFrom stores the payload's type URL and serialised bytes. Unpacking later compares
         // that URL against the target class.
         e.mutable_payload()->PackFrom(p);
         return e.SerializeAsString();
       },
       [](const std::string& body, google::protobuf::Message* out) {
         PBRequest e;
         return e.ParseFromString(body) && e.has_payload() && e.payload().UnpackTo(out);
       }},
      {"response",
       [](const google::protobuf::Message& p) {
         PBResponse e;
         e.set_responsecode("0000");
         e.mutable_payload()->PackFrom(p);
         return e.SerializeAsString();
       },
       [](const std::string& body, google::protobuf::Message* out) {
         PBResponse e;
         return e.ParseFromString(body) && e.has_payload() && e.payload().UnpackTo(out);
       }},
      {"notice",
       [](const google::protobuf::Message& p) {
         PBNotify e;
         e.set_notifymsgtype(TickerNotifyMsgType);
         e.mutable_payload()->PackFrom(p);
         return e.SerializeAsString();
       },
       [](const std::string& body, google::protobuf::Message* out) {
         PBNotify e;
         return e.ParseFromString(body) && e.has_payload() && e.payload().UnpackTo(out);
       }},
  };
  KLRequest kl;
  kl.mutable_security()->set_datatype(10000);
  kl.mutable_security()->set_code("01810.HK");
  // 20240102093000 exceeds 32 bits, so this also checks that the 64-bit start date survives each
  // envelope. direction −1 exercises the ten-byte negative varint.
  kl.set_startdate(20240102093000LL);
  kl.set_direction(-1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = c.wrap(kl);
    KLRequest back;
    ASSERT_TRUE(c.unwrap(body, &back));
    EXPECT_TRUE(MessageDifferencer::Equals(kl, back));
    // The same payload into another class fails and leaves the target as it was.
    KLResponse other;
    other.mutable_security()->set_code("keep");
    EXPECT_FALSE(c.unwrap(body, &other));
    EXPECT_EQ(other.security().code(), "keep");
  }
}

TEST(QuoteEnvelopes, PayloadTypeUrlIsTheStandardPrefixAndTheBareClassName) {
  PBRequest req;
  req.mutable_payload()->PackFrom(BasicQotRequest());
  // The type URL carries no package, because BasicQotRequest is declared without one. The value is
  // empty because a default request writes no bytes.
  EXPECT_EQ(req.payload().type_url(), "type.googleapis.com/BasicQotRequest");
  EXPECT_EQ(req.payload().value(), "");

  // Operations without parameters carry a HeartBeat: an empty value, a name.
  req.mutable_payload()->PackFrom(HeartBeat());
  EXPECT_EQ(req.payload().type_url(), "type.googleapis.com/HeartBeat");
  EXPECT_EQ(req.payload().value(), "");
  EXPECT_TRUE(req.payload().Is<HeartBeat>());
  // Is compares the full type name. The packaged qv::dq::HeartBeat has a different full name than
  // the bare one packed here, so it does not match.
  EXPECT_FALSE(req.payload().Is<qv::dq::HeartBeat>());
}

TEST(QuoteEnvelopes, EnvelopeWithoutPayloadFailsEveryUnpack) {
  PBResponse resp;
  // The body holds only responseCode "0000" (field 4), so payload() returns the default Any with
  // an empty type URL.
  ASSERT_TRUE(resp.ParseFromString(Bytes("22 04 30 30 30 30")));
  EXPECT_FALSE(resp.has_payload());
  CommonBoolResponse b;
  HeartBeat hb;
  InitConnectResp init;
  EXPECT_FALSE(resp.payload().UnpackTo(&b));
  EXPECT_FALSE(resp.payload().UnpackTo(&hb));
  // An empty type URL matches no class, so each unpack fails.
  EXPECT_FALSE(resp.payload().UnpackTo(&init));
  // The opening reads the unpacked message regardless: its key stays empty.
  EXPECT_EQ(init.encryptedkey(), "");
}

TEST(QuoteEnvelopes, UnpackFailsWhenTheValueDoesNotParse) {
  PBResponse resp;
  resp.mutable_payload()->set_type_url("type.googleapis.com/CommonStringResponse");
  resp.mutable_payload()->set_value(Bytes("0a 05 61"));  // length beyond the end
  CommonStringResponse s;
  EXPECT_FALSE(resp.payload().UnpackTo(&s));
}

TEST(QuoteEnvelopes, MoveLeavesTheSourceEmptyAndCopyIsDeep) {
  PBResponse a;
  a.set_requestid("abc");
  a.set_responsecode("0000");
  a.mutable_payload()->PackFrom(CommonStringResponse());
  // The copy owns its own Any. Changing the source's type URL afterwards must not show through.
  PBResponse copy(a);
  a.mutable_payload()->set_type_url("changed");
  EXPECT_EQ(copy.payload().type_url(), "type.googleapis.com/CommonStringResponse");

  // Move construction takes every field. The source is asserted to be left with no fields, no
  // payload and a byte size of zero.
  PBResponse moved(std::move(a));
  EXPECT_EQ(moved.requestid(), "abc");
  EXPECT_EQ(a.requestid(), "");  // NOLINT(bugprone-use-after-move): the contract under test
  EXPECT_FALSE(a.has_payload());
  EXPECT_EQ(a.ByteSizeLong(), 0u);

  PBResponse target;
  target.set_responsemsg("old");
  // Move assignment replaces the whole target: its old responseMsg is gone, not merged.
  target = std::move(moved);
  EXPECT_EQ(target.requestid(), "abc");
  EXPECT_EQ(target.responsemsg(), "");
}

// ---- parse and serialise rules ----------------------------------------------

TEST(QuoteWireRules, UndeclaredFieldsAreKeptAndWrittenAfterTheDeclaredOnes) {
  PBResponse resp;
  // 48 05 is undeclared field 9 (varint) and 52 01 7a is undeclared field 10 (bytes "z").
  // Serialising writes declared field 2 first, then the undeclared ones in their received order.
  ASSERT_TRUE(resp.ParseFromString(Bytes("48 05 12 01 41 52 01 7a")));
  EXPECT_EQ(resp.requestid(), "A");
  EXPECT_EQ(Hex(resp.SerializeAsString()), "12 01 41 48 05 52 01 7a");
  PBResponse copy;
  copy.CopyFrom(resp);
  EXPECT_EQ(Hex(copy.SerializeAsString()), "12 01 41 48 05 52 01 7a");
  // Clear drops undeclared fields as well, since the result is empty.
  copy.Clear();
  EXPECT_EQ(copy.SerializeAsString(), "");
}

TEST(QuoteWireRules, DeclaredNumberWithAnotherWireTypeIsKeptAsUndeclared) {
  PBRequest req;
  // Tag 10 is field 2 with wire type varint. requestId is a length-delimited string, so the pair
  // goes to the undeclared set and round-trips unchanged.
  ASSERT_TRUE(req.ParseFromString(Bytes("10 07")));  // requestId sent as a varint
  EXPECT_EQ(req.requestid(), "");
  EXPECT_EQ(Hex(req.SerializeAsString()), "10 07");
}

TEST(QuoteWireRules, LastSingularWinsAndRepeatedMessageOccurrencesMerge) {
  PBRequest req;
  // Field 2 occurs twice and the later "B" wins. Field 4 occurs twice, each occurrence a partial
  // Any (type URL "a", then value "b"), and the two are merged rather than replaced.
  ASSERT_TRUE(req.ParseFromString(Bytes("12 01 41 12 01 42 22 03 0a 01 61 22 03 12 01 62")));
  EXPECT_EQ(req.requestid(), "B");
  EXPECT_EQ(req.payload().type_url(), "a");
  EXPECT_EQ(req.payload().value(), "b");
}

TEST(QuoteWireRules, MalformedBodiesFailToParse) {
  // Tag 00 is field 0, which is illegal. 0c is an end-group with no open group. 08 lacks its
  // varint. 12 05 promises 5 bytes but has 1. 19 is a fixed64 with only 2 of its 8 bytes.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"zero tag", "00"},
      {"group end tag", "0c"},
      {"truncated varint", "08"},
      {"length beyond the end", "12 05 41"},
      {"truncated double", "19 00 00"},
  };
  for (const auto& c : cases) {
    PBRequest req;
    EXPECT_FALSE(req.ParseFromString(Bytes(c.second))) << c.first;
    BasicQot q;
    // BasicQot receives the same bytes. There field 3 is a double, yet truncation fails it just as
    // a mismatched wire type does in PBRequest.
    EXPECT_FALSE(q.ParseFromString(Bytes(c.second))) << c.first;
  }
}

TEST(QuoteWireRules, InvalidUtf8FailsTheParseAndNamesTheField) {
  struct Case {
    std::unique_ptr<google::protobuf::Message> msg;
    const char* bytes;
    const char* field;
  };
  Case cases[] = {
      {std::make_unique<PBRequest>(), "12 02 c3 28", "PBRequest.requestId"},
      {std::make_unique<PBResponse>(), "22 01 ff", "PBResponse.responseCode"},
      {std::make_unique<InitConnectResp>(), "0a 01 80", "InitConnectResp.encryptedKey"},
      {std::make_unique<Security>(), "12 01 fe", "Security.code"},
      {std::make_unique<UsOptionChainCodeResponse>(), "0a 01 41 0a 01 ff",
       "UsOptionChainCodeResponse.optionCode"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so each assertion sees only the log of its own parse.
    pbtest::ProtobufLogCapture log;
    EXPECT_FALSE(c.msg->ParseFromString(Bytes(c.bytes))) << c.field;
    EXPECT_NE(log.Text().find(c.field), std::string::npos) << log.Text();
  }
  // Nested: the enclosing parse fails too.
  pbtest::ProtobufLogCapture log;
  BasicQotResponse r;
  // BasicQotResponse field 1, length 5, holds a BasicQot whose field 1, length 3, holds a Security
  // whose code byte is ff. The error surfaces through both levels.
  EXPECT_FALSE(r.ParseFromString(Bytes("0a 05 0a 03 12 01 ff")));
  EXPECT_NE(log.Text().find("Security.code"), std::string::npos) << log.Text();
}

TEST(QuoteWireRules, InvalidUtf8IsStillWrittenOnSerialiseAndLogged) {
  pbtest::ProtobufLogCapture log;
  PBRequest req;
  req.set_requestid("\xff");
  // Serialising does not refuse invalid UTF-8. It writes the raw byte and only logs the field
  // name.
  EXPECT_EQ(Hex(req.SerializeAsString()), "12 01 ff");
  EXPECT_NE(log.Text().find("PBRequest.requestId"), std::string::npos) << log.Text();
}

TEST(QuoteWireRules, NegativeIntegersTakeTenBytesAndReadBack) {
  CommonIntResponse i;
  i.set_data(-1);
  // int32 −1 is sign-extended to 64 bits before varint encoding: nine bytes of ff and a final 01,
  // ten in all after the tag.
  EXPECT_EQ(Hex(i.SerializeAsString()), "08 ff ff ff ff ff ff ff ff ff 01");
  CommonIntResponse back;
  ASSERT_TRUE(back.ParseFromString(i.SerializeAsString()));
  EXPECT_EQ(back.data(), -1);

  KLRequest kl;
  kl.set_direction(-1);
  // direction is field 3 (tag 18) and is encoded the same ten-byte way.
  EXPECT_EQ(Hex(kl.SerializeAsString()), "18 ff ff ff ff ff ff ff ff ff 01");
  KLRequest klBack;
  ASSERT_TRUE(klBack.ParseFromString(kl.SerializeAsString()));
  EXPECT_EQ(klBack.direction(), -1);
}

// ---- opening, heartbeat, generic answers -------------------------------------

TEST(QuoteOpening, InitMessagesRoundTrip) {
  InitConnectReq req;
  req.set_deviceno("dev-1");
  EXPECT_EQ(Hex(req.SerializeAsString()), "0a 05 64 65 76 2d 31");
  InitConnectResp resp;
  resp.set_encryptedkey("a2V5");
  resp.set_heartbeatintervalsec(30);
  PBResponse env;
  env.mutable_payload()->PackFrom(resp);
  InitConnectResp back;
  ASSERT_TRUE(env.payload().UnpackTo(&back));
  EXPECT_EQ(back.encryptedkey(), "a2V5");
  // The interval rides inside the response envelope's Any and survives the pack/unpack round trip.
  EXPECT_EQ(back.heartbeatintervalsec(), 30);
}

TEST(QuoteOpening, HeartBeatAcceptsAnyWellFormedBodyAndKeepsItsFields) {
  HeartBeat hb;
  // HeartBeat declares nothing, so both a varint and a string are kept as undeclared and written
  // back verbatim. A truncated body still fails.
  ASSERT_TRUE(hb.ParseFromString(Bytes("08 01 12 01 41")));
  EXPECT_EQ(Hex(hb.SerializeAsString()), "08 01 12 01 41");
  EXPECT_FALSE(hb.ParseFromString(Bytes("08")));
  hb.Clear();
  EXPECT_EQ(hb.SerializeAsString(), "");
}

TEST(QuoteOpening, GenericAnswersRenderEveryScalar) {
  CommonBoolResponse b;
  // ToJson renders scalars even at their default: false, 0 and "" all appear. This differs from
  // the wire, where they vanish.
  EXPECT_EQ(ToJson(b).dump(), R"({"success":false})");
  CommonIntResponse i;
  i.set_data(-3);
  EXPECT_EQ(ToJson(i).dump(), R"({"data":-3})");
  CommonStringResponse s;
  EXPECT_EQ(ToJson(s).dump(), R"({"data":""})");
  EXPECT_EQ(ToJson(HeartBeat()).dump(), "{}");
}

// ---- value objects, notices, requests, answers --------------------------------

TEST(QuoteValueObjects, BasicQotWritesInNumberOrderAndUsesTwoByteKeysFrom16) {
  BasicQot q;
  q.set_listtime("t");
  q.mutable_futureexdata();
  q.mutable_optionexdata();
  q.set_lotsize(100);
  q.set_mkttmtype(1);
  // Fields are written by number even though 15 and 16 are declared after 22. The tag of field 16
  // (82 01) is the first needing two bytes; 17 (88 01) and 22 (b0 01) follow. 0x64 is the lot size
  // 100.
  EXPECT_EQ(Hex(q.SerializeAsString()), "72 01 74 7a 00 82 01 00 88 01 64 b0 01 01");
}

TEST(QuoteValueObjects, BasicQotDeclaresFields15And16Last) {
  const auto* d = BasicQot::descriptor();
  ASSERT_EQ(d->field_count(), 22);
  std::vector<int> order;
  // The order collected here is declaration order, which differs from wire order.
  for (int i = 0; i < d->field_count(); ++i) order.push_back(d->field(i)->number());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18, 19,
                                     20, 21, 22, 15, 16}));
}

TEST(QuoteValueObjects, NegativeZeroPriceIsWrittenPositiveZeroIsNot) {
  BasicQot q;
  q.set_openprice(0.0);
  EXPECT_EQ(q.SerializeAsString(), "");
  // Presence is decided by the bit pattern, not by value. −0.0 has its sign bit set and is written
  // as eight little-endian bytes ending in 80.
  q.set_openprice(-0.0);
  EXPECT_EQ(Hex(q.SerializeAsString()), "19 00 00 00 00 00 00 00 80");

  OrderBookResponse r;
  r.set_spreadlevel(-0.0);
  EXPECT_EQ(Hex(r.SerializeAsString()), "21 00 00 00 00 00 00 00 80");
  OrderBookResponse merged;
  merged.set_spreadlevel(2.0);
  merged.MergeFrom(r);
  // MergeFrom copies −0.0 over 2.0 because its bits are not all zero.
  EXPECT_TRUE(std::signbit(merged.spreadlevel()));
  OrderBookResponse plusZero;
  merged.MergeFrom(plusZero);  // positive zero is the default: nothing copied
  EXPECT_TRUE(std::signbit(merged.spreadlevel()));
}

TEST(QuoteValueObjects, KLineNumbersHighBeforeOpen) {
  KLine k;
  // Field 2 (tag 11) is the high price, 10.5, and field 3 (tag 19) is the open price, 9.5. High is
  // numbered before open.
  ASSERT_TRUE(k.ParseFromString(Bytes("11 00 00 00 00 00 00 25 40 19 00 00 00 00 00 00 23 40")));
  EXPECT_EQ(k.highprice(), 10.5);
  EXPECT_EQ(k.openprice(), 9.5);
}

TEST(QuoteValueObjects, UndeclaredFieldsSurviveCopyButNeverReachJson) {
  BasicQot q;
  // b8 01 is field 23 as a varint and ba 01 is field 23 as bytes. Both undeclared occurrences are
  // kept in order through the copy.
  ASSERT_TRUE(q.ParseFromString(Bytes("0a 02 08 01 b8 01 07 ba 01 01 41")));  // 1, then 23 and 23
  BasicQot copy(q);
  EXPECT_EQ(Hex(copy.SerializeAsString()), "0a 02 08 01 b8 01 07 ba 01 01 41");
  const Json j = ToJson(copy);
  EXPECT_EQ(j.size(), 20u);  // 19 scalars and the security
}

TEST(QuoteNotices, PresenceOfSubMessagesShowsOnTheWire) {
  BasicQotNotify n;
  EXPECT_EQ(n.SerializeAsString(), "");
  n.mutable_basicqot();
  // An empty sub-message that has been set is written as tag plus zero length (12 00). ToJson
  // still omits it.
  EXPECT_EQ(Hex(n.SerializeAsString()), "12 00");
  EXPECT_EQ(ToJson(n).dump(), "{}");

  TickerNotify t;
  t.mutable_ticker();
  EXPECT_EQ(Hex(t.SerializeAsString()), "12 00");
  EXPECT_EQ(ToJson(t).dump(), "{}");
}

TEST(QuoteNotices, EmptyListsAndZeroCodesAreNotWritten) {
  BrokerNotify b;
  b.mutable_security()->set_code("A");
  EXPECT_EQ(Hex(b.SerializeAsString()), "0a 03 12 01 41");
  // JSON shows dataType 0 and side 0 because scalars always render. The wire shows only the code,
  // because zero scalars and the empty list are not written.
  EXPECT_EQ(ToJson(b).dump(), R"({"security":{"code":"A","dataType":0},"side":0})");

  OrderBookFullNotify o;
  o.mutable_security()->set_datatype(1);
  o.mutable_security()->set_code("A");
  o.add_orderbooklist()->set_level(1);
  // The list element is written as field 3 holding only level = 1. Its zero scalars are dropped.
  EXPECT_EQ(Hex(o.SerializeAsString()), "0a 05 08 01 12 01 41 1a 02 08 01");
}

TEST(QuoteNotices, NoticeOfOneTypeCarryingAnotherClassDoesNotUnpack) {
  PBNotify n;
  n.set_notifymsgtype(BasicQotNotifyMsgType);
  TickerNotify tick;
  tick.mutable_ticker()->set_price(1.5);
  n.mutable_payload()->PackFrom(tick);
  PBNotify relayed;
  ASSERT_TRUE(relayed.ParseFromString(n.SerializeAsString()));
  // Relaying keeps the bytes intact. The declared notice type and the packed class are
  // independent; only the type URL decides which class unpacks.
  EXPECT_EQ(relayed.SerializeAsString(), n.SerializeAsString());
  BasicQotNotify asNamed;
  EXPECT_FALSE(relayed.payload().UnpackTo(&asNamed));
  TickerNotify asSent;
  EXPECT_TRUE(relayed.payload().UnpackTo(&asSent));
  EXPECT_EQ(asSent.ticker().price(), 1.5);
}

TEST(QuoteRequests, SecuritiesTravelInTheOrderGiven) {
  BasicQotRequest r;
  EXPECT_EQ(r.SerializeAsString(), "");
  Security* a = r.add_security();
  a->set_datatype(1);
  a->set_code("A");
  Security* b = r.add_security();
  b->set_datatype(2);
  b->set_code("B");
  // Repeated elements are written as separate field-1 entries in insertion order, each carrying
  // its own data type and code.
  EXPECT_EQ(Hex(r.SerializeAsString()), "0a 05 08 01 12 01 41 0a 05 08 02 12 01 42");
}

TEST(QuoteRequests, StartDateKeepsValuesBeyond32Bits) {
  KLRequest r;
  r.set_startdate(20240102093000LL);
  KLRequest back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(back.startdate(), 20240102093000LL);
}

TEST(QuoteRequests, FilledFromLocalParamsByFieldName) {
  const Json params = Json::parse(
      R"({"security":[{"dataType":10000,"code":"01810.HK"},{"dataType":20000,"code":"TSLA"}],
          "needDelayFlag":"1","mktTmType":2,"notAField":5})");
  BasicQotRequest r;
  // Keys are matched by their JSON field names. The unknown key notAField does not fail the fill
  // under the false flag.
  ASSERT_TRUE(pb2json::Json2Message(params, r, false));
  ASSERT_EQ(r.security_size(), 2);
  EXPECT_EQ(r.security(0).code(), "01810.HK");
  EXPECT_EQ(r.security(1).datatype(), 20000);
  EXPECT_EQ(r.needdelayflag(), "1");
  EXPECT_EQ(r.mkttmtype(), 2);

  UsOptionChainCodeRequest empty;
  ASSERT_TRUE(pb2json::Json2Message(Json::object(), empty, false));
  EXPECT_EQ(empty.SerializeAsString(), "");
  UsOptionChainExpireDateRequest code;
  ASSERT_TRUE(pb2json::Json2Message(Json::parse(R"({"securityCode":"AAPL"})"), code, false));
  // An object holding only securityCode fills field 1 with "AAPL".
  EXPECT_EQ(Hex(code.SerializeAsString()), "0a 04 41 41 50 4c");
}

TEST(QuoteAnswers, EmptyElementsKeepTheirPlaceOnTheWireAndInJson) {
  BrokerResponse b;
  b.add_brokerbidlist();
  // An empty list element is still written, as field 3 with length 0.
  EXPECT_EQ(Hex(b.SerializeAsString()), "1a 00");

  OrderBookResponse o;
  auto* l1 = o.add_orderbookasklist();
  l1->set_level(1);
  l1->set_price(2.5);
  o.add_orderbookasklist();
  const Json j = ToJson(o);
  ASSERT_EQ(j["orderBookAskList"].size(), 2u);
  // An empty element keeps its position in the JSON array but renders as null. The filled element
  // lists all five scalars.
  EXPECT_TRUE(j["orderBookAskList"][1].is_null());
  EXPECT_EQ(Keys(j["orderBookAskList"][0]),
            (std::vector<std::string>{"brokeId", "level", "orederCount", "price", "volume"}));
  // An empty repeated list and an unset security are both left out of the JSON.
  EXPECT_FALSE(j.contains("orderBookBidList"));
  EXPECT_FALSE(j.contains("security"));

  BasicQotResponse q;
  q.add_basicqot();
  q.add_basicqot()->mutable_security()->set_code("TSLA");
  const Json jq = ToJson(q);
  ASSERT_EQ(jq["basicQot"].size(), 2u);
  EXPECT_TRUE(jq["basicQot"][0].is_null());
  // The element with only a security set renders the security plus every scalar, 20 keys. Its
  // unset extra-data messages do not appear.
  EXPECT_EQ(jq["basicQot"][1].size(), 20u);
  EXPECT_FALSE(jq["basicQot"][1].contains("futureExData"));
  EXPECT_FALSE(jq["basicQot"][1].contains("optionExData"));

  UsOptionChainCodeResponse c;
  c.add_optioncode("");
  c.add_optioncode("X");
  // Repeated strings keep empty entries (0a 00), so after parsing back the list still has two
  // elements and the first is "".
  EXPECT_EQ(Hex(c.SerializeAsString()), "0a 00 0a 01 58");
  UsOptionChainCodeResponse cBack;
  ASSERT_TRUE(cBack.ParseFromString(c.SerializeAsString()));
  ASSERT_EQ(cBack.optioncode_size(), 2);
  EXPECT_EQ(cBack.optioncode(0), "");
}

TEST(QuoteAnswers, RenderScalarsAlwaysAndEmptyListsNever) {
  // A double at default still renders, as 0.0. The answers whose fields are all lists render as an
  // empty object.
  EXPECT_EQ(ToJson(OrderBookResponse()).dump(), R"({"spreadLevel":0.0})");
  EXPECT_EQ(ToJson(UsOptionChainCodeResponse()).dump(), "{}");
  EXPECT_EQ(ToJson(UsOptionChainExpireDateResponse()).dump(), "{}");
  TimeShareResponse ts;
  ts.mutable_security();  // present but empty: left out
  ts.add_timeshare()->set_time("09:30");
  const Json j = ToJson(ts);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"timeShare"}));
  EXPECT_EQ(Keys(j["timeShare"][0]), (std::vector<std::string>{"avgPrice", "lastClosePrice",
                                                                "price", "time", "turnover",
                                                                "volume"}));
  KLResponse kl;
  kl.add_kline()->set_volume(1);
  EXPECT_TRUE(ToJson(kl).contains("kline"));
}

TEST(QuoteAnswers, PayloadOfAnotherAnswerClassDoesNotUnpack) {
  PBResponse resp;
  resp.set_responsecode("0000");
  BasicQotResponse sent;
  sent.add_basicqot()->set_lastprice(1.0);
  resp.mutable_payload()->PackFrom(sent);
  TickerResponse asTicker;
  EXPECT_FALSE(resp.payload().UnpackTo(&asTicker));
  BasicQotResponse asSent;
  EXPECT_TRUE(resp.payload().UnpackTo(&asSent));

  // An empty value of the right name unpacks to an all-default answer.
  resp.mutable_payload()->PackFrom(TickerResponse());
  EXPECT_EQ(resp.payload().value(), "");
  TickerResponse empty;
  empty.add_ticker();
  // UnpackTo clears the target before parsing. The element added beforehand is gone, even though
  // the packed value is empty.
  EXPECT_TRUE(resp.payload().UnpackTo(&empty));
  EXPECT_EQ(empty.ticker_size(), 0);
}

TEST(QuoteEnvelopes, ResponseEnvelopeRendersItsHeadFields) {
  PBResponse resp;
  resp.set_responsemsgtype(HQBasicQotResponseMsgType);
  resp.set_requestid("rid");
  resp.set_responsetime(1700000000123LL);
  resp.set_responsecode("0000");
  // Keys come out alphabetically. responseMsg appears at its default while the absent payload does
  // not, and the 13-digit time needs 64 bits.
  EXPECT_EQ(ToJson(resp).dump(),
            R"({"requestId":"rid","responseCode":"0000","responseMsg":"","responseMsgType":20003,)"
            R"("responseTime":1700000000123})");
  UsOptionChainExpireDateResponse dates;
  dates.add_expiredate("2025-01-17");
  resp.mutable_payload()->PackFrom(dates);
  const Json j = ToJson(resp);
  EXPECT_EQ(j["payload"]["type_url"], "type.googleapis.com/UsOptionChainExpireDateResponse");
  // An Any renders as its raw type URL and serialised bytes, not as the unpacked answer.
  EXPECT_EQ(j["payload"]["value"], dates.SerializeAsString());

  PBRequest req;
  req.set_requestmsgtype(HQUsOptionChainCodeRequestMsgType);
  EXPECT_EQ(ToJson(req)["requestMsgType"], 200010);
  PBNotify n;
  // The largest uint64 renders exactly, with no conversion to double.
  n.set_notifytime(18446744073709551615ULL);
  EXPECT_EQ(ToJson(n).dump(),
            R"({"notifyId":"","notifyMsgType":0,"notifyTime":18446744073709551615})");
}

}  // namespace

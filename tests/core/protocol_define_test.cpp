/*
 * Checks the wire message head: its packed 151-byte layout, its serialisation by WriteMsgHead and
 * ReadMsgHead, the acceptance rules of CheckMsgHead and the names EnumToStr gives. Heads are built
 * in memory, written to a byte buffer and read back, so the checks see integers in little-endian
 * order at fixed offsets, as received bytes would hold them.
 */
#include "QVProtocolDefine.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using DEVezoROR::CheckMsgHead;
using DEVezoROR::EnumToStr;
using DEVezoROR::RazozStatus;
using DEVezoROR::RetryStatus;
using DEVezoROR::original::EN_MSGTYPE;
using DEVezoROR::original::MsgHead;
using DEVezoROR::original::ReadMsgHead;
using DEVezoROR::original::WriteMsgHead;

// The offsets add up: a 2-byte flag, 2-byte msgType, one byte each of format and version, 4-byte
// serialNo and bodyLen, 128 bytes of bodySHA1 ending at 142, one compress byte and 8 reserved
// bytes ending at 151.
TEST(MsgHeadLayout, FieldsSitAtTheirWireOffsetsInA151BytePackedHead) {
  EXPECT_EQ(sizeof(MsgHead), 151u);
  EXPECT_EQ(offsetof(MsgHead, szHeaderFlag), 0u);
  EXPECT_EQ(offsetof(MsgHead, msgType), 2u);
  EXPECT_EQ(offsetof(MsgHead, protoFmtType), 4u);
  EXPECT_EQ(offsetof(MsgHead, protoVer), 5u);
  EXPECT_EQ(offsetof(MsgHead, serialNo), 6u);
  EXPECT_EQ(offsetof(MsgHead, bodyLen), 10u);
  EXPECT_EQ(offsetof(MsgHead, bodySHA1), 14u);
  EXPECT_EQ(offsetof(MsgHead, compressAlgorithm), 142u);
  EXPECT_EQ(offsetof(MsgHead, reserved), 143u);
}

TEST(MsgHeadLayout, DefaultHeadIsQVFollowedBy149ZeroBytes) {
  // Prefilled with x, so every one of the 151 bytes must be written.
  std::vector<char> bytes(151, 'x');
  WriteMsgHead(MsgHead(), bytes.data());
  EXPECT_EQ(bytes[0], 'Q');
  EXPECT_EQ(bytes[1], 'V');
  for (size_t i = 2; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(MsgHeadLayout, IntegersTravelLittleEndianAndRoundTripFromAnUnalignedBuffer) {
  MsgHead head;
  head.msgType = 0x0102;
  head.serialNo = 0x0A0B0C0D;
  head.bodyLen = 0x00A00000;
  head.reserved = 0x1122334455667788LL;
  head.bodySHA1[0] = 7;
  head.bodySHA1[127] = 9;
  head.compressAlgorithm = 1;
  // Write at an odd offset: the head is moved by copying, whatever the alignment.
  std::vector<char> raw(1 + 151 + 3);
  WriteMsgHead(head, raw.data() + 1);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(raw.data() + 1);
  // Low byte first: 0x0102 lands as 02 01, serialNo puts 0D at 6 and 0A at 9, bodyLen puts A0 at
  // 12, reserved runs from 88 at 143 to 11 at 150, and bodySHA1[127] sits at 14 + 127 = 141.
  EXPECT_EQ(b[2], 0x02);
  EXPECT_EQ(b[3], 0x01);
  EXPECT_EQ(b[6], 0x0D);
  EXPECT_EQ(b[9], 0x0A);
  EXPECT_EQ(b[10], 0x00);
  EXPECT_EQ(b[12], 0xA0);
  EXPECT_EQ(b[14], 7);
  EXPECT_EQ(b[141], 9);
  EXPECT_EQ(b[142], 1);
  EXPECT_EQ(b[143], 0x88);
  EXPECT_EQ(b[150], 0x11);

  MsgHead back = ReadMsgHead(raw.data() + 1);
  EXPECT_EQ(std::memcmp(&back, &head, sizeof(MsgHead)), 0);
  // Unary plus turns the packed field into a plain value, since EXPECT_EQ takes its arguments by
  // reference.
  EXPECT_EQ(+back.serialNo, 0x0A0B0C0D);
  EXPECT_EQ(+back.reserved, 0x1122334455667788LL);
}

// A head built from the default with one change, and whether it must pass.
struct HeadCase {
  const char* name;
  // Captureless lambdas in the table convert to this pointer.
  void (*change)(MsgHead&);
  bool passes;
};

// The cases fix the rules: bodyLen from 0 to 10485760 inclusive, msgType 0, 1 and 3 pass while 4
// and negatives fail, protoFmtType must stay 0 and the flag is matched case by case; version,
// compression, serial, reserved and signature bytes are not checked.
TEST(CheckMsgHead, AcceptsAndRefusesHeadsByMagicKindFormatAndBodyLength) {
  const HeadCase cases[] = {
      {"default", [](MsgHead&) {}, true},
      {"bodyLen at the limit 0xA00000", [](MsgHead& h) { h.bodyLen = 10485760; }, true},
      {"bodyLen one past the limit", [](MsgHead& h) { h.bodyLen = 10485761; }, false},
      {"bodyLen 0x1000000", [](MsgHead& h) { h.bodyLen = 0x1000000; }, false},
      {"negative bodyLen", [](MsgHead& h) { h.bodyLen = -1; }, false},
      {"msgType 3", [](MsgHead& h) { h.msgType = 3; }, true},
      {"msgType 1 (request)", [](MsgHead& h) { h.msgType = 1; }, true},
      {"msgType 4", [](MsgHead& h) { h.msgType = 4; }, false},
      {"negative msgType", [](MsgHead& h) { h.msgType = -1; }, false},
      {"protoFmtType 1", [](MsgHead& h) { h.protoFmtType = 1; }, false},
      {"magic qV", [](MsgHead& h) { h.szHeaderFlag[0] = 'q'; }, false},
      {"magic QW", [](MsgHead& h) { h.szHeaderFlag[1] = 'W'; }, false},
      {"protoVer 7", [](MsgHead& h) { h.protoVer = 7; }, true},
      {"compressAlgorithm 1", [](MsgHead& h) { h.compressAlgorithm = 1; }, true},
      {"any serialNo", [](MsgHead& h) { h.serialNo = -12345; }, true},
      {"reserved bytes set", [](MsgHead& h) { h.reserved = -1; }, true},
      {"signature bytes set", [](MsgHead& h) { std::memset(h.bodySHA1, 0x5A, sizeof(h.bodySHA1)); }, true},
  };
  for (const HeadCase& c : cases) {
    MsgHead head;
    c.change(head);
    // Through the wire form, as the receive path sees it.
    std::vector<char> raw(151);
    WriteMsgHead(head, raw.data());
    EXPECT_EQ(CheckMsgHead(ReadMsgHead(raw.data())), c.passes) << c.name;
  }
}

TEST(EnumToStr, PrintsEveryStateAndKindAndQuestionMarksForOthers) {
  EXPECT_STREQ(EnumToStr(RazozStatus::Closed), "Closed");
  EXPECT_STREQ(EnumToStr(RazozStatus::WaitForInit), "WaitForInit");
  EXPECT_STREQ(EnumToStr(RazozStatus::Inited), "Inited");
  EXPECT_STREQ(EnumToStr(RazozStatus::WaitForClose), "WaitForClose");
  EXPECT_STREQ(EnumToStr(static_cast<RazozStatus>(4)), "???");

  EXPECT_STREQ(EnumToStr(RetryStatus::Normal), "Normal");
  EXPECT_STREQ(EnumToStr(RetryStatus::WaitForRetry), "WaitForRetry");
  EXPECT_STREQ(EnumToStr(RetryStatus::Retrying), "Retrying");
  EXPECT_STREQ(EnumToStr(static_cast<RetryStatus>(3)), "???");

  EXPECT_STREQ(EnumToStr(DEVezoROR::original::EN_MSGTYPE_HEARTBEAT), "heartbeat");
  EXPECT_STREQ(EnumToStr(DEVezoROR::original::EN_MSGTYPE_REQ), "request");
  EXPECT_STREQ(EnumToStr(DEVezoROR::original::EN_MSGTYPE_RESP), "response");
  EXPECT_STREQ(EnumToStr(DEVezoROR::original::EN_MSGTYPE_PUSH), "push");
  EXPECT_STREQ(EnumToStr(static_cast<EN_MSGTYPE>(-1)), "???");
  EXPECT_EQ(sizeof(EN_MSGTYPE), 2u);
  EXPECT_EQ(sizeof(RazozStatus), 4u);
  EXPECT_EQ(sizeof(RetryStatus), 4u);
}

}  // namespace

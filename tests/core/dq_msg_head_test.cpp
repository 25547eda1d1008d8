/*
 * Checks the dq protocol's four-byte message head: a big-endian word with a 2-bit format in bits
 * 31-30, a 4-bit kind in bits 29-26, a compression bit in bit 25 and a 25-bit body length below
 * it. MakeMsgHead builds a head from kind, snappy flag and length. WriteMsgHead and ReadMsgHead
 * move a head to and from raw bytes, and MakeFrame puts a head in front of a body. CheckMsgHead
 * decides which decoded heads are accepted.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QVProtocolDefine.h"
#include "QVRazozProxyDqClient.h"

namespace {

using DEVezoROR::BytesToMsgHead;
using DEVezoROR::CheckMsgHead;
using DEVezoROR::EnumToStr;
using DEVezoROR::MsgHeadToBytes;
namespace dq = DEVezoROR::dq;

// Serializes through WriteMsgHead into a HEAD_LEN buffer, so tests compare exact wire bytes rather
// than struct fields.
std::vector<unsigned char> WireBytes(const dq::MsgHead& head) {
  char out[dq::HEAD_LEN];
  dq::WriteMsgHead(head, out);
  return std::vector<unsigned char>(out, out + dq::HEAD_LEN);
}

// Sets the fields directly and skips MakeMsgHead's checks, so CheckMsgHead can be given
// out-of-range values.
dq::MsgHead Head(uint32_t fmt, uint32_t type, uint32_t compress, uint32_t len) {
  dq::MsgHead head;
  head.protoFmtType = fmt;
  head.msgType = type;
  head.compressAlgorithm = compress;
  head.bodyLen = len;
  return head;
}

TEST(DqMsgHead, HeartbeatWithoutBodyIsTheFourBytes42000000) {
  dq::MsgHead head;
  // Heartbeat is kind 0 with format 1. Without snappy the compression bit is set, so the first
  // byte is 01 0000 1 0, which is 0x42.
  ASSERT_TRUE(dq::MakeMsgHead(dq::EN_MSGTYPE_HEARTBEAT, false, 0, head));
  EXPECT_EQ(WireBytes(head), (std::vector<unsigned char>{0x42, 0x00, 0x00, 0x00}));

  Buffer frame;
  ASSERT_TRUE(dq::MakeFrame(dq::EN_MSGTYPE_HEARTBEAT, false, "", frame));
  // With an empty body the frame holds only the four head bytes.
  EXPECT_EQ(*frame, (std::vector<char>{0x42, 0x00, 0x00, 0x00}));
}

TEST(DqMsgHead, RequestOf300BytesStartsWith4600012CAndCarriesItsBody) {
  const std::string body(300, 'b');
  Buffer frame;
  ASSERT_TRUE(dq::MakeFrame(dq::EN_MSGTYPE_REQ, false, body, frame));
  // The frame is 4 head bytes plus 300 body bytes.
  ASSERT_EQ(frame->size(), 304u);
  const auto* b = reinterpret_cast<const unsigned char*>(frame->data());
  // 0x46 is format 1, kind 1 and compression bit 1, and 300 is 0x00012C in the three low bytes.
  EXPECT_EQ(b[0], 0x46);
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(b[2], 0x01);
  EXPECT_EQ(b[3], 0x2C);
  EXPECT_EQ(std::string(frame->data() + 4, 300), body);
}

TEST(DqMsgHead, FirstByteNamesKindAndCompressionAndBit24OfTheLength) {
  struct Case {
    dq::EN_MSGTYPE type;
    bool snappy;
    size_t len;
    unsigned char first;
  };
  // The compression bit is 1 when snappy is false and 0 when it is true, so each kind's pair
  // differs by 0x02. Length bit 24 becomes the lowest bit of the first byte, so 1<<24 turns 0x4E
  // into 0x4F and (1<<25)-1 turns 0x48 into 0x49.
  const Case cases[] = {
      {dq::EN_MSGTYPE_HEARTBEAT, false, 0, 0x42}, {dq::EN_MSGTYPE_HEARTBEAT, true, 0, 0x40},
      {dq::EN_MSGTYPE_REQ, false, 1, 0x46},       {dq::EN_MSGTYPE_REQ, true, 1, 0x44},
      {dq::EN_MSGTYPE_RESP, false, 10, 0x4A},     {dq::EN_MSGTYPE_RESP, true, 10, 0x48},
      {dq::EN_MSGTYPE_PUSH, false, 100, 0x4E},    {dq::EN_MSGTYPE_PUSH, true, 100, 0x4C},
      {dq::EN_MSGTYPE_PUSH, false, 1u << 24, 0x4F}, {dq::EN_MSGTYPE_RESP, true, (1u << 25) - 1, 0x49},
  };
  for (const Case& c : cases) {
    dq::MsgHead head;
    ASSERT_TRUE(dq::MakeMsgHead(c.type, c.snappy, c.len, head));
    const std::vector<unsigned char> bytes = WireBytes(head);
    EXPECT_EQ(bytes[0], c.first) << "type " << c.type << " snappy " << c.snappy << " len " << c.len;
    // The other three bytes carry length bits 23-0, most significant first.
    EXPECT_EQ(bytes[1], (c.len >> 16) & 0xFF);
    EXPECT_EQ(bytes[2], (c.len >> 8) & 0xFF);
    EXPECT_EQ(bytes[3], c.len & 0xFF);
  }
}

TEST(DqMsgHead, WordConvertersSplitAndRebuildTheBigEndianWord) {
  const unsigned char wire[4] = {0x4E, 0x00, 0x00, 0x10};
  uint32_t val = 0;
  // memcpy keeps the wire byte order, so BytesToMsgHead receives the word in memory order.
  // 0x4E000010 decodes to format 1, kind 3, compression 1 and length 16.
  std::memcpy(&val, wire, 4);
  const dq::MsgHead head = BytesToMsgHead(val);
  EXPECT_EQ(head.protoFmtType, 1u);
  EXPECT_EQ(head.msgType, 3u);
  EXPECT_EQ(head.compressAlgorithm, 1u);
  EXPECT_EQ(head.bodyLen, 16u);
  EXPECT_EQ(MsgHeadToBytes(head), val);

  // Every bit position lands in its field and comes back unchanged.
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t word = 1u << bit;
    const unsigned char bytes[4] = {static_cast<unsigned char>(word >> 24), static_cast<unsigned char>(word >> 16),
                                    static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
    const dq::MsgHead h = dq::ReadMsgHead(reinterpret_cast<const char*>(bytes));
    // Shifts of 30, 26 and 25 are the field boundaries, so if one set bit survives the rebuild, no
    // field overlaps another or drops a bit.
    const uint32_t rebuilt = (h.protoFmtType << 30) | (h.msgType << 26) | (h.compressAlgorithm << 25) | h.bodyLen;
    EXPECT_EQ(rebuilt, word) << "bit " << bit;
    EXPECT_EQ(WireBytes(h), std::vector<unsigned char>(bytes, bytes + 4)) << "bit " << bit;
  }
}

TEST(DqMsgHead, CheckAcceptsFormatOneKindsUpToPushAndBodiesUpTo0xA00000) {
  struct Case {
    dq::MsgHead head;
    bool ok;
  };
  // Only format 1, kinds 0 to 3 and lengths up to 0xA00000 pass. The compression bit may be either
  // value, and MAX_WIRE_BODY_LEN is refused even though it can be encoded.
  const Case cases[] = {
      {Head(1, 0, 1, 0), true},          {Head(1, 3, 0, 0xA00000), true},
      {Head(1, 2, 1, 0xA00001), false},  {Head(1, 2, 1, dq::MAX_WIRE_BODY_LEN), false},
      {Head(0, 2, 1, 10), false},        {Head(2, 2, 1, 10), false},
      {Head(3, 2, 1, 10), false},        {Head(1, 4, 1, 10), false},
      {Head(1, 15, 0, 10), false},       {Head(1, 1, 0, 10), true},
      {dq::MsgHead(), false},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(CheckMsgHead(cases[i].head), cases[i].ok) << "case " << i;
  }
  // A first byte of 0x82 is format 2.
  const char bad[4] = {static_cast<char>(0x82), 0, 0, 0};
  // 0x82 has 10 in its top two bits, which is format 2.
  EXPECT_FALSE(CheckMsgHead(dq::ReadMsgHead(bad)));
}

TEST(DqMsgHead, DefaultHeadIsAllZero) {
  const dq::MsgHead head;
  EXPECT_EQ(WireBytes(head), (std::vector<unsigned char>{0, 0, 0, 0}));
  // An all-zero head has format 0, so CheckMsgHead rejects it in the earlier test.
  EXPECT_EQ(MsgHeadToBytes(head), 0u);
}

TEST(DqMsgHead, KindNamesAndUnknownKind) {
  EXPECT_STREQ(EnumToStr(dq::EN_MSGTYPE_HEARTBEAT), "heartbeat");
  EXPECT_STREQ(EnumToStr(dq::EN_MSGTYPE_REQ), "request");
  EXPECT_STREQ(EnumToStr(dq::EN_MSGTYPE_RESP), "response");
  EXPECT_STREQ(EnumToStr(dq::EN_MSGTYPE_PUSH), "push");
  EXPECT_STREQ(EnumToStr(static_cast<dq::EN_MSGTYPE>(7)), "???");
  EXPECT_STREQ(EnumToStr(static_cast<dq::EN_MSGTYPE>(-1)), "???");
}

TEST(DqMsgHead, BodyTooLongForThe25BitLengthIsRefusedNotCut) {
  dq::MsgHead head = Head(1, 1, 1, 5);
  // MAX_WIRE_BODY_LEN is accepted and stored unchanged.
  EXPECT_TRUE(dq::MakeMsgHead(dq::EN_MSGTYPE_REQ, false, dq::MAX_WIRE_BODY_LEN, head));
  EXPECT_EQ(head.bodyLen, dq::MAX_WIRE_BODY_LEN);

  dq::MsgHead untouched = Head(1, 1, 1, 5);
  EXPECT_FALSE(dq::MakeMsgHead(dq::EN_MSGTYPE_REQ, false, size_t{1} << 25, untouched));
  // 2^32+7 would read as 7 if narrowed to 32 bits. It is refused instead, and bodyLen keeps its
  // earlier value of 5.
  EXPECT_FALSE(dq::MakeMsgHead(dq::EN_MSGTYPE_REQ, false, (size_t{1} << 32) + 7, untouched));
  EXPECT_EQ(untouched.bodyLen, 5u);
  // A kind that does not fit its four bits is refused as well.
  EXPECT_FALSE(dq::MakeMsgHead(static_cast<dq::EN_MSGTYPE>(16), false, 0, untouched));
  EXPECT_FALSE(dq::MakeMsgHead(static_cast<dq::EN_MSGTYPE>(-1), false, 0, untouched));

  Buffer frame;
  EXPECT_FALSE(dq::MakeFrame(dq::EN_MSGTYPE_REQ, false, std::string(size_t{1} << 25, 'x'), frame));
  // After a refused frame, the output buffer stays null.
  EXPECT_EQ(frame, nullptr);
}

}  // namespace

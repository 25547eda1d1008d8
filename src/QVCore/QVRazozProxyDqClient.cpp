#include "QVRazozProxyDqClient.h"

#include <cstring>

namespace DEVezoROR {

namespace {

uint32_t Word(const dq::MsgHead& head) {
  return (static_cast<uint32_t>(head.protoFmtType) << 30) | (static_cast<uint32_t>(head.msgType) << 26) |
         (static_cast<uint32_t>(head.compressAlgorithm) << 25) | static_cast<uint32_t>(head.bodyLen);
}

dq::MsgHead FromWord(uint32_t word) {
  dq::MsgHead head;
  head.protoFmtType = (word >> 30) & 0x3u;
  head.msgType = (word >> 26) & 0xFu;
  head.compressAlgorithm = (word >> 25) & 0x1u;
  head.bodyLen = word & dq::MAX_WIRE_BODY_LEN;
  return head;
}

}  // namespace

uint32_t MsgHeadToBytes(const dq::MsgHead& head) {
  char bytes[dq::HEAD_LEN];
  dq::WriteMsgHead(head, bytes);
  uint32_t val = 0;
  std::memcpy(&val, bytes, sizeof(val));
  return val;
}

dq::MsgHead BytesToMsgHead(uint32_t val) {
  char bytes[dq::HEAD_LEN];
  std::memcpy(bytes, &val, sizeof(val));
  return dq::ReadMsgHead(bytes);
}

namespace dq {

void WriteMsgHead(const MsgHead& head, char* out) {
  const uint32_t word = Word(head);
  out[0] = static_cast<char>((word >> 24) & 0xFFu);
  out[1] = static_cast<char>((word >> 16) & 0xFFu);
  out[2] = static_cast<char>((word >> 8) & 0xFFu);
  out[3] = static_cast<char>(word & 0xFFu);
}

MsgHead ReadMsgHead(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  const uint32_t word = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                        (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
  return FromWord(word);
}

bool MakeMsgHead(EN_MSGTYPE msgType, bool snappy, size_t bodyLen, MsgHead& head) {
  const auto type = static_cast<int32_t>(msgType);
  if (type < 0 || type > 0xF || bodyLen > MAX_WIRE_BODY_LEN) return false;
  MsgHead made;
  made.protoFmtType = PROTO_FMT;
  made.msgType = static_cast<uint32_t>(type);
  made.compressAlgorithm = snappy ? COMPRESS_SNAPPY : COMPRESS_NONE;
  made.bodyLen = static_cast<uint32_t>(bodyLen);
  head = made;
  return true;
}

bool MakeFrame(EN_MSGTYPE msgType, bool snappy, const std::string& body, Buffer& frame) {
  MsgHead head;
  if (!MakeMsgHead(msgType, snappy, body.size(), head)) return false;
  Buffer out = MakeBuffer();
  out->resize(HEAD_LEN + body.size());
  WriteMsgHead(head, out->data());
  if (!body.empty()) std::memcpy(out->data() + HEAD_LEN, body.data(), body.size());
  frame = std::move(out);
  return true;
}

}  // namespace dq

}  // namespace DEVezoROR

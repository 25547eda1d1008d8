/*
 * Copies frame heads between byte buffers and head values, builds a head-plus-body frame, checks
 * received heads of both protocols and names enum values for log lines. The copy functions and
 * MakeFrame rely on the packed 151-byte little-endian layout, so no field is byte-swapped.
 * CheckMsgHead is meant to run on a head taken out by ReadMsgHead before its bodyLen is trusted.
 */
#include "QVProtocolDefine.h"

#include <cstring>

namespace DEVezoROR {
namespace original {

MsgHead::MsgHead()
    : szHeaderFlag{'Q', 'V'},
      msgType(EN_MSGTYPE_HEARTBEAT),
      protoFmtType(0),
      protoVer(0),
      serialNo(0),
      bodyLen(0),
      bodySHA1{},
      compressAlgorithm(0),
      reserved(0) {}

MsgHead ReadMsgHead(const char* bytes) {
  MsgHead head;
  // Copying instead of casting means the source needs no alignment. The caller must supply at
  // least HEAD_LEN readable bytes.
  std::memcpy(static_cast<void*>(&head), bytes, HEAD_LEN);
  return head;
}

void WriteMsgHead(const MsgHead& head, char* out) {
  std::memcpy(out, static_cast<const void*>(&head), HEAD_LEN);
}

Buffer MakeFrame(const MsgHead& head, const std::string& body) {
  Buffer frame = MakeBuffer();
  // The frame is sized before either copy, so both writes land in its own bytes. An empty body
  // leaves it exactly HEAD_LEN long.
  frame->resize(HEAD_LEN + body.size());
  WriteMsgHead(head, frame->data());
  if (!body.empty()) std::memcpy(frame->data() + HEAD_LEN, body.data(), body.size());
  return frame;
}

}  // namespace original

namespace dq {

MsgHead::MsgHead() : protoFmtType(0), msgType(0), compressAlgorithm(0), bodyLen(0) {}

}  // namespace dq

bool CheckMsgHead(const original::MsgHead& head) {
  if (head.szHeaderFlag[0] != 'Q' || head.szHeaderFlag[1] != 'V') return false;
  // msgType is signed, so a negative wire value is refused here, not taken as an unknown kind.
  if (head.msgType < 0 || head.msgType > 3) return false;
  if (head.protoFmtType != 0) return false;
  if (head.bodyLen < 0 || head.bodyLen > original::MAX_BODY_LEN) return false;
  return true;
}

bool CheckMsgHead(const dq::MsgHead& head) {
  // All fields are unsigned bit fields, so only upper bounds apply. A msgType of 4 to 15 is
  // refused, as is a bodyLen above 0xA00000.
  return head.protoFmtType == dq::PROTO_FMT && head.msgType <= dq::EN_MSGTYPE_PUSH &&
         head.bodyLen <= dq::MAX_BODY_LEN;
}

const char* EnumToStr(original::EN_MSGTYPE msgType) {
  switch (msgType) {
    case original::EN_MSGTYPE_HEARTBEAT: return "heartbeat";
    case original::EN_MSGTYPE_REQ: return "request";
    case original::EN_MSGTYPE_RESP: return "response";
    case original::EN_MSGTYPE_PUSH: return "push";
  }
  // Reached only for a value outside the enum, such as one cast from raw head bytes.
  return "???";
}

const char* EnumToStr(RazozStatus status) {
  switch (status) {
    case RazozStatus::Closed: return "Closed";
    case RazozStatus::WaitForInit: return "WaitForInit";
    case RazozStatus::Inited: return "Inited";
    case RazozStatus::WaitForClose: return "WaitForClose";
  }
  return "???";
}

const char* EnumToStr(RetryStatus status) {
  switch (status) {
    case RetryStatus::Normal: return "Normal";
    case RetryStatus::WaitForRetry: return "WaitForRetry";
    case RetryStatus::Retrying: return "Retrying";
  }
  return "???";
}

const char* EnumToStr(dq::EN_MSGTYPE msgType) {
  switch (msgType) {
    case dq::EN_MSGTYPE_HEARTBEAT: return "heartbeat";
    case dq::EN_MSGTYPE_REQ: return "request";
    case dq::EN_MSGTYPE_RESP: return "response";
    case dq::EN_MSGTYPE_PUSH: return "push";
  }
  return "???";
}

}  // namespace DEVezoROR

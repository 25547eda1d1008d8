#pragma once

// The vocabulary shared by the upstream connections and the reconnect logic:
// connection and reconnect states, and the 151-byte frame head of the
// trade/quote protocol, which is also the frame format of the local TCP push
// port (msgType 3, signature all zero, plain PBNotify body); and the push
// platform's 4-byte head.
//
// Everything here is a plain value or a pure function: any thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/net_common.h"

namespace DEVezoROR {

// State of an upstream connection; each connection keeps it in an atomic.
enum class RazozStatus : int32_t {
  Closed = 0,        // no connection; the only state in which Run starts one
  WaitForInit = 1,   // connecting, or connected and waiting for the init answer
  Inited = 2,        // init answer received, connection key held
  WaitForClose = 3,  // closing on the owner's request until the socket is Closed
};

// Reconnect state of one link; the orchestrator's alone.
enum class RetryStatus : int32_t {
  Normal = 0,
  WaitForRetry = 1,
  Retrying = 2,
};

namespace original {

// Message kind of a frame; the head carries it as a signed 16-bit number.
enum EN_MSGTYPE : int16_t {
  EN_MSGTYPE_HEARTBEAT = 0,
  EN_MSGTYPE_REQ = 1,
  EN_MSGTYPE_RESP = 2,
  EN_MSGTYPE_PUSH = 3,
};

constexpr size_t HEAD_LEN = 151;  // bytes of the head
constexpr size_t SHA1_LEN = 128;  // bytes of the signature field
// The largest body a head may announce (0xA00000 bytes).
constexpr int32_t MAX_BODY_LEN = 10 * 1024 * 1024;

// The frame head: packed, no padding, multi-byte integers little-endian.
// The gateway runs on little-endian hosts only (checked below), so the
// fields hold their wire values directly.
//
// A head is only ever moved in and out of a byte buffer by copying
// (ReadMsgHead / WriteMsgHead): never point a MsgHead* or a field pointer
// into a receive buffer. Fields are read and written by name on a MsgHead
// object, which the compiler accesses correctly whatever its alignment.
// Never bind a reference or pointer to a multi-byte field: formatting,
// logging and test macros take their arguments by reference, so copy the
// field first (`const int32_t n = head.bodyLen;`, or `+head.bodyLen`).
#pragma pack(push, 1)
struct MsgHead {
  char szHeaderFlag[2];           // "QV"
  int16_t msgType;                // EN_MSGTYPE
  char protoFmtType;              // 0 = protobuf
  char protoVer;                  // 0
  int32_t serialNo;               // 0: RSA-protected or no body; else AES
  int32_t bodyLen;                // body bytes as they travel
  char bodySHA1[SHA1_LEN];        // RSA/SHA-1 signature of the plain body
  char compressAlgorithm;         // 0 = none
  int64_t reserved;

  // "QV", every other byte zero: the head a reply callback receives with an
  // error.
  MsgHead();
};
#pragma pack(pop)

static_assert(sizeof(MsgHead) == HEAD_LEN, "the frame head is 151 bytes");
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the frame head is read and written in host order, which must be little-endian"
#endif

// Copies the first HEAD_LEN bytes at `bytes` into a head.
MsgHead ReadMsgHead(const char* bytes);
// Copies the head into the HEAD_LEN bytes at `out`.
void WriteMsgHead(const MsgHead& head, char* out);
// One frame: the head as given, followed by `body`. The caller sets bodyLen.
Buffer MakeFrame(const MsgHead& head, const std::string& body);

}  // namespace original

// The push platform's frame head: one big-endian 32-bit word in front of
// every body, no magic, no serial number, no signature. The format field is
// its only recognition mark.
namespace dq {

// Message kind of a frame; same names and values as original::EN_MSGTYPE,
// four bytes wide.
enum EN_MSGTYPE : int32_t {
  EN_MSGTYPE_HEARTBEAT = 0,  // empty from the gateway; a qv::dq::HeartBeat from the platform
  EN_MSGTYPE_REQ = 1,        // qv::dq::PBRequest, gateway to platform only
  EN_MSGTYPE_RESP = 2,       // qv::dq::PBResponse
  EN_MSGTYPE_PUSH = 3,       // qv::dq::PBNotify
};

constexpr size_t HEAD_LEN = 4;
// The format value of every valid head.
constexpr uint32_t PROTO_FMT = 1;
// compressAlgorithm: 1 means the body is plain, 0 that it is snappy (raw).
constexpr uint32_t COMPRESS_NONE = 1;
constexpr uint32_t COMPRESS_SNAPPY = 0;
// The largest body a received head may announce (0xA00000 bytes).
constexpr uint32_t MAX_BODY_LEN = 10 * 1024 * 1024;
// The largest length the 25-bit field can state: a longer body cannot be
// framed at all and is refused, never sent under a cut-down length.
constexpr uint32_t MAX_WIRE_BODY_LEN = (1u << 25) - 1;

// The head as a value. The bit fields only hold the four values; how the
// compiler lays them out is never what travels: the wire word is built and
// read with shifts (MsgHeadToBytes, BytesToMsgHead, ReadMsgHead,
// WriteMsgHead in QVRazozProxyDqClient.h).
struct MsgHead {
  uint32_t protoFmtType : 2;       // 1 in every valid head
  uint32_t msgType : 4;            // EN_MSGTYPE
  uint32_t compressAlgorithm : 1;  // 1 plain, 0 snappy
  uint32_t bodyLen : 25;           // body bytes as they travel

  // All four fields 0 (not a valid head): the head a reply callback
  // receives with an error.
  MsgHead();
};

}  // namespace dq

// The receive-side check of a head: magic "QV", msgType 0 to 3, protoFmtType
// 0, bodyLen 0 to MAX_BODY_LEN. Nothing else is examined.
bool CheckMsgHead(const original::MsgHead& head);
// The push platform's: protoFmtType 1, msgType at most 3, bodyLen at most
// dq::MAX_BODY_LEN; the compress bit may be either.
bool CheckMsgHead(const dq::MsgHead& head);

// Constant texts of the tables above; "???" for any other value.
const char* EnumToStr(original::EN_MSGTYPE msgType);
const char* EnumToStr(RazozStatus status);
const char* EnumToStr(RetryStatus status);
const char* EnumToStr(dq::EN_MSGTYPE msgType);

}  // namespace DEVezoROR

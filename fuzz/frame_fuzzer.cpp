// Both frame heads and the snappy decoding of push bodies.
//
// The whole input is, at once: the bytes of a trade/quote head (its first
// 151 bytes) followed by a body, the four bytes of a push-platform head, and
// a snappy body as received.
//
// Checks, besides the sanitizers:
//   - a head read from bytes and written again gives the same bytes (both
//     heads), and the frame built from a head and a body holds exactly them;
//   - the receive-side checks accept exactly the heads their rules name;
//   - a push head built for a body states that body's length and kind;
//   - the push frame re-made from a received head states the plain body's
//     length, no signature and no compression, and keeps the other fields;
//   - snappy decoding never fails on what snappy made, and anything it does
//     decode stays within the bound;
//   - a response code's leading digits are read as a saturating number.

#include <snappy.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "QVProtocolDefine.h"
#include "QVRazozProxyClient.h"
#include "QVRazozProxyDqClient.h"
#include "QVTools.h"
#include "fuzz_check.h"

namespace {

namespace dr = DEVezoROR;

int16_t LittleI16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
int32_t LittleI32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                              (uint32_t{p[3]} << 24));
}

void OriginalHead(const uint8_t* data, size_t size) {
  if (size < dr::original::HEAD_LEN) return;
  const char* bytes = reinterpret_cast<const char*>(data);
  const dr::original::MsgHead head = dr::original::ReadMsgHead(bytes);

  char out[dr::original::HEAD_LEN];
  dr::original::WriteMsgHead(head, out);
  FUZZ_CHECK(std::memcmp(out, bytes, sizeof(out)) == 0, "head bytes -> head -> bytes is exact");

  // Field offsets of the packed little-endian head: flag 0-1, msgType 2-3,
  // protoFmtType 4, protoVer 5, serialNo 6-9, bodyLen 10-13.
  const int16_t msgType = LittleI16(data + 2);
  const int32_t bodyLen = LittleI32(data + 10);
  const bool valid = data[0] == 'Q' && data[1] == 'V' && msgType >= 0 && msgType <= 3 && data[4] == 0 &&
                     bodyLen >= 0 && bodyLen <= dr::original::MAX_BODY_LEN;
  FUZZ_CHECK(dr::CheckMsgHead(head) == valid, "trade/quote head check follows its rule");
  const int16_t readType = head.msgType;
  const int32_t readLen = head.bodyLen;
  FUZZ_CHECK(readType == msgType && readLen == bodyLen, "fields read little-endian");

  const std::string body(bytes + dr::original::HEAD_LEN, size - dr::original::HEAD_LEN);
  const Buffer frame = dr::original::MakeFrame(head, body);
  FUZZ_CHECK(frame && frame->size() == size, "frame is head plus body");
  FUZZ_CHECK(std::memcmp(frame->data(), bytes, size) == 0, "frame holds the head and body given");

  const Buffer push = dr::QVRazozProxyClient::MakePushFrame(head, body);
  FUZZ_CHECK(push && push->size() == size, "push frame is head plus body");
  const dr::original::MsgHead pushed = dr::original::ReadMsgHead(push->data());
  const int32_t pushedLen = pushed.bodyLen;
  FUZZ_CHECK(pushedLen == static_cast<int32_t>(body.size()), "push frame states the plain length");
  FUZZ_CHECK(pushed.compressAlgorithm == 0, "push frame is uncompressed");
  const char zeros[dr::original::SHA1_LEN] = {};
  FUZZ_CHECK(std::memcmp(pushed.bodySHA1, zeros, sizeof(zeros)) == 0, "push frame carries no signature");
  // Bytes 0-9 (flag, kind, format, version, serial) and the reserved tail stay.
  FUZZ_CHECK(std::memcmp(push->data(), bytes, 10) == 0, "push frame keeps the head's leading fields");
  FUZZ_CHECK(std::memcmp(push->data() + 143, bytes + 143, 8) == 0, "push frame keeps the reserved field");
  FUZZ_CHECK(std::memcmp(push->data() + dr::original::HEAD_LEN, body.data(), body.size()) == 0,
             "push frame holds the body");
}

void ResponseCode(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > INT64_MAX) break;
  }
  const int64_t expected = value > INT64_MAX ? INT64_MAX : static_cast<int64_t>(value);
  FUZZ_CHECK(dr::QVRazozProxyClient::ParseResponseCode(text) == expected, "response code digits");
}

void PushHead(const uint8_t* data, size_t size) {
  if (size < dr::dq::HEAD_LEN) return;
  const char* bytes = reinterpret_cast<const char*>(data);
  const dr::dq::MsgHead head = dr::dq::ReadMsgHead(bytes);

  char out[dr::dq::HEAD_LEN];
  dr::dq::WriteMsgHead(head, out);
  FUZZ_CHECK(std::memcmp(out, bytes, sizeof(out)) == 0, "push head bytes -> head -> bytes is exact");

  uint32_t inMemory = 0;
  std::memcpy(&inMemory, bytes, sizeof(inMemory));
  const dr::dq::MsgHead viaWord = dr::BytesToMsgHead(inMemory);
  FUZZ_CHECK(viaWord.protoFmtType == head.protoFmtType && viaWord.msgType == head.msgType &&
                 viaWord.compressAlgorithm == head.compressAlgorithm && viaWord.bodyLen == head.bodyLen,
             "both readers of a push head agree");
  FUZZ_CHECK(dr::MsgHeadToBytes(viaWord) == inMemory, "word -> head -> word is exact");

  const bool valid = head.protoFmtType == dr::dq::PROTO_FMT && head.msgType <= 3 &&
                     head.bodyLen <= dr::dq::MAX_BODY_LEN;
  FUZZ_CHECK(dr::CheckMsgHead(head) == valid, "push head check follows its rule");

  // A frame for the rest of the input, under the kind and compression the
  // head's first byte names.
  const auto kind = static_cast<dr::dq::EN_MSGTYPE>(data[0] & 0x0F);
  const bool snappyBody = (data[0] & 0x10) != 0;
  const std::string body(bytes + dr::dq::HEAD_LEN, size - dr::dq::HEAD_LEN);
  Buffer frame;
  FUZZ_CHECK(dr::dq::MakeFrame(kind, snappyBody, body, frame), "a short body can always be framed");
  FUZZ_CHECK(frame && frame->size() == dr::dq::HEAD_LEN + body.size(), "push frame is head plus body");
  FUZZ_CHECK(std::memcmp(frame->data() + dr::dq::HEAD_LEN, body.data(), body.size()) == 0,
             "push frame holds the body");
  const dr::dq::MsgHead made = dr::dq::ReadMsgHead(frame->data());
  FUZZ_CHECK(made.bodyLen == body.size(), "push head states the body length");
  FUZZ_CHECK(made.msgType == static_cast<uint32_t>(kind), "push head states the kind");
  FUZZ_CHECK(made.protoFmtType == dr::dq::PROTO_FMT, "push head states the format");
  FUZZ_CHECK(made.compressAlgorithm == (snappyBody ? dr::dq::COMPRESS_SNAPPY : dr::dq::COMPRESS_NONE),
             "push head states the compression");
  FUZZ_CHECK(dr::CheckMsgHead(made) == (static_cast<uint32_t>(kind) <= 3), "a made head passes its check");
}

void Snappy(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string err = "stale";
  const std::string out = dr::QVTools::SnappyUncompress(input, err);
  if (err.empty()) {
    FUZZ_CHECK(snappy::IsValidCompressedBuffer(input.data(), input.size()), "only valid data decodes");
    FUZZ_CHECK(out.size() <= dr::QVTools::kMaxSnappyUncompressedBytes, "decoded size within the bound");
    size_t announced = 0;
    FUZZ_CHECK(snappy::GetUncompressedLength(input.data(), input.size(), &announced) && announced == out.size(),
               "decoded size is the announced size");
  } else {
    FUZZ_CHECK(out.empty(), "a failed decode gives nothing");
  }

  std::string packed;
  snappy::Compress(input.data(), input.size(), &packed);
  std::string err2 = "stale";
  const std::string unpacked = dr::QVTools::SnappyUncompress(packed, err2);
  FUZZ_CHECK(err2.empty(), "what snappy made decodes");
  FUZZ_CHECK(unpacked == input, "snappy round trip");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietStdStreams();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OriginalHead(data, size);
  PushHead(data, size);
  Snappy(data, size);
  ResponseCode(data, size);
  return 0;
}

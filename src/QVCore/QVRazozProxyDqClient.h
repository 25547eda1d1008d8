#pragma once

// The push platform's frame head on the wire, and the connection to the push
// platform.
//
// Head conversions are pure functions: any thread. The wire word is put
// together and taken apart with shifts on its four bytes, whatever the host's
// byte order and however the compiler lays out dq::MsgHead's bit fields.

#include <cstddef>
#include <cstdint>
#include <string>

#include "QVProtocolDefine.h"
#include "net/net_common.h"

namespace DEVezoROR {

// The head's 32-bit word in big-endian order: stored in memory unchanged it
// gives the four wire bytes in order.
uint32_t MsgHeadToBytes(const dq::MsgHead& head);
// `val` is the four wire bytes read from a buffer as one value in memory
// order.
dq::MsgHead BytesToMsgHead(uint32_t val);

namespace dq {

// The four wire bytes of `head` at `out`.
void WriteMsgHead(const MsgHead& head, char* out);
// The head whose four wire bytes are at `bytes`.
MsgHead ReadMsgHead(const char* bytes);

// A head with format 1, `msgType`, the compress bit (0 when `snappy`, else 1)
// and `bodyLen`. False, and `head` untouched, when the kind does not fit its
// four bits or the length does not fit its 25 bits (more than
// MAX_WIRE_BODY_LEN): such a frame cannot be stated and is never sent.
bool MakeMsgHead(EN_MSGTYPE msgType, bool snappy, size_t bodyLen, MsgHead& head);
// One frame, head and body, in a buffer of HEAD_LEN + body size bytes; false
// (and `frame` untouched) where MakeMsgHead refuses.
bool MakeFrame(EN_MSGTYPE msgType, bool snappy, const std::string& body, Buffer& frame);

}  // namespace dq

}  // namespace DEVezoROR

#pragma once

// The vocabulary every socket part of the network layer speaks.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

// Outcome of an operation: code 0 is success, -1 a generic failure, the
// network layer's own codes are listed below. Never null once handed on, and
// never changed after that, so it may cross threads freely.
using Error = std::shared_ptr<std::pair<int, std::string>>;

// One chunk of bytes read from or to be written to a socket. A Buffer handed
// to a write is not changed by anybody until every write holding it is done.
using Buffer = std::shared_ptr<std::vector<char>>;

// Names one accepted connection of a TCP server; never reused in a process.
using ConnId = std::string;

using Mutex = std::shared_mutex;
using WLock = std::unique_lock<std::shared_mutex>;
using RLock = std::shared_lock<std::shared_mutex>;

// Codes of the network layer. The same number means a different step on the
// client and on the server side, hence the two names for some of them.
namespace NetCode {
constexpr int kSuccess = 0;
constexpr int kFailure = -1;
constexpr int kConnectStart = -100;   // client: the connect call failed to start
constexpr int kListenSetup = -100;    // server: address, bind or listen failed
constexpr int kConnectFailed = -101;  // client: the connect attempt completed with an error
constexpr int kAcceptFailed = -101;   // server: the listener reported an accept error
constexpr int kResolveFailed = -102;  // client: name resolution failed
constexpr int kAcceptTakeOver = -102; // server: taking over an accepted connection failed
constexpr int kReadFailed = -200;
constexpr int kEndOfStream = 1;       // the peer closed its side
constexpr int kWriteStart = -300;
constexpr int kWriteFailed = -301;
constexpr int kConnNotFound = -302;
}  // namespace NetCode

Error MakeSuccess();
Error MakeError(int state, const std::string& msg);
Error MakeError(bool state, const std::string& msg);
// Code `state`, message "<uv error name>:<uv error text>" of `uv_status`.
Error MakeStatusError(int state, int uv_status);

// -1 gives the message alone, 0 the empty text, any other code "<code>:<message>".
std::string ToString(const Error& err);

Buffer MakeBuffer();
Buffer MakeBuffer(const char* buf, int len);
Buffer MakeBuffer(const std::string& s);

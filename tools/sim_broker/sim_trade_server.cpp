/*
 * Simulates the trade platform's side of the gateway protocol: it accepts connections, cuts frames
 * out of each session's buffer, decrypts and checks the requests, and answers them. A request with
 * serial 0 travels RSA-encrypted as hex. When it is an InitConnect request, it gives the session a
 * random AES key, and requests with other serials, answers and pushes then use that key. Every
 * frame the server builds goes through EncodeFrame, which signs non-empty bodies and applies
 * pending faults. Per-connection state lives in `sessions` and counters and recorded requests
 * under `mutex`; the code takes these locks one at a time. Requests may be answered on a pool set
 * by SetAnswerThreads.
 */
#include "sim_trade_server.h"

#include <signal.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

#include <glog/logging.h>

#include "common/init/InitConnectReq.pb.h"
#include "common/init/InitConnectResp.pb.h"
#include "tools/common.h"
#include "tools/impl/stl_threadpool_impl.h"

namespace qvsim {

namespace {

using DEVezoROR::original::MsgHead;
namespace original = DEVezoROR::original;

// A peer that sends more than this without a whole frame is cut off.
constexpr size_t kMaxRecvBytes = 3 * (original::HEAD_LEN + original::MAX_BODY_LEN);

// Takes the low byte of one random_device draw per output byte; n of 0 gives an empty string.
std::string RandomBytes(size_t n) {
  std::random_device rd;
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rd() & 0xFF);
  return out;
}

// AES in ECB mode under `key`; `ok` reports success and the error text is discarded.
std::string Aes(bool encrypt, const std::string& key, const std::string& data, bool* ok) {
  AES_ECB_Impl aes;
  aes.SetKey(key);
  std::string err;
  return encrypt ? aes.Encrypt(data, ok, &err) : aes.Decrypt(data, ok, &err);
}

}  // namespace

SimTradeServer::SimTradeServer(const SimKeys& keys, const std::string& tips) : tips(tips) {
  // Writes to a gateway that has just gone must not end the process.
  struct sigaction current {};
  // SIGPIPE is ignored only while it still has the default action, so a handler the process
  // installed is left alone.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  std::string err;
  // A key that fails to load throws, so no server exists with half-loaded keys.
  if (!rsa.SetPrivateKey(keys.platformPrivateKey, &err)) throw std::runtime_error("platform private key: " + err);
  if (!rsa.SetPublicKey(keys.developerPublicKey, &err)) throw std::runtime_error("developer public key: " + err);
}

SimTradeServer::~SimTradeServer() { Stop(); }

int SimTradeServer::Start(const std::string& h, int p) {
  host = h;
  server = std::make_unique<SimTcpServer>(h, p, 128, tips);
  server->SetHandleConnStates(
      [this](std::string connId, ConnectionState s, Error) { OnConnState(connId, s); });
  // Both handlers are set before ListenOn.
  server->SetHandleConnRead([this](std::string connId, Buffer buf) { OnConnRead(connId, std::move(buf)); });
  port = ListenOn(*server, h, p);
  LOG(INFO) << tips << " listening on " << h << ":" << port;
  return port;
}

void SimTradeServer::SetAnswerThreads(int n) {
  std::unique_lock<std::shared_mutex> lock(answerPoolMutex);
  // A count of 0 or less removes the pool, and requests are then answered on the loop thread. The
  // exclusive lock keeps the pool from being swapped while OnConnRead is queueing a task under its
  // shared lock.
  answerPool = n > 0 ? std::make_unique<ThreadPoolImpl>(n) : nullptr;
}

void SimTradeServer::Stop() {
  std::unique_ptr<IThreadPool> pool;
  {
    std::unique_lock<std::shared_mutex> lock(answerPoolMutex);
    // Once the pool is moved out, OnConnRead sees no pool and answers inline.
    pool = std::move(answerPool);
  }
  // Answers under way are written while the server still stands.
  pool.reset();
  if (!server) return;
  // Destroying the server closes the listener and every connection and stops
  // its loop: no handler runs afterwards. Not with reset(): that clears the
  // pointer while the loop thread may still write through it.
  delete server.get();
  server.release();
  // Only the sessions are forgotten; Accepted keeps its count.
  sessions.Clear();
}

std::string SimTradeServer::Addr() const { return host + ":" + std::to_string(port); }

void SimTradeServer::SetResponseCode(const std::string& code) { responseCode.Set(code); }

void SimTradeServer::SetRequestHandler(RequestHandler h) { handler.Set(std::move(h)); }

void SimTradeServer::InjectFault(Fault fault, int count) { faults.Inject(fault, count); }

bool SimTradeServer::TakeFault(Fault fault) { return faults.Take(fault); }

void SimTradeServer::DropConnections() {
  // Closing happens outside the table's lock. The sessions themselves are removed later, by
  // OnConnState when each close is reported.
  const std::vector<ConnId> ids = sessions.Ids();
  if (!server) return;
  for (const ConnId& id : ids) server->CloseConn(id);
}

SimTradeServer::Stats SimTradeServer::GetStats() {
  Stats s;
  {
    std::lock_guard<std::mutex> lock(mutex);
    s = stats;
  }
  // Filled in after `mutex` is released, from the session table's own lock.
  s.connections = sessions.Accepted();
  s.open = sessions.OpenCount();
  return s;
}

std::vector<PBRequest> SimTradeServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex);
  return requests;
}

std::string SimTradeServer::LastKey() {
  std::lock_guard<std::mutex> lock(mutex);
  return lastKey;
}

bool SimTradeServer::Write(const ConnId& connId, const std::string& bytes) {
  // An empty string is never sent and counts as not delivered. EncodeFrame returns one when
  // signing or encryption fails, and PushBatch with no notifies builds one.
  if (bytes.empty() || !server) return false;
  return server->Write(connId, MakeBuffer(bytes));
}

std::vector<std::pair<ConnId, std::string>> SimTradeServer::InitedSessions() {
  std::vector<std::pair<ConnId, std::string>> out;
  sessions.ForEach([&out](const ConnId& id, const Session& s) {
    // Only sessions holding a non-empty key count. With initKeyBytes of 0, no session ever
    // qualifies.
    if (!s.key.empty()) out.emplace_back(id, s.key);
  });
  return out;
}

void SimTradeServer::OnConnState(const ConnId& connId, ConnectionState state) {
  if (state == ConnectionState::Connected) {
    sessions.Open(connId);
  } else if (state == ConnectionState::Closed || state == ConnectionState::ConnFailed) {
    sessions.Close(connId);
  }
}

void SimTradeServer::OnConnRead(const ConnId& connId, Buffer buf) {
  struct Frame {
    MsgHead head;
    std::string body;
  };
  std::vector<Frame> frames;
  bool bad = false;
  // Frames are only cut out here, under the session lock; they are handled after it is released,
  // because OnFrame looks the session up again.
  const bool known = sessions.With(connId, [&](Session& session) {
    std::vector<char>& recv = session.recv;
    // Data that would push the buffer past kMaxRecvBytes is not appended, and the connection is
    // marked bad.
    if (recv.size() + buf->size() > kMaxRecvBytes) {
      bad = true;
    } else {
      recv.insert(recv.end(), buf->begin(), buf->end());
    }
    size_t offset = 0;
    while (!bad && recv.size() - offset >= original::HEAD_LEN) {
      const MsgHead head = original::ReadMsgHead(recv.data() + offset);
      if (!DEVezoROR::CheckMsgHead(head)) {
        bad = true;
        break;
      }
      const size_t len = original::HEAD_LEN + static_cast<size_t>(head.bodyLen);
      // An incomplete frame stays buffered for the next read. For example, one and a half frames
      // yield one frame and leave the half.
      if (recv.size() - offset < len) break;
      frames.push_back({head, std::string(recv.data() + offset + original::HEAD_LEN, head.bodyLen)});
      offset += len;
    }
    recv.erase(recv.begin(), recv.begin() + static_cast<std::ptrdiff_t>(offset));
    // Frames before a bad head are still handled below; anything after it is thrown away.
    if (bad) recv.clear();
  });
  if (!known) return;
  if (bad) {
    std::lock_guard<std::mutex> lock(mutex);
    ++stats.badFrames;
  }
  for (Frame& f : frames) {
    // Only requests with a non-zero serial go to the pool. Opening requests, heartbeats and other
    // frames stay on the loop thread, so a session key is set before later frames of the same read
    // are decrypted. The order of pooled answers is up to the pool.
    if (f.head.msgType == original::EN_MSGTYPE_REQ && f.head.serialNo != 0) {
      // The shared lock keeps the pool alive while the task is queued.
      std::shared_lock<std::shared_mutex> lock(answerPoolMutex);
      if (answerPool) {
        answerPool->MoveToThread(
            [this, connId, head = f.head, body = std::move(f.body)] { OnFrame(connId, head, body); });
        continue;
      }
    }
    OnFrame(connId, f.head, f.body);
  }
  if (bad) {
    LOG(WARNING) << tips << " " << connId << ": bad frame head, closing";
    server->CloseConn(connId);
  }
}

void SimTradeServer::OnFrame(const ConnId& connId, const MsgHead& head, const std::string& body) {
  // A heartbeat with a body is not caught here; it fails the request check below and is counted in
  // badSignatures.
  if (head.msgType == original::EN_MSGTYPE_HEARTBEAT && body.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++stats.heartbeats;
    }
    if (!silent && answerHeartbeats) Write(connId, EncodeFrame(original::EN_MSGTYPE_HEARTBEAT, 0, "", ""));
    return;
  }
  std::string key;
  if (!sessions.With(connId, [&key](const Session& s) { key = s.key; })) return;
  bool ok = false;
  std::string err;
  std::string plain;
  // Serial 0 selects RSA hex. Any other serial needs the session's key; without one, `ok` stays
  // false and the frame is dropped.
  if (head.serialNo == 0) {
    plain = rsa.DecryptHex(body, &ok, &err);
  } else if (!key.empty()) {
    plain = Aes(false, key, body, &ok);
  }
  bool verified = false;
  if (ok && !plain.empty()) {
    // The signature is the SHA1_LEN bytes carried in the head, checked against the decrypted
    // plaintext.
    std::vector<char> sign(head.bodySHA1, head.bodySHA1 + original::SHA1_LEN);
    verified = rsa.Verify(plain, sign, &ok, &err) && ok;
  }
  PBRequest req;
  // Decryption, signature, type and parse failures, and empty plaintexts, all land in the same
  // counter.
  if (!verified || head.msgType != original::EN_MSGTYPE_REQ || !req.ParseFromString(plain)) {
    std::lock_guard<std::mutex> lock(mutex);
    ++stats.badSignatures;
    LOG(WARNING) << tips << " " << connId << ": frame dropped (decryption, signature or parse), serialNo="
                 << head.serialNo << " bodyLen=" << body.size();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stats.serials.push_back(+head.serialNo);
    stats.lastToken = req.token();
  }
  // An InitConnect request with a non-zero serial, or any other request with serial 0, is handled
  // by Answer like an ordinary request.
  if (req.requestmsgtype() == InitConnectRequestMsgType && head.serialNo == 0) {
    AnswerInit(connId, req);
  } else {
    Answer(connId, head.serialNo, req);
  }
}

void SimTradeServer::AnswerInit(const ConnId& connId, const PBRequest& req) {
  InitConnectReq init;
  // A payload that does not unpack leaves `init` default, so lastDeviceNo is recorded as empty.
  req.payload().UnpackTo(&init);
  const std::string key = RandomBytes(static_cast<size_t>(std::max(initKeyBytes.load(), 0)));
  // The session has its key before the count shows the init, so that a test
  // that waited for the count finds the session ready for pushes.
  sessions.With(connId, [&key](Session& s) { s.key = key; });
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++stats.inits;
    stats.lastDeviceNo = init.deviceno();
    lastKey = key;
  }
  // The key is kept even when no answer goes out, so the session still receives pushes.
  if (silent || !answerInit) return;
  InitConnectResp resp;
  Base64_Impl base64;
  resp.set_encryptedkey(base64.Encode(key));
  resp.set_heartbeatintervalsec(heartbeatIntervalSec);
  PBResponse res;
  res.set_responsemsgtype(InitConnectResponseMsgType);
  res.set_requestid(req.requestid());
  res.set_responsetime(Common::NowSinceEpoch_MS());
  // The answer to an opening request always carries "0000"; responseCode, the handler and
  // UnmatchedId do not touch it.
  res.set_responsecode("0000");
  res.set_responsemsg("ok");
  res.mutable_payload()->PackFrom(resp);
  // Serial 0 makes EncodeFrame encrypt with RSA rather than the new AES key.
  Write(connId, EncodeFrame(original::EN_MSGTYPE_RESP, 0, res.SerializeAsString(), ""));
}

void SimTradeServer::Answer(const ConnId& connId, int32_t serialNo, const PBRequest& req) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++stats.requests;
    // Every request is recorded, whether or not it is answered.
    requests.push_back(req);
  }
  const RequestHandler h = handler.Get();
  const std::string code = responseCode.Get();
  std::string key;
  sessions.With(connId, [&key](const Session& s) { key = s.key; });
  PBResponse res;
  // By default the answer echoes the request: the same numeric message type, id and payload.
  res.set_responsemsgtype(static_cast<ResponseMsgType>(static_cast<int>(req.requestmsgtype())));
  res.set_requestid(req.requestid());
  res.set_responsetime(Common::NowSinceEpoch_MS());
  res.set_responsecode(code);
  res.set_responsemsg(code == "0000" ? "ok" : "simulated code " + code);
  if (req.has_payload()) *res.mutable_payload() = req.payload();
  // The handler may edit `res`, or return false to suppress the answer. It runs even when the
  // server is silent.
  if (h && !h(req, &res)) return;
  // A session without a key, or one already closed, gets no answer.
  if (silent || key.empty()) return;
  if (TakeFault(Fault::UnmatchedId)) res.set_requestid("unmatched-" + req.requestid());
  // Serial 0 would select RSA encryption, so such a request is answered under serial 1 with the
  // AES key.
  Write(connId, EncodeFrame(original::EN_MSGTYPE_RESP, serialNo == 0 ? 1 : serialNo, res.SerializeAsString(), key));
}

std::string SimTradeServer::EncodeFrame(int16_t msgType, int32_t serialNo, const std::string& plain,
                                        const std::string& key) {
  MsgHead head;
  head.msgType = msgType;
  head.serialNo = serialNo;
  std::string body;
  if (!plain.empty()) {
    bool ok = false;
    std::string err;
    // An empty `plain`, as in a heartbeat, is neither signed nor encrypted and leaves an empty
    // body.
    std::vector<char> sign = rsa.Sign(plain, &ok, &err);
    if (!ok) {
      LOG(ERROR) << tips << " signing failed: " << err;
      return {};
    }
    // Flips one byte in the middle; for a 128-byte signature, that is byte 64.
    if (TakeFault(Fault::BadSignature)) sign[sign.size() / 2] ^= 0x5A;
    std::memcpy(head.bodySHA1, sign.data(), std::min(sign.size(), original::SHA1_LEN));
    if (serialNo == 0) {
      body = rsa.EncryptHex(plain, &ok, &err);
    } else {
      // WrongKey is taken only for AES frames, and uses a random key of the same length.
      const std::string k = TakeFault(Fault::WrongKey) ? RandomBytes(key.size()) : key;
      body = Aes(true, k, plain, &ok);
    }
    if (!ok) {
      LOG(ERROR) << tips << " encryption failed: " << err;
      return {};
    }
  }
  // BadHead also hits heartbeats, which take neither of the faults above.
  if (TakeFault(Fault::BadHead)) {
    head.szHeaderFlag[0] = 'X';
    head.szHeaderFlag[1] = 'Q';
  }
  head.bodyLen = static_cast<int32_t>(body.size());
  std::string frame(original::HEAD_LEN, '\0');
  original::WriteMsgHead(head, &frame[0]);
  return frame + body;
}

int SimTradeServer::Push(const PBNotify& notify, size_t pieceSize) {
  if (silent) return 0;
  const std::string plain = notify.SerializeAsString();
  int count = 0;
  for (const auto& entry : InitedSessions()) {
    int32_t serial = 0;
    // The serial is advanced under the session lock, even if the write then fails. A session gone
    // since InitedSessions is skipped.
    if (!sessions.With(entry.first, [&serial](Session& s) { serial = ++s.pushSerial; })) continue;
    // Encoded once per session, because key and serial differ and each frame takes its own faults.
    const std::string frame = EncodeFrame(original::EN_MSGTYPE_PUSH, serial, plain, entry.second);
    if (pieceSize == 0) {
      if (Write(entry.first, frame)) ++count;
      continue;
    }
    bool all = true;
    // Write is called before `&& all`, so every piece is attempted after a failure. For example, a
    // 100-byte frame with pieceSize 40 goes as 40, 40 and 20 bytes, and counts only if all three
    // succeed.
    for (size_t at = 0; at < frame.size(); at += pieceSize) all = Write(entry.first, frame.substr(at, pieceSize)) && all;
    if (all) ++count;
  }
  return count;
}

int SimTradeServer::PushBatch(const std::vector<PBNotify>& notifies) {
  if (silent) return 0;
  int count = 0;
  for (const auto& entry : InitedSessions()) {
    std::string bytes;
    for (const PBNotify& n : notifies) {
      int32_t serial = 0;
      // A session that disappears mid-batch stops the loop; the frames built so far are still
      // written.
      if (!sessions.With(entry.first, [&serial](Session& s) { serial = ++s.pushSerial; })) break;
      bytes += EncodeFrame(original::EN_MSGTYPE_PUSH, serial, n.SerializeAsString(), entry.second);
    }
    if (Write(entry.first, bytes)) ++count;
  }
  return count;
}

// Unlike Push, this checks no silent switch and applies no faults; the bytes go unchanged to
// sessions that hold a key.
int SimTradeServer::SendRaw(const std::string& bytes) {
  int count = 0;
  for (const auto& entry : InitedSessions()) {
    if (Write(entry.first, bytes)) ++count;
  }
  return count;
}

}  // namespace qvsim

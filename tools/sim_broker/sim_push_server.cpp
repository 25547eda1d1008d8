/*
 * Simulates the push endpoint over TCP: it accepts connections through a SimTcpServer, reassembles
 * each connection's bytes into dq frames and answers heartbeats, socket-init requests and other
 * requests with protobuf responses. Per-connection state (receive buffer, open flag) lives in the
 * session table, counters and received requests sit under the mutex, and the configured answers,
 * handler and faults are read at the moment a frame is handled. Pushes go to sessions marked open,
 * which an answered init with code 0 sets. Injected faults are taken in Answer and EncodeFrame to
 * alter the next frames sent.
 */
#include "sim_push_server.h"

#include <signal.h>

#include <utility>

#include <glog/logging.h>
#include <snappy.h>

#include "QVRazozProxyDqClient.h"

namespace qvsim {

namespace {

namespace dq = DEVezoROR::dq;

// A peer that sends more than this without a whole frame is cut off.
constexpr size_t kMaxRecvBytes = 3 * (dq::HEAD_LEN + dq::MAX_BODY_LEN);
// Heads kept for observation; older ones are not needed by any check.
constexpr size_t kMaxHeadsKept = 4096;

// Snappy data that announces 100 bytes and holds a 3-byte literal only.
const char kCorruptSnappy[] = "\x64\x08" "abc";
// Snappy data whose length varint announces 1 GiB (0x40000000).
const char kSnappyBomb[] = "\x80\x80\x80\x80\x04\x08" "abc";

}  // namespace

SimPushServer::SimPushServer(const std::string& tips) : tips(tips) {
  // Writes to a gateway that has just gone must not end the process.
  struct sigaction current {};
  // Only the default action is replaced, so a SIGPIPE handler the host program already installed
  // stays in place.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

SimPushServer::~SimPushServer() { Stop(); }

int SimPushServer::Start(const std::string& h, int p) {
  host = h;
  server = std::make_unique<SimTcpServer>(h, p, 128, tips);
  // The handlers are set before ListenOn, so events of the first connection already reach
  // OnConnState and OnConnRead.
  server->SetHandleConnStates([this](std::string connId, ConnectionState s, Error) { OnConnState(connId, s); });
  server->SetHandleConnRead([this](std::string connId, Buffer buf) { OnConnRead(connId, std::move(buf)); });
  port = ListenOn(*server, h, p);
  LOG(INFO) << tips << " listening on " << h << ":" << port;
  return port;
}

void SimPushServer::Stop() {
  if (!server) return;
  // Destroying the server closes the listener and every connection and stops
  // its loop: no handler runs afterwards. Not with reset(): that clears the
  // pointer while the loop thread may still write through it.
  delete server.get();
  // release only drops the pointer already deleted so the unique_ptr does not free it again; with
  // server null, a second Stop and every Write return early.
  server.release();
  // Cleared after the server is gone, so no push or DropConnections reaches a stale id.
  sessions.Clear();
}

std::string SimPushServer::Addr() const { return host + ":" + std::to_string(port); }

void SimPushServer::SetInitResponse(int32_t code, const std::string& msg) { initResponse.Set({code, msg}); }

void SimPushServer::SetResponse(int32_t code, const std::string& msg) { response.Set({code, msg}); }

void SimPushServer::SetRequestHandler(RequestHandler h) { handler.Set(std::move(h)); }

void SimPushServer::InjectFault(Fault fault, int count) { faults.Inject(fault, count); }

bool SimPushServer::TakeFault(Fault fault) { return faults.Take(fault); }

void SimPushServer::DropConnections() {
  const std::vector<ConnId> ids = sessions.Ids();
  if (!server) return;
  for (const ConnId& id : ids) server->CloseConn(id);
}

SimPushServer::Stats SimPushServer::GetStats() {
  Stats s;
  {
    std::lock_guard<std::mutex> lock(mutex);
    s = stats;
  }
  // These two counts come from the session table rather than the copied stats, so they are read
  // outside the mutex.
  s.connections = sessions.Accepted();
  s.open = sessions.OpenCount();
  return s;
}

std::vector<qv::dq::PBRequest> SimPushServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex);
  return requests;
}

bool SimPushServer::Write(const ConnId& connId, const std::string& bytes) {
  if (bytes.empty() || !server) return false;
  return server->Write(connId, MakeBuffer(bytes));
}

std::vector<ConnId> SimPushServer::OpenSessions() {
  return sessions.Select([](const Session& s) { return s.open; });
}

void SimPushServer::OnConnState(const ConnId& connId, ConnectionState state) {
  if (state == ConnectionState::Connected) {
    sessions.Open(connId);
  } else if (state == ConnectionState::Closed || state == ConnectionState::ConnFailed) {
    sessions.Close(connId);
  }
}

void SimPushServer::OnConnRead(const ConnId& connId, Buffer buf) {
  struct Frame {
    dq::MsgHead head;
    std::string body;
  };
  std::vector<Frame> frames;
  std::vector<std::vector<char>> heads;
  bool bad = false;
  const bool known = sessions.With(connId, [&](Session& session) {
    std::vector<char>& recv = session.recv;
    // A chunk that would take the buffer past kMaxRecvBytes is not appended and marks the
    // connection bad; no frame is parsed from the buffer then, and it is cleared below.
    if (recv.size() + buf->size() > kMaxRecvBytes) {
      bad = true;
    } else {
      recv.insert(recv.end(), buf->begin(), buf->end());
    }
    size_t offset = 0;
    // Example: a head with a 10-byte body followed by fewer than HEAD_LEN bytes of the next frame
    // yields one frame of HEAD_LEN + 10 bytes, and the remaining bytes stay in the buffer for the
    // next read.
    while (!bad && recv.size() - offset >= dq::HEAD_LEN) {
      const dq::MsgHead head = dq::ReadMsgHead(recv.data() + offset);
      if (!DEVezoROR::CheckMsgHead(head)) {
        bad = true;
        break;
      }
      const size_t len = dq::HEAD_LEN + head.bodyLen;
      // A partial body waits for more bytes; its head is read again on the next call.
      if (recv.size() - offset < len) break;
      heads.emplace_back(recv.data() + offset, recv.data() + offset + dq::HEAD_LEN);
      frames.push_back({head, std::string(recv.data() + offset + dq::HEAD_LEN, head.bodyLen)});
      offset += len;
    }
    // The consumed prefix is erased once after the loop rather than per frame.
    recv.erase(recv.begin(), recv.begin() + static_cast<std::ptrdiff_t>(offset));
    if (bad) recv.clear();
  });
  // Bytes of a connection no longer in the session table are dropped.
  if (!known) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (std::vector<char>& h : heads) {
      // Heads beyond kMaxHeadsKept are not stored.
      if (stats.heads.size() >= kMaxHeadsKept) break;
      stats.heads.push_back(std::move(h));
    }
    if (bad) ++stats.badFrames;
  }
  // Frames are handled outside the session callback and the mutex, since OnFrame takes the mutex
  // and writes; frames ahead of a bad head are still handled before the connection closes.
  for (const Frame& f : frames) OnFrame(connId, f.head, f.body);
  if (bad) {
    LOG(WARNING) << tips << " " << connId << ": bad frame head, closing";
    server->CloseConn(connId);
  }
}

void SimPushServer::OnFrame(const ConnId& connId, const dq::MsgHead& head, const std::string& body) {
  if (head.msgType == dq::EN_MSGTYPE_HEARTBEAT) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++stats.heartbeats;
    }
    if (!silent && answerHeartbeats) Write(connId, EncodeFrame(dq::EN_MSGTYPE_HEARTBEAT, "", false));
    return;
  }
  qv::dq::PBRequest req;
  // The gateway never compresses what it sends.
  if (head.msgType != dq::EN_MSGTYPE_REQ || head.compressAlgorithm != dq::COMPRESS_NONE ||
      !req.ParseFromString(body)) {
    std::lock_guard<std::mutex> lock(mutex);
    ++stats.badFrames;
    LOG(WARNING) << tips << " " << connId << ": frame dropped (kind, compression or parse), bodyLen=" << body.size();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stats.lastSid = req.sid();
  }
  // Every request that is not a socket init is counted and answered by Answer.
  if (req.requestmsgtype() != qv::dq::SocketInitRequestMsgType) {
    Answer(connId, req);
    return;
  }
  SocketInitRequest init;
  req.payload().UnpackTo(&init);
  qv::dq::PBResponse res;
  const std::pair<int32_t, std::string> initAnswer = initResponse.Get();
  res.set_responsecode(initAnswer.first);
  res.set_responsemsg(initAnswer.second);
  // Open for pushes before the count shows the init, so that a test that
  // waited for the count finds the session ready.
  if (answerInit && !silent) sessions.With(connId, [&](Session& s) { s.open = initAnswer.first == 0; });
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++stats.inits;
    stats.lastInit = init;
  }
  // The init is recorded even when silent or answerInit suppresses the answer.
  if (silent || !answerInit) return;
  res.set_responsemsgtype(qv::dq::CommonResponseMsgType);
  res.set_requestid(req.requestid());
  res.set_requestmsgtype(req.requestmsgtype());
  Write(connId, EncodeFrame(dq::EN_MSGTYPE_RESP, res.SerializeAsString(), compressAnswers));
}

void SimPushServer::Answer(const ConnId& connId, const qv::dq::PBRequest& req) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++stats.requests;
    requests.push_back(req);
  }
  const RequestHandler h = handler.Get();
  const std::pair<int32_t, std::string> answer = response.Get();
  qv::dq::PBResponse res;
  res.set_responsecode(answer.first);
  res.set_responsemsg(answer.second);
  res.set_responsemsgtype(qv::dq::CommonResponseMsgType);
  res.set_requestid(req.requestid());
  res.set_requestmsgtype(req.requestmsgtype());
  // The handler starts from the configured code and message and may edit res; returning false
  // sends nothing.
  if (h && !h(req, &res)) return;
  if (silent) return;
  // An UnmatchedId fault prefixes the request id, so the answer carries an id that was never sent.
  if (TakeFault(Fault::UnmatchedId)) res.set_requestid("unmatched-" + req.requestid());
  Write(connId, EncodeFrame(dq::EN_MSGTYPE_RESP, res.SerializeAsString(), compressAnswers));
}

std::string SimPushServer::EncodeFrame(dq::EN_MSGTYPE msgType, const std::string& plain, bool snappy) {
  std::string body = plain;
  // The else-if chain takes at most one body fault per frame; a fault body replaces the payload
  // and forces the snappy flag on.
  if (TakeFault(Fault::CorruptSnappy)) {
    snappy = true;
    body.assign(kCorruptSnappy, sizeof(kCorruptSnappy) - 1);
  } else if (TakeFault(Fault::SnappyBomb)) {
    snappy = true;
    body.assign(kSnappyBomb, sizeof(kSnappyBomb) - 1);
  } else if (snappy) {
    // Compress overwrites body, which held the plain copy.
    snappy::Compress(plain.data(), plain.size(), &body);
  }
  Buffer frame;
  if (!dq::MakeFrame(msgType, snappy, body, frame)) {
    LOG(ERROR) << tips << " frame of " << body.size() << " bytes does not fit a head";
    // The empty result makes Write return false, so nothing is sent.
    return {};
  }
  std::string bytes(frame->begin(), frame->end());
  // Overwrites the first byte of the head after the frame was built.
  if (TakeFault(Fault::BadHead)) bytes[0] = static_cast<char>(0x82);
  if (TakeFault(Fault::OverlongBody)) {
    dq::MsgHead head = dq::ReadMsgHead(bytes.data());
    // Announces one byte above MAX_BODY_LEN while the real body stays as it was.
    head.bodyLen = dq::MAX_BODY_LEN + 1;
    dq::WriteMsgHead(head, &bytes[0]);
  }
  return bytes;
}

int SimPushServer::Push(const qv::dq::PBNotify& notify, bool snappy, size_t pieceSize) {
  if (silent) return 0;
  int count = 0;
  for (const ConnId& id : OpenSessions()) {
    // Encoded per session, so a fault taken while encoding alters the frame for one session only.
    const std::string frame = EncodeFrame(dq::EN_MSGTYPE_PUSH, notify.SerializeAsString(), snappy);
    if (pieceSize == 0) {
      if (Write(id, frame)) ++count;
      continue;
    }
    bool all = true;
    // Example: a 25-byte frame with pieceSize 10 is written as 10, 10 and 5 bytes; with `&& all`
    // after the call every piece is still attempted, and the session counts only if all writes
    // succeeded.
    for (size_t at = 0; at < frame.size(); at += pieceSize) all = Write(id, frame.substr(at, pieceSize)) && all;
    if (all) ++count;
  }
  return count;
}

int SimPushServer::PushBatch(const std::vector<qv::dq::PBNotify>& notifies) {
  if (silent) return 0;
  int count = 0;
  for (const ConnId& id : OpenSessions()) {
    std::string bytes;
    // The batch goes out as one uncompressed write per session.
    for (const qv::dq::PBNotify& n : notifies) bytes += EncodeFrame(dq::EN_MSGTYPE_PUSH, n.SerializeAsString(), false);
    if (Write(id, bytes)) ++count;
  }
  return count;
}

// Unlike Push and PushBatch, not suppressed by silent.
int SimPushServer::SendRaw(const std::string& bytes) {
  int count = 0;
  for (const ConnId& id : OpenSessions()) {
    if (Write(id, bytes)) ++count;
  }
  return count;
}

}  // namespace qvsim

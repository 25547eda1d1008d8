#pragma once

// A simulated quote-push platform: the platform's side of the push-platform
// protocol (4-byte big-endian heads, plain or snappy bodies), for tests and
// local runs, on loopback only.
//
// What it does with each connection:
// - cuts frames out of what arrives; a bad head closes the connection
//   (counted in Stats::badFrames);
// - answers the opening request (SocketInitRequest, type 5) with a
//   PBResponse carrying the configured init code (0 by default); a session
//   counts as open for pushes once it has been answered with 0;
// - answers every other request with the configured response code: by
//   default the request's id, CommonResponseMsgType and the request's type;
//   a custom handler may build the answer or choose not to answer. Every
//   request (the opening one excluded) is recorded for later checks;
// - answers each heartbeat frame with an empty heartbeat frame;
// - sends pushes (qv::dq::PBNotify) to every open session, plain or snappy.
//
// Fault switches make it misbehave on purpose, each on the next frame(s) it
// sends (answers, heartbeats, pushes): a first byte of 0x82 (format 2), a head
// announcing one byte more than a body may have, a corrupt snappy body, a
// snappy body announcing a gigabyte, answers for unknown request ids; and
// silence and dropping every connection.
//
// Threads: Start and Stop on the owner's thread. Every other operation may
// be called from any thread at any time while the server exists. Frames are
// handled on the server's loop thread; the request handler runs there too.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QVProtocolDefine.h"
#include "common/Notify.pb.h"
#include "common/Request.pb.h"
#include "common/Response.pb.h"
#include "plateform/request/SocketInitRequest.pb.h"
#include "sim_net.h"
#include "sim_switches.h"

namespace qvsim {

class SimPushServer {
 public:
  // Builds the answer to one request; false: no answer at all.
  using RequestHandler = std::function<bool(const qv::dq::PBRequest& req, qv::dq::PBResponse* res)>;

  enum class Fault {
    BadHead,        // first byte 0x82: format field 2
    OverlongBody,   // the head announces MAX_BODY_LEN + 1 bytes
    CorruptSnappy,  // compress bit 0 and a body that is no valid snappy data
    SnappyBomb,     // compress bit 0 and a body announcing 1 GiB once inflated
    UnmatchedId,    // an answer carries a request id nobody sent
  };

  struct Stats {
    int connections = 0;  // accepted so far
    int open = 0;         // open now
    int inits = 0;        // opening requests received
    int requests = 0;     // other requests received intact
    int heartbeats = 0;   // heartbeat frames received
    int badFrames = 0;    // bad heads or unparsable requests received
    std::string lastSid;  // sid of the last request received
    SocketInitRequest lastInit;
    std::vector<std::vector<char>> heads;  // the first four bytes of every frame received, in order
  };

  explicit SimPushServer(const std::string& tips = "SimPushServer");
  ~SimPushServer();

  SimPushServer(const SimPushServer&) = delete;
  SimPushServer& operator=(const SimPushServer&) = delete;

  // Owner's thread. Listens on host:port (port 0: a free port); the port, or
  // -1 when it could not listen.
  int Start(const std::string& host = "127.0.0.1", int port = 0);
  // Owner's thread. Closes the listener and every connection. Idempotent.
  void Stop();
  // "host:port" for the gateway's Run.
  std::string Addr() const;
  int Port() const { return port; }

  // Behaviour. ---------------------------------------------------------------
  // responseCode and responseMsg of the answer to the opening request.
  void SetInitResponse(int32_t code, const std::string& msg);
  void SetAnswerInit(bool on) { answerInit = on; }
  void SetAnswerHeartbeats(bool on) { answerHeartbeats = on; }
  // Reads everything and writes nothing (no answers, no heartbeats, no pushes).
  void SetSilent(bool on) { silent = on; }
  // responseCode and responseMsg of the default answers (0, "").
  void SetResponse(int32_t code, const std::string& msg);
  // Answers (the opening one included) travel snappy-compressed.
  void SetCompressAnswers(bool on) { compressAnswers = on; }
  void SetRequestHandler(RequestHandler handler);
  // The next `count` frames this server sends carry `fault`.
  void InjectFault(Fault fault, int count = 1);
  // Closes every accepted connection now.
  void DropConnections();

  // Pushes. -------------------------------------------------------------------
  // Sends `notify` to every open session, snappy-compressed when `snappy`;
  // with pieceSize > 0 the frame is written in pieces of that many bytes.
  // Returns the number of sessions it went to.
  int Push(const qv::dq::PBNotify& notify, bool snappy = false, size_t pieceSize = 0);
  // All of `notifies` as frames back to back in one write to each session.
  int PushBatch(const std::vector<qv::dq::PBNotify>& notifies);
  // Raw bytes to every open session.
  int SendRaw(const std::string& bytes);

  // Observation. --------------------------------------------------------------
  Stats GetStats();
  // The intact requests received (the opening ones excluded), in order.
  std::vector<qv::dq::PBRequest> Requests();

 private:
  struct Session {
    std::vector<char> recv;
    bool open = false;  // the opening request was answered with 0
  };

  void OnConnState(const ConnId& connId, ConnectionState state);
  void OnConnRead(const ConnId& connId, Buffer buf);
  void OnFrame(const ConnId& connId, const DEVezoROR::dq::MsgHead& head, const std::string& body);
  void Answer(const ConnId& connId, const qv::dq::PBRequest& req);
  // A frame of this server, with the next pending fault applied.
  std::string EncodeFrame(DEVezoROR::dq::EN_MSGTYPE msgType, const std::string& plain, bool snappy);
  bool TakeFault(Fault fault);
  bool Write(const ConnId& connId, const std::string& bytes);
  std::vector<ConnId> OpenSessions();

  std::string tips;
  int port = -1;
  std::string host;

  std::atomic<bool> answerInit{true};
  std::atomic<bool> answerHeartbeats{true};
  std::atomic<bool> silent{false};
  std::atomic<bool> compressAnswers{false};

  // code and message of the answers to opening requests, and of the others
  Guarded<std::pair<int32_t, std::string>> initResponse{{0, ""}};
  Guarded<std::pair<int32_t, std::string>> response{{0, ""}};
  Guarded<RequestHandler> handler;
  FaultCounts<Fault> faults;
  SessionTable<Session> sessions;

  std::mutex mutex;  // everything below
  Stats stats;       // connections and open come from `sessions`
  std::vector<qv::dq::PBRequest> requests;

  // Last member: destroyed (and its loop stopped) before anything above.
  std::unique_ptr<SimTcpServer> server;
};

}  // namespace qvsim

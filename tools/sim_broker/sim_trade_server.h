#pragma once

// A simulated trade or quote-request server: the broker's side of the
// trade/quote protocol, for tests and local runs, on loopback only.
//
// What it does with each connection:
// - cuts 151-byte-head frames out of what arrives; a bad head closes the
//   connection (counted in Stats::badFrames);
// - decrypts each body (serial 0: the platform's RSA key; else the AES key of
//   the connection) and verifies its signature with the developer's public
//   key (failures counted in Stats::badSignatures, the frame is dropped);
// - answers the init request (type 0) with an InitConnectResp carrying a
//   fresh AES key (Base64) and the heartbeat interval, RSA-encrypted with the
//   developer's public key under serial 0; everything after it is AES under
//   that key with a non-zero serial;
// - answers every other request: by default an echo (same requestId, the
//   request's type number as answer type, the configured response code, the
//   request's payload as the answer's payload); a custom handler may build
//   the answer or choose not to answer;
// - answers each heartbeat frame with a heartbeat frame;
// - signs every non-empty body it sends with the platform's private key;
// - sends pushes (PBNotify) to every connection whose init is done.
//
// Fault switches make it misbehave on purpose: bad heads, bad signatures,
// the wrong AES key, answers for unknown request ids, response codes such as
// 1014 and 112, silence, a bad init answer, and dropping every connection.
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
#include <shared_mutex>
#include <string>
#include <vector>

#include "QVProtocolDefine.h"
#include "common/msg/Notify.pb.h"
#include "common/msg/Request.pb.h"
#include "common/msg/Response.pb.h"
#include "sim_keys.h"
#include "sim_net.h"
#include "sim_switches.h"
#include "tools/impl/cryptopp_impl.h"
#include "tools/interface/threadpool_interface.h"

namespace qvsim {

class SimTradeServer {
 public:
  // Builds the answer to one request; false: no answer at all.
  using RequestHandler = std::function<bool(const PBRequest& req, PBResponse* res)>;

  enum class Fault {
    BadHead,       // the frame's magic is "XQ"
    BadSignature,  // one byte of the signature is flipped
    WrongKey,      // the body is encrypted under another AES key
    UnmatchedId,   // an answer carries a request id nobody sent
  };

  struct Stats {
    int connections = 0;    // accepted so far
    int open = 0;           // open now
    int inits = 0;          // init requests answered
    int requests = 0;       // other requests received intact
    int heartbeats = 0;     // heartbeat frames received
    int badFrames = 0;      // bad heads received (connection closed)
    int badSignatures = 0;  // bodies that failed decryption or verification
    std::string lastDeviceNo;
    std::string lastToken;
    std::vector<int32_t> serials;  // serialNo of every request frame, in order
  };

  // `keys` must load (throws std::runtime_error otherwise).
  explicit SimTradeServer(const SimKeys& keys, const std::string& tips = "SimTradeServer");
  ~SimTradeServer();

  SimTradeServer(const SimTradeServer&) = delete;
  SimTradeServer& operator=(const SimTradeServer&) = delete;

  // Owner's thread. Listens on host:port (port 0: a free port); the port, or
  // -1 when it could not listen.
  int Start(const std::string& host = "127.0.0.1", int port = 0);
  // Owner's thread. Closes the listener and every connection. Idempotent.
  void Stop();
  // "host:port" for the gateway's Run.
  std::string Addr() const;
  int Port() const { return port; }

  // Behaviour. ---------------------------------------------------------------
  void SetHeartbeatIntervalSec(int sec) { heartbeatIntervalSec = sec; }
  // Bytes of the AES key handed out (16 default; 0 sends an empty key).
  void SetInitKeyBytes(int n) { initKeyBytes = n; }
  void SetAnswerInit(bool on) { answerInit = on; }
  void SetAnswerHeartbeats(bool on) { answerHeartbeats = on; }
  // Reads everything and writes nothing (no answers, no heartbeats).
  void SetSilent(bool on) { silent = on; }
  // Before Start: answer requests (not inits nor heartbeats) on `n` worker
  // threads instead of the loop thread, so that signing the answers does not
  // cap a benchmark at one core's signing rate. Answers of one connection may
  // then leave in another order than their requests came. 0 (the default)
  // answers on the loop thread, in order.
  void SetAnswerThreads(int n);
  // responseCode of the default answers ("0000").
  void SetResponseCode(const std::string& code);
  void SetRequestHandler(RequestHandler handler);
  // The next `count` frames this server sends (answers, heartbeats, pushes)
  // carry `fault`.
  void InjectFault(Fault fault, int count = 1);
  // Closes every accepted connection now.
  void DropConnections();

  // Pushes. -------------------------------------------------------------------
  // Sends `notify` to every connection whose init is done; with pieceSize > 0
  // the frame is written in pieces of that many bytes. Returns the number of
  // connections it went to.
  int Push(const PBNotify& notify, size_t pieceSize = 0);
  // All of `notifies` as frames back to back in one write to each connection.
  int PushBatch(const std::vector<PBNotify>& notifies);
  // Raw bytes to every connection (after init), e.g. a broken head.
  int SendRaw(const std::string& bytes);

  // Observation. --------------------------------------------------------------
  Stats GetStats();
  // The intact requests received (init excluded), in arrival order.
  std::vector<PBRequest> Requests();
  // The last AES key handed out (tests check that it reaches no log).
  std::string LastKey();

 private:
  struct Session {
    std::vector<char> recv;
    std::string key;  // AES key handed out; empty before init
    int32_t pushSerial = 0;
  };

  void OnConnState(const ConnId& connId, ConnectionState state);
  void OnConnRead(const ConnId& connId, Buffer buf);
  void OnFrame(const ConnId& connId, const DEVezoROR::original::MsgHead& head, const std::string& body);
  void AnswerInit(const ConnId& connId, const PBRequest& req);
  void Answer(const ConnId& connId, int32_t serialNo, const PBRequest& req);
  // A frame of this server: signed, encrypted (serial 0: developer's RSA
  // key; else `key`), with the next pending fault applied.
  std::string EncodeFrame(int16_t msgType, int32_t serialNo, const std::string& plain, const std::string& key);
  bool TakeFault(Fault fault);
  bool Write(const ConnId& connId, const std::string& bytes);
  std::vector<std::pair<ConnId, std::string>> InitedSessions();

  RSA_PKCS1v15_Impl rsa;  // platform private key, developer public key
  std::string tips;
  int port = -1;
  std::string host;

  std::atomic<int> heartbeatIntervalSec{30};
  std::atomic<int> initKeyBytes{16};
  std::atomic<bool> answerInit{true};
  std::atomic<bool> answerHeartbeats{true};
  std::atomic<bool> silent{false};

  Guarded<std::string> responseCode{"0000"};
  Guarded<RequestHandler> handler;
  FaultCounts<Fault> faults;
  SessionTable<Session> sessions;

  std::mutex mutex;  // everything below
  Stats stats;       // connections and open come from `sessions`
  std::vector<PBRequest> requests;
  std::string lastKey;

  // Answer workers (see SetAnswerThreads). The loop thread posts under a
  // shared lock; Stop takes the pool out under the exclusive lock and drains
  // it while the server still stands.
  std::shared_mutex answerPoolMutex;
  std::unique_ptr<IThreadPool> answerPool;

  // Last member: destroyed (and its loop stopped) before anything above.
  std::unique_ptr<SimTcpServer> server;
};

}  // namespace qvsim

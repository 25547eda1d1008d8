#pragma once

// The TCP server with an HTTP layer on top, used as
// HttpServer<HttpParserImpl, ServerImpl>: it cuts the bytes of each accepted
// connection into requests, hands every request to its owner together with a
// responder, and writes the responder's body back as an HTTP/1.1 200 answer
// on the same connection. Connections stay open for further requests.
//
// Threads: as TcpServer. The request handler runs on the loop thread, outside
// every lock; the owner hands the work to its own threads and calls the
// responder from there, at any later time.
//
// Answers of one connection leave in the order its requests arrived, whatever
// the order the responders are called in. Bytes that follow a request in the
// same read are the start of the next one (pipelining).
//
// Bounds: a request head of at most HttpLimits::kMaxHead bytes and a declared
// body of at most HttpLimits::kMaxBody bytes; at most
// HttpAnswerQueue::kMaxOutstanding requests per connection waiting for their
// answers, and HttpAnswerQueue::kMaxWaitingBytes of answers waiting behind an
// unanswered one.
// - Bytes that can never become a request (a malformed head, a head or
//   declared body over its limit, an invalid target): its owner is told of
//   the error, the connection is reported Shutdown with it, reading stops,
//   the answers still owed to the requests before are written, then the
//   connection is closed. What it had buffered is dropped.
// - The number of waiting requests reached: reading stops (the kernel and
//   then the peer hold the rest) until at most half of them wait.
// - Answers waiting past their byte bound: the connection is closed.
// Answers reach connections that were accepted earlier also after the
// listener has closed.

#include <glog/logging.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/http_answer_queue.h"
#include "net/interface/http_interface.h"
#include "net/net_common.h"
#include "net/net_states.h"
#include "net/tcp_server.h"

// Answers one request with the given body. Any thread, any time, also after
// the connection closed or the server is gone (the answer is then dropped).
// The first call counts; later calls on the same request are ignored.
using ServerResponseCbk = std::function<void(std::string)>;

// The owner's request handler: connection, outcome, request, responder.
// Code 0: a whole request; answer it through the responder exactly once.
// Any other code: the bytes can never parse (code -1, with the parser's
// text) or a read failed; the request is empty and no answer is expected
// (the responder does nothing). A head still arriving is not reported.
using HandleServerRequest = std::function<void(std::string, Error, std::shared_ptr<HttpRequest>, ServerResponseCbk)>;

template <typename T_IHttpParser, typename T_ITcpServerImpl>
class HttpServer : public TcpServer<T_ITcpServerImpl> {
  using Base = TcpServer<T_ITcpServerImpl>;

 public:
  // What the server keeps of one accepted connection, from its accept until
  // its close completes. Responders hold it too, so it may outlive both.
  struct Connection {
    Connection() : parser(std::make_unique<T_IHttpParser>()) {}

    // Bytes received and not yet taken as a request; null until the first read.
    Buffer recv;
    // Keeps no state, so responders use it from any thread (MakeRes).
    std::unique_ptr<IHttpParser> parser;
    // Held exclusively while `recv` is extended and parsed (loop thread).
    Mutex connMutex;
    // Guarded by connMutex: the byte count the request at the front of
    // `recv` needs before parsing it again is worthwhile (its body is still
    // arriving), 0 when unknown.
    std::size_t awaiting = 0;
    // Guarded by connMutex: a lasting error was found; nothing more is
    // assembled and the connection is being closed.
    bool broken = false;
    // Loop thread: reading stopped until answers drain (too many waiting).
    bool paused = false;
    bool pauseLogged = false;
    // The order of answers; thread-safe on its own.
    HttpAnswerQueue answers;
  };

  // The TcpServer part (its loop thread starts now), no request handler yet.
  HttpServer(const std::string& addr, int port, int maxConn, const std::string& tips)
      : Base(addr, port, maxConn, tips),
        gate(std::make_shared<HttpServerGate>(
            // Not TcpServer::Write, which refuses once the listener is
            // closed: connections accepted before still get their answers.
            [this](const ConnId& connId, Buffer buf) {
              if (!buf) return false;
              this->server->Write(connId, std::move(buf));
              return true;
            },
            [this](const ConnId& connId) { CloseAbandoned(connId); },
            [this](const ConnId& connId) { Impl().CloseWhenWritten(connId); },
            [this](const ConnId& connId) { Impl().Post([this, connId] { ResumeConn(connId); }); })) {}

  // Not on the loop thread, not concurrently with any other call.
  // Shutdown sequence: 1. close the gate, so no responder reaches the server
  // any more (waits for writes under way); 2. stop the TCP part (close the
  // listener, close every connection, stop the loop: no reaction runs after
  // it); 3. drop the answers still waiting; then the members are freed.
  ~HttpServer() override {
    gate->Close();
    this->StopServer();
    for (auto& entry : conns) entry.second->answers.Close();
  }

  // Owner's thread, once, before Listen. While none is set, received bytes
  // are neither kept nor assembled; they only reach the raw read handler.
  void SetHandleServerRequest(HandleServerRequest h) { handleServerRequest = std::move(h); }

 protected:
  // Reactions, loop thread only.

  void OnNewConn(const ConnId& connId, Error err) override {
    // The record exists before the owner hears Connected.
    if (err->first == NetCode::kSuccess) conns[connId] = std::make_shared<Connection>();
    Base::OnNewConn(connId, std::move(err));
  }

  void OnCloseConn(const ConnId& connId, Error err) override {
    Base::OnCloseConn(connId, std::move(err));
    auto it = conns.find(connId);
    if (it == conns.end()) return;
    it->second->answers.Close();
    conns.erase(it);
  }

  void OnConnRead(const ConnId& connId, Error err, Buffer buf) override {
    if (handleServerRequest) {
      auto it = conns.find(connId);
      if (it != conns.end()) OnConnRequest(connId, it->second, err, buf);
    }
    Base::OnConnRead(connId, std::move(err), std::move(buf));
  }

  // Assembles requests from one read outcome of `conn` and hands each on.
  // `buf` may be null: the bytes kept while reading was paused are parsed.
  void OnConnRequest(const ConnId& connId, std::shared_ptr<Connection> conn, Error err, Buffer buf) {
    if (err->first == NetCode::kEndOfStream) return;
    if (err->first != NetCode::kSuccess) {
      CallHandler(connId, std::move(err), std::make_shared<HttpRequest>(), NoAnswer());
      return;
    }

    struct Outcome {
      Error err;
      std::shared_ptr<HttpRequest> req;
      ServerResponseCbk respond;
    };
    std::vector<Outcome> outcomes;
    Error lasting;
    bool pause = false;
    {
      WLock lock(conn->connMutex);
      if (conn->broken) return;
      if (!conn->recv) conn->recv = MakeBuffer();
      std::vector<char>& recv = *conn->recv;
      if (buf) recv.insert(recv.end(), buf->begin(), buf->end());
      if (conn->paused) return;
      if (recv.size() < conn->awaiting) return;  // the body is still arriving
      conn->awaiting = 0;

      std::size_t offset = 0;
      while (offset < recv.size()) {
        auto req = std::make_shared<HttpRequest>();
        std::size_t used = 0;
        Error parsed = conn->parser->ParseFront(recv.data() + offset, recv.size() - offset, *req, used);
        if (parsed->first == NetCode::kSuccess) {
          std::uint64_t place = 0;
          if (!conn->answers.Reserve(place)) {
            // Too many answers owed: this request waits in `recv`.
            conn->paused = true;
            pause = true;
            break;
          }
          offset += used;
          outcomes.push_back({std::move(parsed), std::move(req), MakeResponder(connId, conn, place)});
          continue;
        }
        if (parsed->first == HttpParse::kBodyIncomplete) {
          conn->awaiting = used;
          break;
        }
        // Only a head still arriving can mend with more bytes; that is no
        // error and nobody is told.
        if (parsed->second == HttpParse::kNeedMoreText) break;
        lasting = parsed;
        outcomes.push_back({std::move(parsed), std::make_shared<HttpRequest>(), NoAnswer()});
        break;
      }
      if (lasting) {
        conn->broken = true;
        conn->recv = MakeBuffer();
      } else {
        recv.erase(recv.begin(), recv.begin() + static_cast<std::ptrdiff_t>(offset));
      }
    }

    for (auto& o : outcomes) CallHandler(connId, std::move(o.err), std::move(o.req), std::move(o.respond));
    if (lasting) {
      LOG(WARNING) << "HttpServer " << this->tips << " connId=" << connId << " closed: " << ToString(lasting);
      this->SetConnState(connId, ConnectionState::Shutdown, lasting);
      // The requests handed on before the bad bytes still get their answers.
      std::shared_ptr<HttpServerGate> g = gate;
      conn->answers.WhenDrained([g, connId] { g->CloseWhenWritten(connId); });
      Impl().PauseRead(connId);
    } else if (pause) {
      LOG_IF(WARNING, !conn->pauseLogged) << "HttpServer " << this->tips << " connId=" << connId << " has "
                                          << HttpAnswerQueue::kMaxOutstanding
                                          << " requests waiting for answers; reading paused until they drain";
      conn->pauseLogged = true;
      Impl().PauseRead(connId);
      std::shared_ptr<HttpServerGate> g = gate;
      conn->answers.WhenRoom([g, connId] { g->Resume(connId); });
    }
  }

 private:
  static ServerResponseCbk NoAnswer() {
    return [](std::string) {};
  }

  // One handed-on request, shared by every copy of its responder. When the
  // last copy goes without having answered, the answers of the connection can
  // never move past this request again, and an answer skipped would be paired
  // with the wrong request: the connection is closed instead.
  struct Ticket {
    Ticket(ConnId id, std::shared_ptr<Connection> c, std::uint64_t p, std::shared_ptr<HttpServerGate> g,
           const std::string& t)
        : connId(std::move(id)), conn(std::move(c)), place(p), gate(std::move(g)), tips(t) {}
    ~Ticket() {
      if (!answered.load() && !conn->answers.Closed()) gate->CloseConn(connId);
    }
    const ConnId connId;
    const std::shared_ptr<Connection> conn;
    const std::uint64_t place;
    const std::shared_ptr<HttpServerGate> gate;
    const std::string tips;
    std::atomic<bool> answered{false};
  };

  // The responder of the request at `place` of `conn`. It holds the record
  // and the gate, never the server itself.
  ServerResponseCbk MakeResponder(const ConnId& connId, const std::shared_ptr<Connection>& conn,
                                  std::uint64_t place) {
    auto ticket = std::make_shared<Ticket>(connId, conn, place, gate, this->tips);
    return [ticket](std::string body) {
      if (ticket->answered.exchange(true)) return;
      std::string response = ticket->conn->parser->MakeRes(body);
      const bool kept = ticket->conn->answers.Answer(ticket->place, std::move(response), [&ticket](std::string r) {
        ticket->gate->Write(ticket->connId, MakeBuffer(r));
      });
      if (!kept) {
        LOG(WARNING) << "HttpServer " << ticket->tips << " connId=" << ticket->connId
                     << " closed: answers waiting behind an unanswered request passed "
                     << HttpAnswerQueue::kMaxWaitingBytes << " bytes";
        ticket->gate->CloseConn(ticket->connId);
      }
    };
  }

  T_ITcpServerImpl& Impl() { return static_cast<T_ITcpServerImpl&>(*this->server); }

  // Loop thread: answers have drained below the bound; parse what waited,
  // then read again unless the bound was reached once more.
  void ResumeConn(const ConnId& connId) {
    auto it = conns.find(connId);
    if (it == conns.end()) return;
    std::shared_ptr<Connection> conn = it->second;
    {
      WLock lock(conn->connMutex);
      if (!conn->paused || conn->broken) return;
      conn->paused = false;
    }
    OnConnRequest(connId, conn, MakeSuccess(), nullptr);
    bool readAgain = false;
    {
      WLock lock(conn->connMutex);
      readAgain = !conn->paused && !conn->broken;
    }
    if (readAgain) Impl().ResumeRead(connId);
  }

  // A request was dropped unanswered (see Ticket). Any thread.
  void CloseAbandoned(const ConnId& connId) {
    LOG(WARNING) << "HttpServer " << this->tips << " connId=" << connId
                 << " closed: a request was dropped without an answer";
    this->server->Close(connId);
  }

  void CallHandler(const ConnId& connId, Error err, std::shared_ptr<HttpRequest> req, ServerResponseCbk respond) {
    // Nothing thrown by the owner may escape onto the loop thread.
    try {
      handleServerRequest(connId, std::move(err), std::move(req), std::move(respond));
    } catch (const std::exception& e) {
      LOG(ERROR) << "handleServerRequest " << this->tips << " threw: " << e.what();
    } catch (...) {
      LOG(ERROR) << "handleServerRequest " << this->tips << " threw";
    }
  }

  HandleServerRequest handleServerRequest;
  // Loop thread only (and the destructor, once the loop has stopped).
  std::map<ConnId, std::shared_ptr<Connection>> conns;
  // Shared with every responder; closed first thing in the destructor.
  std::shared_ptr<HttpServerGate> gate;
};

/*
 * Exercises an HTTP server, built from a parser and a TCP server implementation, by driving it
 * from real loopback sockets. Each test gets a fresh server on a free port. The Owner fixture
 * records every call to the request handler, including "need more" and parse-error reports, and
 * every connection-state change; by default it answers at once with the path and body. Peer plays
 * the client: it writes bytes in chosen splits and reads back responses framed by Content-Length,
 * with bounded waits. Tests turn off automatic answers and call the stored responders later, out
 * of order or from other threads, to check ordering, limits, closing and dropped late answers.
 */
#include "net/http_server.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/impl/boost_http_parser.h"
#include "net/impl/libuv_tcp_server_impl.h"
#include "support/listen_on_free_port.h"
#include "support/loopback.h"
#include "support/wait_until.h"

namespace {

using testsupport::ListenOnFreePort;
using testsupport::WaitUntil;
using Server = HttpServer<HttpParserImpl, ServerImpl>;
using namespace std::chrono_literals;

// Time limit, in seconds, handed to CloseSync in the test that closes the listener while a
// connection stays open.
constexpr double kCloseWaitSec = 5.0;

// A program on the other end: a blocking loopback socket with short receive
// time-outs, so every read loop below is bounded.
class Peer {
 public:
  // A failed connect leaves fd negative; connected records that, and the setsockopt calls below
  // then simply fail on the bad descriptor.
  explicit Peer(int port) : fd(testsupport::ConnectLoopback(port)) {
    connected = fd >= 0;
    // 50 ms receive time-out: a recv with no data returns EAGAIN after it, so ReadSome hands
    // control back to the callers' deadline checks.
    timeval tv{0, 50 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Disables Nagle's algorithm so small writes, such as the single-byte sends in the
    // byte-by-byte tests, go out without waiting to be coalesced.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~Peer() {
    // Only an open socket is closed; a failed connect has nothing to release.
    if (fd >= 0) ::close(fd);
  }

  bool connected = false;

  bool Send(const std::string& bytes) { return testsupport::SendAll(fd, bytes); }

  // Reads until `count` whole responses have arrived, the server closes, or
  // `timeout` passes. Returns the full text of each response.
  std::vector<std::string> Responses(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    // Responses framed by an earlier call count toward count, and any beyond count stay buffered
    // for the next call; e.g. count 1 with three framed returns the first and keeps two.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      TakeResponses();
      if (responses.size() >= count) break;
      // A closed stream ends the loop early; a receive time-out returns true and the loop rechecks
      // the deadline.
      if (!ReadSome()) break;
    }
    // Frames bytes from the last read before returning, whether the loop ended on count, end of
    // stream or deadline.
    TakeResponses();
    std::vector<std::string> out(responses.begin(),
                                 responses.begin() + static_cast<std::ptrdiff_t>(std::min(count, responses.size())));
    responses.erase(responses.begin(), responses.begin() + static_cast<std::ptrdiff_t>(out.size()));
    return out;
  }

  // True once the server has closed the connection (within `timeout`).
  bool ClosedByServer(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // End of stream or an error answers at once; data or a time-out keeps reading until the
      // deadline, and data read here stays in the buffer for later framing.
      if (!ReadSome()) return eof;
    }
    // Deadline passed with the connection open, so this is false unless an earlier read already
    // saw the end.
    return eof;
  }

 private:
  // One read; false on end of stream or a hard error, true otherwise (also
  // on a time-out, to let the caller check its deadline).
  bool ReadSome() {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n > 0) {
      in.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      eof = true;
      return false;
    }
    // SO_RCVTIMEO reports a time-out as EAGAIN or EWOULDBLOCK; those and an interrupted call are
    // not failures.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    eof = true;  // a reset counts as closed
    return false;
  }

  // Splits whole responses off the front of the buffer: a head up to the blank line plus
  // Content-Length bytes of body. It stops when a head or body is incomplete, or when the first
  // head has no "Content-Length: " header (matched case-sensitively).
  void TakeResponses() {
    for (;;) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end == std::string::npos) return;
      // The search starts at the buffer's beginning, so a match past head_end belongs to a later
      // response and means this head has none.
      const auto cl = in.find("Content-Length: ");
      if (cl == std::string::npos || cl > head_end) return;
      // stoul reads the digits after the 16-character prefix and stops at the CR; e.g.
      // "Content-Length: 2\r\n" gives 2.
      const std::size_t len = std::stoul(in.substr(cl + 16));
      // Example: head_end 40 and length 2 give total 46, the 4 being the "\r\n\r\n" itself.
      const std::size_t total = head_end + 4 + len;
      if (in.size() < total) return;
      responses.push_back(in.substr(0, total));
      in.erase(0, total);
    }
  }

  int fd = -1;
  bool eof = false;
  // Received bytes not yet framed into a response.
  std::string in;
  // Framed responses not yet returned by Responses.
  std::vector<std::string> responses;
};

// The expected bytes come from the same parser class the server uses, so tests compare the whole
// text, headers included.
std::string Response(const std::string& body) { return HttpParserImpl().MakeRes(body); }

// A complete POST with an exact Content-Length, so the server sees a whole request once all bytes
// arrive.
std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// What the owner saw, and the responders it was handed. Thread-safe.
struct Owner {
  // One handler call: the connection, the result (first is 0 for a whole request, otherwise a
  // report such as "need more" or a parse error), the request and the responder for it.
  struct Call {
    ConnId connId;
    Error err;
    std::shared_ptr<HttpRequest> req;
    ServerResponseCbk respond;
  };

  std::mutex m;
  std::vector<Call> calls;
  // Every state reported per connection, in the order reported.
  std::map<ConnId, std::vector<ConnectionState>> states;
  bool autoAnswer = true;  // answer at once with "<path> <body>"

  void Install(Server& s) {
    // Records under m, then answers outside the lock, so the mutex is not held while the responder
    // runs.
    s.SetHandleServerRequest([this](std::string connId, Error err, std::shared_ptr<HttpRequest> req,
                                    ServerResponseCbk respond) {
      bool answer = false;
      {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back({connId, err, req, respond});
        // Only whole requests are auto-answered; partial-head and error reports get no answer.
        answer = autoAnswer && err->first == 0;
      }
      // E.g. POST /one with body {} is answered "/one {}", and a GET without body "/two " with a
      // trailing space.
      if (answer) respond(req->path + " " + req->post_body);
    });
    s.SetHandleConnStates([this](std::string connId, ConnectionState st, Error) {
      std::lock_guard<std::mutex> lock(m);
      states[connId].push_back(st);
    });
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(m);
    return calls;
  }
  std::size_t Requests() {
    std::lock_guard<std::mutex> lock(m);
    std::size_t n = 0;
    // Counts only whole requests, skipping the "need more" and error reports that Calls includes.
    for (const auto& c : calls) n += c.err->first == 0 ? 1 : 0;
    return n;
  }
  std::vector<ConnectionState> States(const ConnId& id) {
    std::lock_guard<std::mutex> lock(m);
    // operator[] inserts an empty list for an unknown id, so an unseen connection reads as having
    // no states.
    return states[id];
  }
  ConnId OnlyConn() {
    std::lock_guard<std::mutex> lock(m);
    // Gives an empty ConnId unless exactly one connection has reported a state.
    return states.size() == 1 ? states.begin()->first : ConnId();
  }
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 here; ListenOnFreePort supplies the port the server actually listens on.
    server = std::make_unique<Server>("127.0.0.1", 0, 16, "test");
    // Handlers go in before listening, so no connection arrives without them.
    owner.Install(*server);
    port = ListenOnFreePort(*server);
    ASSERT_GT(port, 0);
  }
  void TearDown() override { server.reset(); }

  // Declared first so the server, whose handlers write to it, goes first.
  Owner owner;
  std::unique_ptr<Server> server;
  int port = -1;
};

// One byte per write checks that the request is reassembled when split at every position.
TEST_F(HttpServerTest, AssemblesARequestSentByteByByte) {
  Peer peer(port);
  ASSERT_TRUE(peer.connected);
  const std::string req = Post("/hq/x?b=2&a=1", "{\"timeout_sec\":3,\"params\":{}}");
  for (char c : req) ASSERT_TRUE(peer.Send(std::string(1, c)));
  // The answer's path omits the query string: "/hq/x?b=2&a=1" comes back as "/hq/x".
  EXPECT_EQ(peer.Responses(1), std::vector<std::string>{Response("/hq/x {\"timeout_sec\":3,\"params\":{}}")});

  const auto calls = owner.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().err->first, 0);
  // Query parameters appear sorted by name: b=2&a=1 is listed as a:1 b:2.
  EXPECT_EQ(calls.back().req->to_string(), "POST /hq/x a:1 b:2 {\"timeout_sec\":3,\"params\":{}}");
  // Header names are found lower-cased: "Host" is looked up as "host".
  EXPECT_EQ(calls.back().req->headers.at("host"), "127.0.0.1");
  // Everything before it was a head still arriving; a body still arriving is not reported.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].err->first, -1);
    EXPECT_EQ(calls[i].err->second, "need more");
  }
  // Exactly one whole request, however many "need more" reports came first.
  EXPECT_EQ(owner.Requests(), 1u);
}

TEST_F(HttpServerTest, AnswersSeveralRequestsThatArriveInOneWrite) {
  Peer peer(port);
  ASSERT_TRUE(peer.connected);
  // The third one is cut in the middle of its head; the rest follows later.
  const std::string third = Post("/three", "3");
  // The first 10 bytes of the third request are "POST /thre", leaving its head unfinished.
  ASSERT_TRUE(peer.Send(Post("/one", "{}") + "GET /two?x=1 HTTP/1.1\r\n\r\n" + third.substr(0, 10)));
  // Both complete requests are answered before the rest of the third arrives.
  EXPECT_EQ(peer.Responses(2), (std::vector<std::string>{Response("/one {}"), Response("/two ")}));
  ASSERT_TRUE(peer.Send(third.substr(10)));
  EXPECT_EQ(peer.Responses(1), std::vector<std::string>{Response("/three 3")});
  EXPECT_EQ(owner.Requests(), 3u);
}

TEST_F(HttpServerTest, WaitsForABodyThatArrivesInSeveralReads) {
  Peer peer(port);
  ASSERT_TRUE(peer.connected);
  const std::string body(100000, 'b');
  const std::string req = Post("/big", body);
  // Length of the request line and headers, blank line included.
  const std::size_t head = req.size() - body.size();
  ASSERT_TRUE(peer.Send(req.substr(0, head + 10)));
  // Head plus 10 body bytes, then 50000 more, leaving 49990 body bytes unsent.
  ASSERT_TRUE(peer.Send(req.substr(head + 10, 50000)));
  // A request whose body is incomplete is not reported at all.
  EXPECT_TRUE(peer.Responses(1, 200ms).empty());
  // No call at all: unlike a head still arriving, a body still arriving gives no "need more"
  // report.
  EXPECT_EQ(owner.Calls().size(), 0u);
  ASSERT_TRUE(peer.Send(req.substr(head + 10 + 50000)));
  EXPECT_EQ(peer.Responses(1), std::vector<std::string>{Response("/big " + body)});
  EXPECT_EQ(owner.Calls().size(), 1u);
}

TEST_F(HttpServerTest, AnswersInArrivalOrderWhenTheOwnerAnswersOutOfOrder) {
  {
    std::lock_guard<std::mutex> lock(owner.m);
    owner.autoAnswer = false;
  }
  Peer peer(port);
  ASSERT_TRUE(peer.connected);
  // All four in one write, so each reaches the handler before any is answered.
  ASSERT_TRUE(peer.Send(Post("/r0", "a") + Post("/r1", "b") + Post("/r2", "c") + Post("/r3", "d")));
  ASSERT_TRUE(WaitUntil([&] { return owner.Requests() == 4; }));
  auto calls = owner.Calls();
  ASSERT_EQ(calls.size(), 4u);

  // The last two first, from other threads: nothing may leave before r0.
  std::thread t3([&] { calls[3].respond("third"); });
  std::thread t2([&] { calls[2].respond("second"); });
  t3.join();
  t2.join();
  // r2 and r3 are held because r0, earlier on the connection, has no answer yet.
  EXPECT_TRUE(peer.Responses(1, 200ms).empty());
  calls[2].respond("again");  // a second answer to the same request is ignored
  calls[0].respond("zeroth");
  // Only r0 goes out; r1 is still unanswered and blocks r2 and r3.
  EXPECT_EQ(peer.Responses(1), std::vector<std::string>{Response("zeroth")});
  calls[1].respond("first");
  // Answering r1 releases all three held answers, with "second" as first given rather than
  // "again".
  EXPECT_EQ(peer.Responses(3), (std::vector<std::string>{Response("first"), Response("second"), Response("third")}));
  calls[0].respond("late");  // already answered
  EXPECT_TRUE(peer.Responses(1, 200ms).empty());
}

TEST_F(HttpServerTest, KeepsOrderWhenManyThreadsAnswerAtOnce) {
  {
    std::lock_guard<std::mutex> lock(owner.m);
    owner.autoAnswer = false;
  }
  Peer peer(port);
  ASSERT_TRUE(peer.connected);
  constexpr int kRequests = 64;
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += Post("/r", std::to_string(i));
  ASSERT_TRUE(peer.Send(all));
  ASSERT_TRUE(WaitUntil([&] { return owner.Requests() == kRequests; }));
  auto calls = owner.Calls();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread answers every fourth request, from the back.
    threads.emplace_back([&calls, t] {
      // Thread t answers indices 63-t, 59-t and so on down; the four threads together cover 0 to
      // 63 once each, so any order on the wire comes from the server.
      for (int i = kRequests - 1 - t; i >= 0; i -= 4) calls[i].respond(calls[i].req->post_body);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> expected;
  for (int i = 0; i < kRequests; ++i) expected.push_back(Response(std::to_string(i)));
  EXPECT_EQ(peer.Responses(kRequests), expected);
}

TEST_F(HttpServerTest, ClosesAConnectionWhoseBytesCanNeverBeARequest) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // Each error is a prefix the reported message must start with.
  const std::vector<Case> cases = {
      {"bad method", "GE\x01T / HTTP/1.1\r\n\r\n", "bad method"},
      {"head over the limit", "GET /" + std::string(9000, 'a'), "header limit exceeded"},
      {"declared body over the limit", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "body limit exceeded"},
      {"invalid target", "GET /a|b HTTP/1.1\r\n\r\n", "bad target"},
      {"garbage behind a good request", Post("/ok", "1") + "\x01\x02\r\n\r\n", "bad method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count before this case, so the wait below only matches a report made for this
    // connection.
    const std::size_t before = owner.Calls().size();
    Peer peer(port);
    ASSERT_TRUE(peer.connected);
    ASSERT_TRUE(peer.Send(c.bytes));
    EXPECT_TRUE(peer.ClosedByServer());
    // Waits for a new report with a non-zero code.
    ASSERT_TRUE(WaitUntil([&] { return owner.Calls().size() > before && owner.Calls().back().err->first != 0; }));
    const auto last = owner.Calls().back();
    EXPECT_EQ(last.err->first, -1);
    // rfind at position 0 tests that the message starts with the expected text, allowing extra
    // detail after it.
    EXPECT_EQ(last.err->second.rfind(c.error, 0), 0u) << last.err->second;
    // An error report carries a request with an empty method.
    EXPECT_TRUE(last.req->method.empty());
    ASSERT_TRUE(WaitUntil([&] {
      const auto st = owner.States(last.connId);
      return !st.empty() && st.back() == ConnectionState::Closed;
    }));
    // A close after a parse error passes through Shutdown before Closed.
    EXPECT_EQ(owner.States(last.connId),
              (std::vector<ConnectionState>{ConnectionState::Connected, ConnectionState::Shutdown,
                                            ConnectionState::Closed}));
  }
  // The server itself is unharmed.
  Peer peer(port);
  // A new connection after every failed case is still answered normally.
  ASSERT_TRUE(peer.connected);
  ASSERT_TRUE(peer.Send(Post("/after", "x")));
  EXPECT_EQ(peer.Responses(1), std::vector<std::string>{Response("/after x")});
}

TEST_F(HttpServerTest, StopsReadingAtTooManyUnansweredRequestsAndGoesOnAsTheyDrain) {
  {
    std::lock_guard<std::mutex> lock(owner.m);
    owner.autoAnswer = false;
  }
  Peer peer(port);
  ASSERT_TRUE(peer.connected);
  constexpr std::size_t kExtra = 100;
  // 100 more requests than the number allowed to wait unanswered on one connection.
  constexpr std::size_t kTotal = HttpAnswerQueue::kMaxOutstanding + kExtra;
  std::string all;
  // Bodiless GETs with paths /r0, /r1, and so on, so each answer can be matched to its request.
  for (std::size_t i = 0; i < kTotal; ++i) all += "GET /r" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(peer.Send(all));
  ASSERT_TRUE(WaitUntil([&] { return owner.Requests() == HttpAnswerQueue::kMaxOutstanding; }));
  // Held at the bound: nothing more is handed on while all wait.
  EXPECT_EQ(owner.Calls().size(), HttpAnswerQueue::kMaxOutstanding);

  std::size_t answered = 0;
  std::vector<std::string> expected;
  // Bounded: every round answers at least one request, or stops.
  for (int round = 0; round < 100 && answered < kTotal; ++round) {
    // Each answer frees room, so the server reads further and hands on more requests; if none
    // arrive in time the loop stops and the assertion below reports it.
    if (!WaitUntil([&] { return owner.Calls().size() > answered; })) break;
    const auto calls = owner.Calls();
    for (; answered < calls.size(); ++answered) {
      ASSERT_EQ(calls[answered].err->first, 0) << calls[answered].err->second;
      calls[answered].respond(calls[answered].req->path);
      expected.push_back(Response(calls[answered].req->path));
    }
  }
  ASSERT_EQ(answered, kTotal);
  // A longer bound, since hundreds of responses must arrive.
  EXPECT_EQ(peer.Responses(kTotal, 20s), expected);
  EXPECT_EQ(expected.back(), Response("/r" + std::to_string(kTotal - 1)));
  // Only Connected: the connection was paused while full, never shut down.
  EXPECT_EQ(owner.States(owner.OnlyConn()), std::vector<ConnectionState>{ConnectionState::Connected});
}

TEST_F(HttpServerTest, WritesTheAnswersOwedBeforeClosingOnBytesThatCanNeverParse) {
  {
    std::lock_guard<std::mutex> lock(owner.m);
    owner.autoAnswer = false;
  }
  Peer peer(port);
  ASSERT_TRUE(peer.connected);
  // Two good requests, then bytes that cannot start a request.
  ASSERT_TRUE(peer.Send(Post("/order1", "a") + Post("/order2", "b") + "\x01\x02 garbage\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return owner.Calls().size() == 3; }));
  const auto calls = owner.Calls();
  // The parse error is reported while the first two still wait for answers.
  EXPECT_EQ(calls[2].err->second.rfind("bad method", 0), 0u) << calls[2].err->second;
  // Answered after the bad bytes were seen, and out of order.
  calls[1].respond("second");
  calls[0].respond("first");
  // Both owed answers are written, in request order, before the connection closes.
  EXPECT_EQ(peer.Responses(2), (std::vector<std::string>{Response("first"), Response("second")}));
  EXPECT_TRUE(peer.ClosedByServer());
  const ConnId id = calls[0].connId;
  ASSERT_TRUE(WaitUntil([&] {
    const auto st = owner.States(id);
    return !st.empty() && st.back() == ConnectionState::Closed;
  }));
  EXPECT_EQ(owner.States(id), (std::vector<ConnectionState>{ConnectionState::Connected, ConnectionState::Shutdown,
                                                            ConnectionState::Closed}));
}

TEST_F(HttpServerTest, ClosesAConnectionWhoseWaitingAnswersPassTheirByteBound) {
  {
    std::lock_guard<std::mutex> lock(owner.m);
    owner.autoAnswer = false;
  }
  Peer peer(port);
  ASSERT_TRUE(peer.connected);
  constexpr int kRequests = 12;
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += "GET /r HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(peer.Send(all));
  ASSERT_TRUE(WaitUntil([&] { return owner.Requests() == kRequests; }));
  const auto calls = owner.Calls();
  // The first stays unanswered; a megabyte each waits behind it.
  const std::string big(1 << 20, 'x');
  for (int i = 1; i < kRequests; ++i) calls[i].respond(big);
  // The server closes instead of holding the queued answers.
  EXPECT_TRUE(peer.ClosedByServer());
  EXPECT_TRUE(WaitUntil([&] {
    const auto st = owner.States(calls[0].connId);
    return !st.empty() && st.back() == ConnectionState::Closed;
  }));
  calls[0].respond("too late");  // dropped
}

TEST_F(HttpServerTest, ReportsNothingAndWritesNoErrorLineWhileAHeadArrivesByteByByte) {
  Peer peer(port);
  ASSERT_TRUE(peer.connected);
  const std::string req = "GET /slow?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\n";
  // Captures stderr to check that "need more" reports are not logged while the head trickles in.
  testing::internal::CaptureStderr();
  for (char c : req) ASSERT_TRUE(peer.Send(std::string(1, c)));
  const auto responses = peer.Responses(1);
  const std::string errText = testing::internal::GetCapturedStderr();
  EXPECT_EQ(responses, std::vector<std::string>{Response("/slow ")});
  const auto calls = owner.Calls();
  ASSERT_EQ(calls.size(), 1u) << "only the whole request is handed on";
  EXPECT_EQ(calls[0].err->first, 0);
  EXPECT_EQ(errText.find("need more"), std::string::npos);
}

TEST_F(HttpServerTest, AnswersConnectionsAcceptedBeforeTheListenerClosed) {
  {
    std::lock_guard<std::mutex> lock(owner.m);
    owner.autoAnswer = false;
  }
  Peer peer(port);
  ASSERT_TRUE(peer.connected);
  ASSERT_TRUE(peer.Send(Post("/late", "1")));
  ASSERT_TRUE(WaitUntil([&] { return owner.Requests() == 1; }));
  // CloseSync stops the listener; the already accepted connection stays open and can still be
  // answered.
  ASSERT_TRUE(server->CloseSync(kCloseWaitSec));
  owner.Calls()[0].respond("after close");
  EXPECT_EQ(peer.Responses(1), std::vector<std::string>{Response("after close")});
}

TEST_F(HttpServerTest, DropsAnswersForAClosedConnectionOrAGoneServer) {
  {
    std::lock_guard<std::mutex> lock(owner.m);
    owner.autoAnswer = false;
  }
  // Held by pointer so its socket can be closed mid-test with reset.
  auto gone = std::make_unique<Peer>(port);
  Peer stays(port);
  ASSERT_TRUE(gone->connected && stays.connected);
  ASSERT_TRUE(gone->Send(Post("/gone", "1")));
  ASSERT_TRUE(WaitUntil([&] { return owner.Requests() == 1; }));
  ASSERT_TRUE(stays.Send(Post("/stays", "2")));
  ASSERT_TRUE(WaitUntil([&] { return owner.Requests() == 2; }));
  const auto calls = owner.Calls();
  const ConnId goneId = calls[0].connId;
  gone.reset();
  ASSERT_TRUE(WaitUntil([&] {
    const auto st = owner.States(goneId);
    return !st.empty() && st.back() == ConnectionState::Closed;
  }));
  // The connection is already Closed, so this answer goes nowhere.
  calls[0].respond("too late");  // dropped, nothing else happens
  calls[1].respond("in time");
  EXPECT_EQ(stays.Responses(1), std::vector<std::string>{Response("in time")});
  // The dropped answer caused no further state change.
  EXPECT_EQ(owner.States(goneId).back(), ConnectionState::Closed);

  ASSERT_TRUE(stays.Send(Post("/stays", "3")));
  ASSERT_TRUE(WaitUntil([&] { return owner.Requests() == 3; }));
  // A copy of the responder, kept past the server's lifetime.
  const ServerResponseCbk orphan = owner.Calls().back().respond;
  server.reset();
  orphan("after the server");  // must neither crash nor write
  // Destroying the server also closed the remaining connection.
  EXPECT_TRUE(stays.ClosedByServer());
}

TEST_F(HttpServerTest, ReportsNothingWithoutARequestHandler) {
  std::mutex m;
  std::string seen;
  // A second server with no request handler; bytes go to the read handler unparsed.
  Server raw("127.0.0.1", 0, 16, "raw");
  raw.SetHandleConnRead([&](std::string, Buffer buf) {
    std::lock_guard<std::mutex> lock(m);
    // Reads may arrive in pieces, so the wait below compares the concatenation.
    seen.append(buf->begin(), buf->end());
  });
  const int rawPort = ListenOnFreePort(raw);
  ASSERT_GT(rawPort, 0);
  Peer peer(rawPort);
  ASSERT_TRUE(peer.connected);
  ASSERT_TRUE(peer.Send("GE\x01T garbage\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return seen == "GE\x01T garbage\r\n\r\n";
  }));
  // Not parsed, so not closed for it either.
  EXPECT_FALSE(peer.ClosedByServer(100ms));
}

TEST_F(HttpServerTest, ClosesTheConnectionWhenARequestIsDroppedUnanswered) {
  Server s("127.0.0.1", 0, 16, "throws");
  std::atomic<int> seen{0};
  s.SetHandleServerRequest([&](std::string, Error err, std::shared_ptr<HttpRequest> req, ServerResponseCbk respond) {
    if (err->first != 0) return;
    // The exception leaves the handler before respond is called, so the second request is never
    // answered.
    if (++seen == 2) throw std::runtime_error("owner failed");  // drops the responder
    respond(req->path);
  });
  const int p = ListenOnFreePort(s);
  ASSERT_GT(p, 0);
  Peer peer(p);
  ASSERT_TRUE(peer.connected);
  // Three requests in one write, so all three are parsed from the same read.
  ASSERT_TRUE(peer.Send("GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\nGET /third HTTP/1.1\r\n\r\n"));
  // The first is answered; the third must not be taken for the answer of the
  // second, so the connection ends there.
  EXPECT_EQ(peer.Responses(3), std::vector<std::string>{Response("/first")});
  EXPECT_TRUE(peer.ClosedByServer());
  // The handler still sees the third request, although its answer never goes out.
  EXPECT_TRUE(WaitUntil([&] { return seen.load() == 3; }));

  // Other connections go on.
  Peer next(p);
  // A fresh connection on the same server is served normally.
  ASSERT_TRUE(next.connected);
  ASSERT_TRUE(next.Send("GET /fourth HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(next.Responses(1), std::vector<std::string>{Response("/fourth")});
}

}  // namespace

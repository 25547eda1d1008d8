// The HTTPS client against a real TLS server on 127.0.0.1: a small Python
// server with a certificate made by openssl.
//
// ctest runs every test in a process of its own, and each process starts its
// own server. What does not change between them is made once and shared: the
// certificates, and the path of the real Python interpreter (a "python3" on
// the PATH may be a version-manager shim that costs seconds per start). They
// live in a directory beside the test binary, made under a file lock by the
// first process that needs them; remove it to have them made again.

#include "net/http_client.h"

#include "net/impl/curl_http_client.h"
#include "tools/impl/stl_threadpool_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

using Client = HttpClient<HttpClientImpl, ThreadPoolImpl>;

// Python handler for the test server; only POST is answered. /status500 replies 500 with "boom".
// /partial declares 100 bytes, sends 5 and stalls 10 s. /big declares 65 MiB and writes it in 1
// MiB chunks, ignoring the error once the client hangs up. Any other path echoes the request
// target, Content-Type and User-Agent, each ending in a newline, then the body. Binding port 0
// lets the kernel pick a free port; the text appended at spawn from testsupport::kPythonServeTls
// continues the script.
constexpr const char* kServerScript = R"PY(
import http.server, os, ssl, sys, threading, time

cert, key = sys.argv[1], sys.argv[2]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, out):
        self.send_response(code)
        self.send_header("Content-Length", str(len(out)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(out)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n) if n > 0 else b""
        if self.path.startswith("/status500"):
            self.reply(500, b"boom")
        elif self.path.startswith("/partial"):
            # Promises 100 bytes, sends 5, then stalls.
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"hello")
            self.wfile.flush()
            time.sleep(10)
        elif self.path.startswith("/big"):
            total = 65 * 1024 * 1024
            self.send_response(200)
            self.send_header("Content-Length", str(total))
            self.end_headers()
            chunk = b"x" * (1024 * 1024)
            try:
                for _ in range(65):
                    self.wfile.write(chunk)
            except Exception:
                pass
        else:
            head = self.path + "\n" + self.headers.get("Content-Type", "") + "\n" + \
                   self.headers.get("User-Agent", "") + "\n"
            self.reply(200, head.encode() + body)

srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
)PY";

// Asks the shell whether the name resolves to a command; exit status 0 means it does.
bool HaveTool(const std::string& name) { return testsupport::RunCommand("command -v " + name) == 0; }

using testsupport::Child;
using testsupport::Spawn;
using testsupport::Stop;

// Per-process state of the test server, reached through g_server; when both reasons are empty the
// server is running and port holds its port.
struct TlsServer {
  std::string skip_reason;  // tools missing: tests skip
  std::string failure;      // tools present but set-up failed: tests fail
  // The shared directory beside the binary, holding the certificates, their keys, the lock and the
  // remembered interpreter path.
  std::filesystem::path dir;
  std::string cert;        // the server's self-signed certificate
  std::string other_cert;  // an unrelated certificate, as a CA that does not trust it
  // The spawned Python server; TearDownTestSuite ends it with Stop.
  Child child;
  // Stays 0 unless the server reported a positive port.
  int port = 0;

  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
};

// Made in SetUpTestSuite and deleted in TearDownTestSuite; tests only read it in between.
TlsServer* g_server = nullptr;

// Certificates are valid for a year and made again after a month.
constexpr auto kCertReuse = std::chrono::hours(24 * 30);

// Example: a binary /b/tests/http_client_test uses /b/tests/http_client_test.shared; when
// /proc/self/exe cannot be read, a fixed name under the temp directory is used instead.
std::filesystem::path SharedDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::temp_directory_path() / "qv_http_client_test.shared";
  return exe.parent_path() / (exe.filename().string() + ".shared");
}

// False when the file is missing or unreadable, or older than kCertReuse; a reused certificate
// therefore still has about 335 of its 365 days left.
bool UsableCert(const std::filesystem::path& pem) {
  std::error_code ec;
  const auto made = std::filesystem::last_write_time(pem, ec);
  if (ec) return false;
  return std::filesystem::file_time_type::clock::now() - made < kCertReuse;
}

// Made under new names and then renamed, so a reader never sees half a file.
bool MakeCert(const std::filesystem::path& dir, const std::string& name) {
  // The key is renamed before the certificate, and UsableCert looks only at the .pem, so a present
  // .pem implies its key is already in place.
  const std::string key = (dir / (name + ".key")).string();
  const std::string pem = (dir / (name + ".pem")).string();
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                          " -keyout '" + key + ".new' -out '" + pem + ".new'"
                          " -days 365 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1";
  std::error_code ec;
  if (testsupport::RunCommand(cmd) != 0) return false;
  std::filesystem::rename(key + ".new", key, ec);
  // The second rename runs only if the first succeeded; ec then reports whichever one failed.
  if (!ec) std::filesystem::rename(pem + ".new", pem, ec);
  return !ec;
}

// The interpreter "python3" stands for, as an absolute path, or "" when it
// cannot be told.
std::string ResolvePython() {
  // -I stops environment variables and user paths from changing what runs; stderr is dropped so
  // only the printed path is read.
  FILE* out = popen("python3 -I -c 'import sys; print(sys.executable)' 2>/dev/null", "r");
  if (out == nullptr) return "";
  char line[4096] = {0};
  const bool got = std::fgets(line, sizeof(line), out) != nullptr;
  pclose(out);
  if (!got) return "";
  std::string path(line);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  // Only an absolute path to an executable file is accepted; a relative name or any other text
  // gives "".
  return (!path.empty() && path[0] == '/' && access(path.c_str(), X_OK) == 0) ? path : "";
}

// Holds an exclusive lock on a file for its lifetime; waits at most 60 s.
class FileLock {
 public:
  // O_CLOEXEC keeps the descriptor, and with it the lock, out of child processes such as the
  // spawned server.
  explicit FileLock(const std::filesystem::path& file)
      : fd_(open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
    if (fd_ < 0) return;
    // Polls the non-blocking lock so the wait can end after 60 s; locked_ stays false when the
    // open failed or the wait ran out.
    locked_ = testsupport::WaitUntil([&] { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }, 60s);
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // also releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// Fills s->dir, s->cert, s->other_cert and `python` from the shared
// directory, making what is missing or too old. False with s->failure set.
bool PrepareSharedFiles(TlsServer* s, std::string* python) {
  s->dir = SharedDir();
  std::error_code ec;
  std::filesystem::create_directories(s->dir, ec);
  if (ec) {
    s->failure = "cannot make " + s->dir.string();
    return false;
  }
  // The lock is held until return, so test processes started together check and make the shared
  // files one at a time.
  FileLock lock(s->dir / "lock");
  if (!lock.locked()) {
    s->failure = "cannot lock " + (s->dir / "lock").string();
    return false;
  }
  for (const std::string name : {"server", "other"}) {
    // Each certificate is made only when its .pem is missing or too old; any failure fails set-up.
    if (!UsableCert(s->dir / (name + ".pem")) && !MakeCert(s->dir, name)) {
      s->failure = "openssl could not make the test certificates";
      return false;
    }
  }
  s->cert = (s->dir / "server.pem").string();
  s->other_cert = (s->dir / "other.pem").string();

  const std::filesystem::path remembered = s->dir / "python";
  // Reads the path an earlier process remembered; a missing file leaves python empty.
  std::ifstream(remembered) >> *python;
  // A remembered path that no longer runs is resolved again.
  if (python->empty() || access(python->c_str(), X_OK) != 0) {
    *python = ResolvePython();
    // When resolution fails, the bare name is used and nothing is stored, so the next process
    // tries resolving again.
    if (python->empty()) {
      *python = "python3";  // found on the PATH at each start
    } else {
      // Only a resolved absolute path is stored.
      std::ofstream(remembered, std::ios::trunc) << *python << "\n";
    }
  }
  return true;
}

void StartServer(TlsServer* s) {
  // Missing tools make every test skip; errors after this point make them fail.
  if (!HaveTool("openssl")) {
    s->skip_reason = "openssl is not installed";
    return;
  }
  if (!HaveTool("python3")) {
    s->skip_reason = "python3 is not installed";
    return;
  }
  std::string python;
  // PrepareSharedFiles sets failure itself when it returns false.
  if (!PrepareSharedFiles(s, &python)) return;
  // Filled by Spawn with the line the server prints, which holds its port.
  std::string line;
  // -I -S: only the standard library, nothing from the environment.
  if (!Spawn({python, "-I", "-S", "-c", std::string(kServerScript) + testsupport::kPythonServeTls, s->cert, (s->dir / "server.key").string()}, &s->child,
             &line)) {
    s->failure = "the test server did not start";
    return;
  }
  // atoi gives 0 for text that is not a number, which the next line reports as a failure.
  s->port = std::atoi(line.c_str());
  if (s->port <= 0) s->failure = "the test server gave no port: " + line;
}

class HttpsTest : public ::testing::Test {
 protected:
  // Runs once per process before its first HttpsTest test, so all of them share one server.
  static void SetUpTestSuite() {
    // Dying on a write to a closed connection is no way to end a test.
    signal(SIGPIPE, SIG_IGN);
    g_server = new TlsServer;
    StartServer(g_server);
  }
  static void TearDownTestSuite() {
    Stop(&g_server->child);  // the shared files stay for the next process
    delete g_server;
    g_server = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp skips the test body too; the assertion fails every test when set-up went
    // wrong.
    if (!g_server->skip_reason.empty()) GTEST_SKIP() << g_server->skip_reason;
    ASSERT_TRUE(g_server->failure.empty()) << g_server->failure;
  }

  // A client that trusts the test server and ignores proxies of the environment.
  static void Trusting(HttpClientImpl& c) {
    // The server's own self-signed certificate is the CA file, so verification stays on and still
    // succeeds.
    c.SetProxy(false);
    c.SetSSLFile(g_server->cert);
  }

  static void Trusting(Client& c) {
    // The same settings on the pooled client, which uses them for its pooled and synchronous
    // exchanges.
    c.SetProxy(false);
    c.SetSSLFile(g_server->cert);
  }

  static const std::vector<std::string>& FormHeaders() {
    // Each header is one "Name:value" string; the vector is built once and shared by every call.
    static const std::vector<std::string> h{"Content-Type:application/x-www-form-urlencoded"};
    return h;
  }
};

// The echo answer: request target, Content-Type, User-Agent, then the body.
struct Echo {
  std::string target;
  std::string content_type;
  std::string user_agent;
  std::string body;
};

// Example: "/echo?q=1\nCT\nUA\nx=1" gives target "/echo?q=1", content_type "CT", user_agent "UA"
// and body "x=1". The body is everything after the third newline, so it may hold newlines and zero
// bytes; with fewer than three newlines, as in an error body, every field stays empty.
Echo ParseEcho(const std::string& data) {
  Echo e;
  size_t a = data.find('\n');
  size_t b = a == std::string::npos ? a : data.find('\n', a + 1);
  size_t c = b == std::string::npos ? b : data.find('\n', b + 1);
  if (c == std::string::npos) return e;
  e.target = data.substr(0, a);
  e.content_type = data.substr(a + 1, b - a - 1);
  e.user_agent = data.substr(b + 1, c - b - 1);
  e.body = data.substr(c + 1);
  return e;
}

// ---------------------------------------------------------------------------
// Time limits

TEST(HttpTimeLimits, ConvertsSecondsAndNeverGivesLibcurlsNoLimit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Total is the timeout in ms, and connect is three quarters of it; both are at least 1 and at
  // most one hour. So 2.0 s gives 1500 and 2000, 0.0004 s and NaN give 1 and 1, and 1e12 or
  // infinity give 2700000 and 3600000. No input yields 0, which libcurl takes as no limit.
  struct Case {
    double timeout_sec;
    long connect_ms;
    long total_ms;
  } cases[] = {
      {2.0, 1500, 2000},     {0.5, 375, 500},        {10.0, 7500, 10000},
      {0.002, 1, 2},         {0.001, 1, 1},          {0.0004, 1, 1},
      {0.0, 1, 1},           {-3.0, 1, 1},           {nan, 1, 1},
      {-inf, 1, 1},          {3600.0, 2700000, 3600000},
      {1e12, 2700000, 3600000}, {inf, 2700000, 3600000},
  };
  for (const Case& c : cases) {
    HttpTimeLimits l = ComputeHttpTimeLimits(c.timeout_sec);
    EXPECT_EQ(l.connect_ms, c.connect_ms) << "timeout " << c.timeout_sec;
    EXPECT_EQ(l.total_ms, c.total_ms) << "timeout " << c.timeout_sec;
  }
}

// ---------------------------------------------------------------------------
// Encoding

TEST(HttpClientImplEncoding, PercentEncodesEveryByteButUnreservedOnesAndDecodesBack) {
  HttpClientImpl c;
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"x y", "x%20y"},
      {"1&2=3", "1%262%3D3"},
      {"a+b/c?d#e%", "a%2Bb%2Fc%3Fd%23e%25"},
      {"\xe4\xb8\xad\xe6\x96\x87", "%E4%B8%AD%E6%96%87"},  // UTF-8 of two Chinese characters
      {std::string("a\0b", 3), "a%00b"},
      {"\r\n\xff", "%0D%0A%FF"},
  };
  // Bytes A–Z, a–z, 0–9 and -._~ pass unchanged; every other byte, zero and 0xFF included, becomes
  // % and two upper-case hex digits, and URLDecode turns each output back into its input.
  for (const Case& k : cases) {
    EXPECT_EQ(c.URLEncode(k.in), k.out);
    EXPECT_EQ(c.URLDecode(k.out), k.in);
  }
}

// ---------------------------------------------------------------------------
// Exchanges with HttpClientImpl

TEST_F(HttpsTest, PostsTheBodyBytesUnchangedWithVerificationOnAndTheServerTrusted) {
  HttpClientImpl c;
  Trusting(c);
  // A zero byte inside the body must not cut it short.
  const std::string body = std::string("a=1%262&b=x%20y\0tail", 20);
  // The explicit length 20 keeps the zero byte and "tail"; the echo must return all 20 bytes, with
  // the already-encoded text not encoded again and the query as given.
  HttpResponse r = c.Post(g_server->Url("/echo?q=1"), body, FormHeaders(), 5.0);
  ASSERT_EQ(r.errCode, 0) << r.errMsg;
  EXPECT_TRUE(r.errMsg.empty());
  Echo e = ParseEcho(r.data);
  EXPECT_EQ(e.target, "/echo?q=1");
  EXPECT_EQ(e.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(e.body, body);
}

TEST_F(HttpsTest, ReportsEachVerificationSettingsOutcome) {
  // Code 60 is libcurl's peer verification failure; with verification off, the CA file no longer
  // matters.
  struct Case {
    const char* name;
    bool verify;
    std::string ca_file;
    int err_code;
  } cases[] = {
      {"verification on, server's certificate as CA", true, g_server->cert, 0},
      {"verification on, unrelated CA", true, g_server->other_cert, 60},
      {"verification off", false, "", 0},
      {"verification off, unrelated CA", false, g_server->other_cert, 0},
  };
  for (const Case& k : cases) {
    HttpClientImpl c;
    c.SetProxy(false);
    c.SetSSLVerify(k.verify);
    if (!k.ca_file.empty()) c.SetSSLFile(k.ca_file);
    HttpResponse r = c.Post(g_server->Url("/echo?token=SECRET-TOKEN"), "pw=SECRET-VALUE",
                            FormHeaders(), 5.0);
    EXPECT_EQ(r.errCode, k.err_code) << k.name << ": " << r.errMsg;
    if (k.err_code == 0) {
      EXPECT_EQ(ParseEcho(r.data).body, "pw=SECRET-VALUE") << k.name;
    } else {
      // The exact text shows that neither the query token nor the form value appears; res= is
      // empty because no answer arrived, and a failure's to_string is "code:errMsg".
      EXPECT_EQ(r.errMsg, "Post err=60 msg=SSL peer certificate or SSH remote key was not OK res=")
          << k.name;
      EXPECT_TRUE(r.data.empty()) << k.name;
      EXPECT_EQ(r.to_string(), "60:" + r.errMsg) << k.name;
    }
  }
}

TEST_F(HttpsTest, VerificationIsOnUnlessSwitchedOff) {
  HttpClientImpl c;
  c.SetProxy(false);
  // No SetSSLVerify call: a client left at its defaults still rejects a server its CA file does
  // not vouch for.
  c.SetSSLFile(g_server->other_cert);
  HttpResponse r = c.Post(g_server->Url("/echo"), "x=1", FormHeaders(), 5.0);
  EXPECT_EQ(r.errCode, 60) << r.errMsg;
}

TEST_F(HttpsTest, AnErrorStatusCompletesWithItsBody) {
  HttpClientImpl c;
  Trusting(c);
  HttpResponse r = c.Post(g_server->Url("/status500"), "x=1", FormHeaders(), 5.0);
  // An HTTP 500 is an answer, not a transport error, so errCode stays 0 and to_string of a success
  // is the body alone.
  EXPECT_EQ(r.errCode, 0) << r.errMsg;
  EXPECT_EQ(r.data, "boom");
  EXPECT_EQ(r.to_string(), "boom");
}

TEST_F(HttpsTest, ATimedOutAnswerKeepsItsBytesButTheErrorTextOnlyCountsThem) {
  HttpClientImpl c;
  Trusting(c);
  // The 1 s limit ends the exchange while /partial stalls 10 s with 95 bytes still owed; 28 is
  // libcurl's timeout code.
  HttpResponse r = c.Post(g_server->Url("/partial"), "x=1", FormHeaders(), 1.0);
  EXPECT_EQ(r.errCode, 28) << r.errMsg;
  EXPECT_EQ(r.data, "hello");
  EXPECT_EQ(r.errMsg.rfind("Post err=28 msg=", 0), 0u) << r.errMsg;
  // The message counts the received bytes but never quotes them; to_string of a failure with data
  // appends " data=" and the bytes.
  EXPECT_NE(r.errMsg.find(" res=[5 bytes received]"), std::string::npos) << r.errMsg;
  EXPECT_EQ(r.errMsg.find("hello"), std::string::npos) << r.errMsg;
  EXPECT_EQ(r.to_string(), "28:" + r.errMsg + " data=hello");
}

TEST_F(HttpsTest, AnAnswerBeyondTheBoundAbortsTheExchange) {
  HttpClientImpl c;
  Trusting(c);
  // With 60 s allowed, the end is expected to come from the size bound rather than the clock; 23
  // is libcurl's write error, and at most kHttpMaxResponseBytes are kept.
  HttpResponse r = c.Post(g_server->Url("/big"), "x=1", FormHeaders(), 60.0);
  EXPECT_EQ(r.errCode, 23) << r.errMsg;
  EXPECT_LE(r.data.size(), kHttpMaxResponseBytes);
}

TEST_F(HttpsTest, RefusesSchemesOtherThanHttpAndHttps) {
  HttpClientImpl c;
  c.SetProxy(false);
  // A file that really exists, so a refusal can only come from the scheme.
  const std::string file = (g_server->dir / "server.key").string();
  HttpResponse r = c.Get("file://" + file, {}, 2.0);
  EXPECT_EQ(r.errCode, 1) << r.errMsg;  // CURLE_UNSUPPORTED_PROTOCOL
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(r.errMsg.rfind("Get err=1 ", 0), 0u) << r.errMsg;
}

TEST_F(HttpsTest, ASilentServerEndsTheExchangeWithinItsTimeLimit) {
  // Never accepts: the kernel completes the TCP handshake, and then nothing
  // ever answers.
  testsupport::LoopbackListener silent(true, 64);
  ASSERT_GT(silent.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double timeout_sec;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;  // generous: only "it ends", not how fast
  } cases[] = {
      // The TLS handshake belongs to libcurl's connect phase: 300 ms here.
      {0.4, 250ms, 5000ms},
      {0.0, 0ms, 3000ms},
      {-1.0, 0ms, 3000ms},
      {nan, 0ms, 3000ms},
      {0.0002, 0ms, 3000ms},
  };
  // Zero, negative, NaN and tiny timeouts map to 1 ms limits, never libcurl's 0, so each of them
  // must also end with code 28 instead of hanging.
  for (const Case& k : cases) {
    HttpClientImpl c;
    Trusting(c);
    const auto start = std::chrono::steady_clock::now();
    HttpResponse r = c.Post(url, "x=1", FormHeaders(), k.timeout_sec);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.errCode, 28) << "timeout " << k.timeout_sec << ": " << r.errMsg;
    EXPECT_GE(took, k.at_least) << "timeout " << k.timeout_sec;
    EXPECT_LE(took, k.at_most) << "timeout " << k.timeout_sec;
  }
}

TEST_F(HttpsTest, AbortEndsAnExchangeUnderWayAtOnceAndEveryLaterOneWithoutSending) {
  // Accepted by the test itself, which then never answers the TLS hello.
  testsupport::LoopbackListener stalled;
  ASSERT_GT(stalled.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(stalled.port()) + "/x";
  Client c(2);
  Trusting(c);

  // With a 60 s limit, only Abort can end this exchange within the checks below.
  std::future<HttpResponse> underWay = c.Post(url, {}, "x=1", 60.0, nullptr);
  // Accepting lets the client send its TLS hello, which the test then leaves unanswered.
  const int fd = stalled.AcceptFd(10000ms);
  ASSERT_GE(fd, 0);
  // The client hello has arrived: the exchange is under way.
  EXPECT_TRUE(testsupport::WaitReadable(fd, std::chrono::steady_clock::now() + 10s));
  const auto abortedAt = std::chrono::steady_clock::now();
  // Abort acts on the whole client: the rest of the test shows that exchanges started afterwards
  // end too.
  c.Abort();
  ASSERT_EQ(underWay.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - abortedAt, 3s);
  const HttpResponse r = underWay.get();
  EXPECT_EQ(r.errCode, kHttpErrAborted) << r.errMsg;
  // kHttpErrAborted shows in messages as err=42.
  EXPECT_EQ(r.errMsg.rfind("Post err=42 msg=", 0), 0u) << r.errMsg;
  close(fd);

  // Later exchanges, pooled or not, end at once and never connect.
  std::atomic<int> callbacks{0};
  std::future<HttpResponse> later = c.Post(url, {}, "x=1", 60.0, [&](HttpResponse) { ++callbacks; });
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(later.get().errCode, kHttpErrAborted);
  // An aborted request still calls its callback, exactly once.
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(c.PostSync(url, {}, "x=1", 60.0).errCode, kHttpErrAborted);
  // No connection arrives within 300 ms, so neither later exchange connected.
  const int again = stalled.AcceptFd(300ms);
  EXPECT_LT(again, 0);
  if (again >= 0) close(again);
}

TEST_F(HttpsTest, VerboseOutputShowsNoTokenFormValueOrAnswer) {
  HttpClientImpl c;
  Trusting(c);
  c.SetVerbose(true);
  // The capture covers only this Post, so the log is the verbose output of one exchange.
  testing::internal::CaptureStderr();
  HttpResponse r = c.Post(g_server->Url("/echo?token=SECRET-TOKEN"), "pw=SECRET-VALUE",
                          FormHeaders(), 5.0);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.errCode, 0) << r.errMsg;
  EXPECT_NE(log.find("HttpClient: "), std::string::npos) << log;
  // The echoed answer contains both secrets as well, so this one check covers the URL, the form
  // body and the answer.
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// Forms and URLs of HttpClient

TEST(HttpClientForm, EncodesNamesAndValuesInNameOrder) {
  Client c(1);
  using Params = std::map<std::string, std::string>;
  struct Case {
    Params params;
    std::string form;
  } cases[] = {
      {{}, ""},
      {{{"b", "x y"}, {"a", "1&2"}}, "a=1%262&b=x%20y"},
      // A name cannot smuggle in another field or a second value.
      {{{"token", "T"}, {"x&token", "evil"}}, "token=T&x%26token=evil"},
      {{{"a=b", "c"}}, "a%3Db=c"},
      {{{"name", "\xe5\x90\x8d\xe5\xad\x97 A+B"}}, "name=%E5%90%8D%E5%AD%97%20A%2BB"},
      {{{"\xe9\x94\xae", ""}}, "%E9%94%AE="},
      {{{"k", std::string("a\0b", 3)}}, "k=a%00b"},
      {{{"safe-._~", "-._~"}}, "safe-._~=-._~"},
  };
  // std::map orders the names, so fields come out sorted; names and values are both encoded, so &
  // or = in a name cannot start a field or a value; an empty map gives "" and an empty value gives
  // "name=".
  for (const Case& k : cases) EXPECT_EQ(c.ParseParam(k.params), k.form);
}

TEST_F(HttpsTest, PostSyncSendsParamsInTheQueryAndTheFormBodyWithTheDefaultHeaders) {
  Client c(1);
  Trusting(c);
  const std::map<std::string, std::string> body_fields{
      {"account", "\xe8\xb4\xa6\xe6\x88\xb7 1"}, {"note", "a&b=c"}, {"x&account", "evil"}};
  // ParseParam does the encoding; PostSync sends the body string as given.
  const std::string body = c.ParseParam(body_fields);
  struct Case {
    std::map<std::string, std::string> params;
    std::string target;
  } cases[] = {
      {{}, "/echo"},
      {{{"token", "T k"}, {"x&token", "evil"}}, "/echo?token=T%20k&x%26token=evil"},
  };
  // With no params the target has no "?"; params are encoded into the query the same way as a
  // form.
  for (const Case& k : cases) {
    HttpResponse r = c.PostSync(g_server->Url("/echo"), k.params, body, 5.0);
    ASSERT_EQ(r.errCode, 0) << r.errMsg;
    Echo e = ParseEcho(r.data);
    EXPECT_EQ(e.target, k.target);
    EXPECT_EQ(e.content_type, "application/x-www-form-urlencoded");
    // The client adds this User-Agent and the form Content-Type on its own, as default headers.
    EXPECT_EQ(e.user_agent,
              "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/78.0.3904.97 Safari/537.36");
    EXPECT_EQ(e.body, "account=%E8%B4%A6%E6%88%B7%201&note=a%26b%3Dc&x%26account=evil");
  }
}

TEST_F(HttpsTest, PostSyncUsesTheVerificationSettings) {
  Client c(1);
  c.SetProxy(false);
  c.SetSSLFile(g_server->other_cert);
  // The token travels only in the query, and the failure message must not repeat it.
  HttpResponse r = c.PostSync(g_server->Url("/echo"), {{"token", "SECRET-TOKEN"}}, "a=1", 5.0);
  EXPECT_EQ(r.errCode, 60);
  EXPECT_EQ(r.errMsg.find("SECRET"), std::string::npos) << r.errMsg;
  // The change applies to the next PostSync of the same client.
  c.SetSSLVerify(false);
  r = c.PostSync(g_server->Url("/echo"), {}, "a=1", 5.0);
  EXPECT_EQ(r.errCode, 0) << r.errMsg;
}

// ---------------------------------------------------------------------------
// Pooled requests

TEST_F(HttpsTest, PooledPostsCallEachCallbackOnceWithTheOutcomeTheFutureHolds) {
  constexpr int kRequests = 16;
  Client c(4);
  Trusting(c);
  // Callbacks run on pool threads, possibly at the same time, so m guards both maps; each index
  // must be called once and see the body its own future holds.
  std::mutex m;
  std::map<int, int> calls;
  std::map<int, std::string> bodies;
  std::vector<std::future<HttpResponse>> futures;
  for (int i = 0; i < kRequests; ++i) {
    futures.push_back(c.Post(g_server->Url("/echo"), {}, "n=" + std::to_string(i), 5.0,
                             [&, i](HttpResponse r) {
                               std::lock_guard<std::mutex> lock(m);
                               ++calls[i];
                               bodies[i] = ParseEcho(r.data).body;
                             }));
  }
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(futures[i].wait_for(10s), std::future_status::ready);
    HttpResponse r = futures[i].get();
    EXPECT_EQ(r.errCode, 0) << r.errMsg;
    EXPECT_EQ(ParseEcho(r.data).body, "n=" + std::to_string(i));
  }
  std::lock_guard<std::mutex> lock(m);
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(calls[i], 1) << i;
    EXPECT_EQ(bodies[i], "n=" + std::to_string(i)) << i;
  }
}

TEST_F(HttpsTest, PooledPostWithoutCallbackStillFillsTheFuture) {
  Client c(1);
  Trusting(c);
  // A null callback is allowed; the future alone carries the outcome.
  std::future<HttpResponse> f = c.Post(g_server->Url("/echo"), {}, "a=1", 5.0, nullptr);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  HttpResponse r = f.get();
  EXPECT_EQ(r.errCode, 0) << r.errMsg;
  EXPECT_EQ(ParseEcho(r.data).body, "a=1");
}

TEST_F(HttpsTest, ACallbackThatThrowsNeitherLosesTheOutcomeNorStopsTheWorker) {
  // Both requests go to one client built with 1; the second finishing after the first callback
  // threw shows that the worker survived the exception.
  Client c(1);
  Trusting(c);
  std::atomic<int> calls{0};
  auto throwing = [&](HttpResponse) {
    ++calls;
    throw std::runtime_error("callback failure");
  };
  std::future<HttpResponse> f1 = c.Post(g_server->Url("/echo"), {}, "a=1", 5.0, throwing);
  std::future<HttpResponse> f2 = c.Post(g_server->Url("/echo"), {}, "a=2", 5.0, throwing);
  ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ParseEcho(f1.get().data).body, "a=1");
  EXPECT_EQ(ParseEcho(f2.get().data).body, "a=2");
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(HttpsTest, DestroyingTheClientFinishesAcceptedPostsAndRefusesLaterOnesThroughTheirCallback) {
  auto owner = std::make_unique<Client>(2);
  Client* c = owner.get();
  Trusting(*c);

  std::mutex m;
  std::map<int, int> calls;            // per chained request
  std::map<int, int> codes;            // its outcome
  std::map<int, bool> during_post;     // its callback ran before Post returned
  // The number of chained requests so far, which is also the id of the next one.
  int chained = 0;
  std::atomic<bool> chaining{false};
  std::atomic<int> first_calls{0};

  // The first request's callback keeps chaining requests, one at a time, until
  // the client refuses one: that happens once the destructor has begun.
  c->Post(g_server->Url("/echo"), {}, "first", 5.0, [&](HttpResponse) {
    ++first_calls;
    chaining = true;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      int id;
      {
        std::lock_guard<std::mutex> lock(m);
        id = chained++;
      }
      // True while Post runs; a callback that still sees it true ran inside Post, as a refused
      // request's callback does.
      std::atomic<bool> in_post{true};
      std::future<HttpResponse> f =
          c->Post(g_server->Url("/echo"), {}, "chained", 5.0, [&, id](HttpResponse r) {
            std::lock_guard<std::mutex> lock(m);
            ++calls[id];
            codes[id] = r.errCode;
            during_post[id] = in_post.load();
          });
      in_post = false;
      // Each chained request is awaited before the next is posted, so at most one is in flight.
      if (f.wait_for(10s) != std::future_status::ready) break;
      HttpResponse r = f.get();
      // kHttpErrNotRun (err=2) is the refusal once destruction has begun, and it ends the chain.
      if (r.errCode == kHttpErrNotRun) {
        EXPECT_EQ(r.errMsg, "Post err=2 msg=not run: the client is shutting down res=");
        break;
      }
    }
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return chaining.load(); }, 10s));
  // The destructor starts while the first callback is still chaining requests.
  owner.reset();  // returns once the chain has ended

  EXPECT_EQ(first_calls.load(), 1);
  std::lock_guard<std::mutex> lock(m);
  ASSERT_GE(chained, 1);
  for (int id = 0; id < chained; ++id) EXPECT_EQ(calls[id], 1) << id;
  const int last = chained - 1;
  // Only the last chained request was refused, and its callback ran inside Post; every earlier one
  // completed with 0 after Post had returned.
  EXPECT_EQ(codes[last], kHttpErrNotRun);
  EXPECT_TRUE(during_post[last]);
  for (int id = 0; id < last; ++id) {
    EXPECT_EQ(codes[id], 0) << id;
    EXPECT_FALSE(during_post[id]) << id;
  }
}

// ---------------------------------------------------------------------------
// Process-wide start-up and clean-up of libcurl

// Counts the library's start-ups and clean-ups and notices overlaps.
class CountingCurl : public HttpClientImpl {
 public:
  // Static, so shared by every instance on every thread; CurlLibraryTest resets them before each
  // test.
  static std::atomic<int> inits;
  static std::atomic<int> cleanups;
  static std::atomic<bool> started;
  static std::atomic<int> faults;

  void InitOnce() override {
    // exchange returns the old value, so true means a second start-up with no clean-up between;
    // the check comes before the real start-up.
    if (started.exchange(true)) ++faults;
    ++inits;
    HttpClientImpl::InitOnce();
  }
  void CleanupOnce() override {
    HttpClientImpl::CleanupOnce();
    ++cleanups;
    // The flag is cleared only after the real clean-up; a clean-up while not started counts as a
    // fault.
    if (!started.exchange(false)) ++faults;
  }
};
std::atomic<int> CountingCurl::inits{0};
std::atomic<int> CountingCurl::cleanups{0};
std::atomic<bool> CountingCurl::started{false};
std::atomic<int> CountingCurl::faults{0};

using CountingClient = HttpClient<CountingCurl, ThreadPoolImpl>;

class CurlLibraryTest : public ::testing::Test {
 protected:
  // Counters are process-wide, so each test starts them from zero.
  void SetUp() override {
    CountingCurl::inits = 0;
    CountingCurl::cleanups = 0;
    CountingCurl::started = false;
    CountingCurl::faults = 0;
  }
};

TEST_F(CurlLibraryTest, StartsWithTheFirstClientAndCleansUpAfterTheLast) {
  auto a = std::make_unique<CountingClient>(1);
  // The first client starts the library and only the last one cleans it up; a client made after
  // that starts it again, giving 2 start-ups and 2 clean-ups.
  EXPECT_EQ(CountingCurl::inits.load(), 1);
  auto b = std::make_unique<CountingClient>(1);
  EXPECT_EQ(CountingCurl::inits.load(), 1);
  a.reset();
  EXPECT_EQ(CountingCurl::cleanups.load(), 0);
  // b still works after a is gone, so the library stayed started.
  EXPECT_EQ(b->URLEncode("a b"), "a%20b");
  b.reset();
  EXPECT_EQ(CountingCurl::cleanups.load(), 1);
  auto c = std::make_unique<CountingClient>(1);
  EXPECT_EQ(CountingCurl::inits.load(), 2);
  c.reset();
  EXPECT_EQ(CountingCurl::cleanups.load(), 2);
  EXPECT_EQ(CountingCurl::faults.load(), 0);
}

TEST_F(CurlLibraryTest, ClientsComingAndGoingOnSeveralThreadsNeverOverlapStartUpAndCleanUp) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::atomic<int> unstarted_use{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        CountingClient c(1);
        // While a client exists, the library must be started and URLEncode must work.
        if (!CountingCurl::started.load()) ++unstarted_use;
        if (c.URLEncode("a b") != "a%20b") ++unstarted_use;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(CountingCurl::faults.load(), 0);
  EXPECT_EQ(unstarted_use.load(), 0);
  EXPECT_GE(CountingCurl::inits.load(), 1);
  // Every start-up is matched by one clean-up, and the library ends stopped.
  EXPECT_EQ(CountingCurl::inits.load(), CountingCurl::cleanups.load());
  EXPECT_FALSE(CountingCurl::started.load());
}

}  // namespace

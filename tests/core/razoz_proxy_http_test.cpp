// The platform REST client: the answer check as a table, the choice of the CA
// bundle on scratch files, and exchanges over real TLS with a small Python
// server on 127.0.0.1 whose certificate openssl makes.
//
// The certificates are made once and shared by the test processes, in a
// directory beside the test binary, under a file lock; remove it to have
// them made again.

#include "QVRazozProxyHttp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QVTools.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using DEVezoROR::ParsePost;
using DEVezoROR::QVRazozProxyHttp;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Expected text when a failure has code 77 and its transport message mentions SSL: the table below
// expects it for "Problem with the SSL CA cert" but not for "bad cert file", where the transport's
// own text is passed through instead.
const std::string kHint77 =
    "本地SSL证书验证错误(77)，请在配置<caFile>中指定可信的CA证书文件后重试；"
    "仅当无法修复证书信任时，才可添加配置<disableSSLVerify>1</disableSSLVerify>禁用证书验证（不安全）。";
// Same hint for code 35, differing from the 77 hint only in the number in parentheses; it applies,
// again, only when the transport message mentions SSL.
const std::string kHint35 =
    "本地SSL证书验证错误(35)，请在配置<caFile>中指定可信的CA证书文件后重试；"
    "仅当无法修复证书信任时，才可添加配置<disableSSLVerify>1</disableSSLVerify>禁用证书验证（不安全）。";

// The JSON library's own text for what `f` does wrong.
std::string LibraryError(const std::function<void()>& f) {
  // Runs `f` and returns the exception's what() text, so expectations follow whatever wording the
  // linked JSON library produces; "(no error)" comes back if nothing throws, which makes any
  // expectation built from it fail visibly.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Parses `body` and throws the result away; the parse_error text it yields is what ParsePost is
// expected to report for a completed answer that is not JSON.
std::string ParseErrorOf(const std::string& body) {
  return LibraryError([&] {
    const Json parsed = Json::parse(body);
    (void)parsed;
  });
}

// Asking the JSON library for a number as a string throws a type_error; its text is the expected
// error when respCode or respMsg arrives as a number.
std::string TypeErrorOfNumberAsText() {
  return LibraryError([] { (void)Json(0).get<std::string>(); });
}

// A transport-level success: errCode keeps HttpResponse's default and only the body is set.
HttpResponse Completed(const std::string& body) {
  HttpResponse r;
  r.data = body;
  return r;
}

// A transport failure with its code and message; `body` holds whatever part of an answer arrived
// before the failure, as in the time-out case of the table.
HttpResponse Failed(int code, const std::string& msg, const std::string& body = "") {
  HttpResponse r;
  r.errCode = code;
  r.errMsg = msg;
  r.data = body;
  return r;
}

// A failure with code 77 whose CA bundle could not be read.
HttpResponse CAFileFailed(const std::string& path, const std::string& why) {
  // Builds on the plain 77 failure; the table expects caFilePath and caFileError, once set, to
  // replace the trust hint with the file name and its cause.
  HttpResponse r = Failed(77, "Post err=77 msg=Problem with the SSL CA cert (path? access rights?) res=");
  r.caFilePath = path;
  r.caFileError = why;
  return r;
}

// What the client says when the CA bundle at `path` could not be read.
std::string CAFileUnreadable(const std::string& path, const std::string& why) {
  // Expected text for an unreadable bundle: the path followed by the system's reason in full-width
  // parentheses.
  return "本地SSL CA证书文件无法读取(77)：" + path + "（" + why + "）";
}

// The head object ParsePost fills in; an envelope without respMsg still yields "" for it, as the
// "top-level success without data" row shows.
Json Head(const std::string& code, const std::string& msg) { return Json{{"respCode", code}, {"respMsg", msg}}; }

// ---------------------------------------------------------------------------
// The answer check

TEST(ParsePost, JudgesEveryAnswerByTransportPageAndEnvelope) {
  // Sentinel for head and data: a row expecting `untouched` checks that ParsePost did not write
  // that output at all. Refusals still fill head but never data, and transport or parse failures
  // touch neither.
  const Json untouched = "untouched";
  // On success err must still hold the caller's text afterwards, so ParsePost only writes err when
  // it fails.
  const std::string before = "caller's text";
  // One row per kind of answer. Worked examples from the rows: "10000000" fails at the top level
  // but succeeds inside "ro"; the payload always comes from the top-level "data", never from ro's;
  // when both envelopes are present the top-level one decides; a body starting with "<html" or
  // "<!DOCTYPE" at its first byte is returned verbatim, while " <html>" or "<p>" gets the parser's
  // error.
  struct Case {
    const char* name;
    HttpResponse res;
    bool ok;
    std::string err;
    Json head;
    Json data;
  } cases[] = {
      {"77 with SSL gets its hint", Failed(77, "Post err=77 msg=Problem with the SSL CA cert res="), false,
       kHint77, untouched, untouched},
      {"77 with an unreadable CA file names the file and the cause, no hint",
       CAFileFailed("/etc/ca.pem", "Too many open files"), false,
       CAFileUnreadable("/etc/ca.pem", "Too many open files"), untouched, untouched},
      {"aborted by the clean-up", Failed(kHttpErrAborted, "Post err=42 msg=Callback aborted res="), false,
       QVRazozProxyHttp::kErrClosing, untouched, untouched},
      {"35 with SSL gets its hint", Failed(35, "Post err=35 msg=SSL connect error res="), false, kHint35,
       untouched, untouched},
      {"77 without SSL: the transport's text", Failed(77, "Post err=77 msg=bad cert file res="), false,
       "77:Post err=77 msg=bad cert file res=", untouched, untouched},
      {"35 without SSL: the transport's text", Failed(35, "Post err=35 msg=handshake res="), false,
       "35:Post err=35 msg=handshake res=", untouched, untouched},
      {"60 (untrusted) gets no hint", Failed(60, "Post err=60 msg=SSL peer certificate was not OK res="), false,
       "60:Post err=60 msg=SSL peer certificate was not OK res=", untouched, untouched},
      {"time-out with part of a body", Failed(28, "Post err=28 msg=Timeout res=[3 bytes received]", "{\"r"),
       false, "28:Post err=28 msg=Timeout res=[3 bytes received] data={\"r", untouched, untouched},
      {"completed with an empty body", Completed(""), false, "", untouched, untouched},
      {"HTML page", Completed("<html><body>502 Bad Gateway</body></html>"), false,
       "<html><body>502 Bad Gateway</body></html>", untouched, untouched},
      {"HTML page with a doctype first", Completed("<!DOCTYPE html>\n<html>\n<p>busy</p></html>"), false,
       "<!DOCTYPE html>\n<html>\n<p>busy</p></html>", untouched, untouched},
      {"'<' without <html>", Completed("<p>busy</p>"), false, ParseErrorOf("<p>busy</p>"), untouched, untouched},
      {"<html> not at the first byte", Completed(" <html></html>"), false, ParseErrorOf(" <html></html>"),
       untouched, untouched},
      {"text after the value", Completed("{\"respCode\":\"0000\"} x"), false,
       ParseErrorOf("{\"respCode\":\"0000\"} x"), untouched, untouched},
      {"comments are no JSON", Completed("{\"respCode\":\"0000\"} // ok"), false,
       ParseErrorOf("{\"respCode\":\"0000\"} // ok"), untouched, untouched},
      {"top-level success with data", Completed(R"({"respCode":"0000","respMsg":"ok","data":{"a":[1,"x"]}})"),
       true, before, Head("0000", "ok"), Json{{"a", {1, "x"}}}},
      {"top-level success without data", Completed(" {\"respCode\":\"0000\"}\r\n"), true, before,
       Head("0000", ""), nullptr},
      {"top-level 10000000 fails", Completed(R"({"respCode":"10000000"})"), false, "10000000:",
       Head("10000000", ""), untouched},
      {"top-level refusal", Completed(R"({"respCode":"20104","respMsg":"密码错误","data":1})"), false,
       "20104:密码错误", Head("20104", "密码错误"), untouched},
      {"nested 10000000 succeeds, payload from the top", Completed(
           R"({"ro":{"respCode":"10000000","respMsg":"成功","data":"inner"},"data":[1,2]})"),
       true, before, Head("10000000", "成功"), Json{1, 2}},
      {"nested 0000 without data", Completed(R"({"ro":{"respCode":"0000","respMsg":"ok"}})"), true, before,
       Head("0000", "ok"), nullptr},
      {"nested empty", Completed(R"({"ro":{}})"), false, ":", Head("", ""), untouched},
      {"nested not an object", Completed(R"({"ro":"x"})"), false, ":", Head("", ""), untouched},
      {"nested refusal", Completed(R"({"ro":{"respCode":"9999","respMsg":"系统繁忙"},"data":1})"), false,
       "9999:系统繁忙", Head("9999", "系统繁忙"), untouched},
      {"both envelopes: a failing top level decides",
       Completed(R"({"respCode":"1001","respMsg":"bad","ro":{"respCode":"0000"},"data":1})"), false, "1001:bad",
       Head("1001", "bad"), untouched},
      {"both envelopes: a succeeding top level decides",
       Completed(R"({"respCode":"0000","ro":{"respCode":"9"},"data":2})"), true, before, Head("0000", ""), 2},
      {"code of another type", Completed(R"({"respCode":0})"), false, TypeErrorOfNumberAsText(), untouched,
       untouched},
      {"message of another type", Completed(R"({"respCode":"0000","respMsg":5})"), false,
       TypeErrorOfNumberAsText(), untouched, untouched},
      {"nested code of another type", Completed(R"({"ro":{"respCode":1}})"), false, TypeErrorOfNumberAsText(),
       untouched, untouched},
      {"array", Completed("[1,2]"), false, "unknown response data", untouched, untouched},
      {"number", Completed("42"), false, "unknown response data", untouched, untouched},
      {"text", Completed("\"0000\""), false, "unknown response data", untouched, untouched},
      {"null", Completed("null"), false, "unknown response data", untouched, untouched},
      {"object of neither envelope", Completed(R"({"data":{"respCode":"0000"}})"), false,
       "unknown response data", untouched, untouched},
  };
  // Each case starts from fresh copies of the sentinels, so a value left over from an earlier row
  // cannot hide a missing write.
  for (const Case& c : cases) {
    std::string err = before;
    Json head = untouched;
    Json data = untouched;
    EXPECT_EQ(ParsePost(c.res, err, &head, &data), c.ok) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(head, c.head) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
    // The empty completed body is the one failure whose error text is empty, since the body itself
    // is returned as the text; every other failure must explain itself.
    if (!c.ok && c.name != std::string("completed with an empty body")) {
      EXPECT_FALSE(err.empty()) << c.name << ": a failure always says why";
    }

    // Without places for head and data the verdict and the text are the same.
    std::string bare = before;
    // The same answer judged with null head and data pointers must give the same verdict and error
    // text, so ParsePost never needs those places to decide.
    EXPECT_EQ(ParsePost(c.res, bare, nullptr, nullptr), c.ok) << c.name;
    EXPECT_EQ(bare, c.err) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The CA bundle

TEST(CABundleChoice, TakesTheNewestFileAndTheLaterOneOfEqualTimes) {
  // Scratch directory, removed when the test ends.
  testsupport::TempDir dir;
  // Reference point one day back; every file's time is set relative to it, so the order depends
  // only on the ages in the map below.
  const auto base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  // name -> age in minutes before `base` (a smaller age is newer)
  const std::map<std::string, int> files = {{"a", 30}, {"b", 10}, {"c", 10}, {"d", 50}};
  // Each file gets distinct content and its write time set after writing, since writing would
  // otherwise make it newest.
  for (const auto& [name, age] : files) {
    testsupport::WriteFile(dir.File(name), "bundle " + name);
    std::filesystem::last_write_time(dir.File(name), base - std::chrono::minutes(age));
  }
  // A directory among the candidates must be passed over even though it exists.
  std::filesystem::create_directory(dir.File("adir"));
  // Candidate paths in the order handed to ChooseCABundle and the expected winner, "" meaning
  // none. Trace of {"b","a","c","d"}: b and c are both 10 minutes old and newest, c comes later,
  // so c is chosen.
  struct Case {
    std::vector<std::string> order;
    std::string chosen;
  } cases[] = {
      {{}, ""},
      {{"missing1", "missing2"}, ""},
      {{"a"}, "a"},
      {{"missing", "a", "missing2"}, "a"},
      {{"a", "b"}, "b"},
      {{"b", "a"}, "b"},
      {{"d", "a", "missing"}, "a"},
      {{"b", "c"}, "c"},
      {{"c", "b"}, "b"},
      {{"b", "a", "c", "d"}, "c"},
      {{"adir", "d"}, "d"},  // a directory is no bundle
  };
  // Paths are built from names so failure messages can print the short order string.
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    std::string order;
    for (const std::string& name : c.order) {
      paths.push_back(dir.File(name));
      order += name + " ";
    }
    // An empty expected name maps to "", which ChooseCABundle returns when no candidate is a
    // regular file.
    const std::string expected = c.chosen.empty() ? "" : dir.File(c.chosen);
    EXPECT_EQ(QVRazozProxyHttp::ChooseCABundle(paths), expected) << "order: " << order;
  }
}

// The default candidate list must be exactly these eight system locations in this order, since the
// order decides ties of equal times.
TEST(CABundleChoice, ExaminesTheEightWellKnownPathsInOrder) {
  const std::vector<std::string> expected = {
      "/etc/ssl/certs/ca-certificates.crt",     "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",                 "/etc/openssl/certs/ca-certificates.crt",
      "/etc/ssl/cert.pem",                      "/usr/local/share/certs/ca-root-nss.crt",
      "/etc/pki/tls/cacert.pem",                "/etc/certs/ca-certificates.crt",
  };
  // Compares the whole vector, so an added, dropped or reordered path fails here.
  EXPECT_EQ(QVRazozProxyHttp::DefaultCABundlePaths(), expected);
}

// A client with no usable bundle must still come up, log exactly one ERROR line naming its tips,
// and keep its other settings.
TEST(CABundleChoice, LogsAnErrorWhenNoBundleExistsAndStillWorks) {
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  {
    // Inner scope so the client is destroyed before the log is counted, catching any second ERROR
    // line written on shutdown.
    QVRazozProxyHttp client("HTTP平台接口", {dir.File("none1"), dir.File("none2")});
    EXPECT_EQ(client.Tips(), "HTTP平台接口");
    // Pool size comes from QVTools::GetBestPoolSize with 8 and 32, not from a fixed number.
    EXPECT_EQ(client.PoolSize(), DEVezoROR::QVTools::GetBestPoolSize(8, 32));
  }
  // Exactly one such line: the message must not repeat per candidate path or per post.
  EXPECT_EQ(log.Count("ERROR QVRazozProxyHttp HTTP平台接口 找不到 SSL CA cert"), 1u) << log.Text();
}

// Domain and login token start empty and read back exactly what was set; setting the token to ""
// clears it.
TEST(RazozProxyHttpState, HandsOutCopiesOfDomainAndToken) {
  QVRazozProxyHttp client("HTTP平台接口", std::vector<std::string>{});
  EXPECT_EQ(client.GetDomain(), "");
  EXPECT_EQ(client.GetLoginToken(), "");
  client.SetDomain("https://api.example.test");
  client.SetLoginToken("T1");
  EXPECT_EQ(client.GetDomain(), "https://api.example.test");
  EXPECT_EQ(client.GetLoginToken(), "T1");
  client.SetLoginToken("");
  EXPECT_EQ(client.GetLoginToken(), "");
}

// ---------------------------------------------------------------------------
// The TLS test server

constexpr const char* kServerScript = R"PY(
import http.server, json, os, ssl, sys, threading

cert, key = sys.argv[1], sys.argv[2]
lock = threading.Lock()
holds = {}

def hold_state(name):
    with lock:
        return holds.setdefault(name, {"ev": threading.Event(), "held": 0, "total": 0})

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, out):
        if isinstance(out, str):
            out = out.encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(out)

    def ok(self, data, code=200):
        self.reply(code, json.dumps({"respCode": "0000", "respMsg": "ok", "data": data}))

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n) if n > 0 else b""
        echo = {"path": self.path, "body": body.decode("latin-1"),
                "contentType": self.headers.get("Content-Type", ""),
                "userAgent": self.headers.get("User-Agent", "")}
        parts = self.path.split("/")
        if self.path == "/status500":
            self.ok(echo, 500)
        elif self.path == "/status404":
            self.reply(404, json.dumps({"respCode": "20104", "respMsg": "refused"}))
        elif self.path == "/truncated":
            self.reply(200, '{"data":{"token":"LEAKSECRET7')
        elif self.path == "/partial":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b'{"data":{"token":"PARTIALSECRET5"')
            self.wfile.flush()
            self.close_connection = True
        elif len(parts) == 3 and parts[1] == "hold":
            st = hold_state(parts[2])
            with lock:
                st["held"] += 1
                st["total"] += 1
            st["ev"].wait(30)
            with lock:
                st["held"] -= 1
            self.ok(echo)
        elif len(parts) == 3 and parts[1] == "state":
            st = hold_state(parts[2])
            with lock:
                self.ok({"held": st["held"], "total": st["total"]})
        elif len(parts) == 3 and parts[1] == "release":
            hold_state(parts[2])["ev"].set()
            self.ok(None)
        else:
            self.ok(echo)

http.server.ThreadingHTTPServer.request_queue_size = 128
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
srv.daemon_threads = True
)PY";

using testsupport::Child;
using testsupport::Spawn;
using testsupport::Stop;

// Holds an exclusive lock on a file for its lifetime; waits at most 60 s.
class FileLock {
 public:
  // Creates the lock file if needed and polls a non-blocking flock through WaitUntil for up to 60
  // s; if open fails, locked_ stays false and the caller reports failure.
  explicit FileLock(const std::filesystem::path& file)
      : fd_(open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) locked_ = testsupport::WaitUntil([&] { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }, 60s);
  }
  // Closing the descriptor also releases the flock lock held on it.
  ~FileLock() {
    if (fd_ >= 0) close(fd_);
  }
  // Copying is forbidden because two copies would close the same descriptor.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return locked_; }

 private:
  // -1 when the file could not be opened.
  int fd_;
  // True only once flock succeeded within the wait.
  bool locked_ = false;
};

// Directory beside the test binary named after it plus ".shared", e.g. /build/tests/t becomes
// /build/tests/t.shared; if /proc/self/exe cannot be read, a fixed name under the system temp
// directory is used instead.
std::filesystem::path SharedDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::temp_directory_path() / "qv_razoz_proxy_http_test.shared";
  return exe.parent_path() / (exe.filename().string() + ".shared");
}

// Valid for a year, made again after a month; made under new names and
// renamed, so that a reader never sees half a file.
bool EnsureCert(const std::filesystem::path& dir, const std::string& name) {
  // The certificate's write time stands for when the pair was made.
  const std::filesystem::path pem = dir / (name + ".pem");
  std::error_code ec;
  const auto made = std::filesystem::last_write_time(pem, ec);
  // A missing file sets ec and forces a remake; a pem younger than 30 days is kept together with
  // its key.
  if (!ec && std::filesystem::file_time_type::clock::now() - made < std::chrono::hours(24 * 30)) return true;
  const std::string key = (dir / (name + ".key")).string();
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                          " -keyout '" + key + ".new' -out '" + pem.string() + ".new'"
                          " -days 365 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1";
  // Any nonzero exit of openssl counts as failure and leaves existing files untouched.
  if (testsupport::RunCommand(cmd) != 0) return false;
  // The key is renamed before the certificate; the pem's time is what decides a remake, so a key
  // moved without its pem simply leads to another remake next run.
  std::filesystem::rename(key + ".new", key, ec);
  if (!ec) std::filesystem::rename(pem.string() + ".new", pem, ec);
  return !ec;
}

struct TlsServer {
  std::string skip_reason;  // tools missing: tests skip
  std::string failure;      // tools present but set-up failed: tests fail
  std::string cert;         // the server's self-signed certificate
  std::string other_cert;   // an unrelated certificate: a CA that does not trust the server
  // The Python server process, stopped in TearDownTestSuite.
  Child child;
  // Stays 0 until the server reports its port; SetUp fails every test if it never does.
  int port = 0;

  // Base URL handed to clients with SetDomain.
  std::string Domain() const { return "https://127.0.0.1:" + std::to_string(port); }
};

// One server for the whole suite, made in SetUpTestSuite and freed in TearDownTestSuite.
TlsServer* g_server = nullptr;

void StartServer(TlsServer* s) {
  // Missing tools set skip_reason so the tests skip rather than fail on machines without them.
  for (const char* tool : {"openssl", "python3"}) {
    if (testsupport::RunCommand(std::string("command -v ") + tool) != 0) {
      s->skip_reason = std::string(tool) + " is not installed";
      return;
    }
  }
  const std::filesystem::path dir = SharedDir();
  std::error_code ec;
  // Any error here is checked below, only after the lock is taken.
  std::filesystem::create_directories(dir, ec);
  {
    // Lock held only while certificates are checked or made; leaving the block releases it before
    // the server starts.
    FileLock lock(dir / "lock");
    if (ec || !lock.locked() || !EnsureCert(dir, "server") || !EnsureCert(dir, "other")) {
      s->failure = "cannot make the test certificates in " + dir.string();
      return;
    }
  }
  s->cert = (dir / "server.pem").string();
  s->other_cert = (dir / "other.pem").string();
  std::string line;
  // -I -S: only the standard library, nothing from the environment.
  if (!Spawn({"python3", "-I", "-S", "-c", std::string(kServerScript) + testsupport::kPythonServeTls, s->cert, (dir / "server.key").string()}, &s->child,
             &line)) {
    s->failure = "the test server did not start";
    return;
  }
  // The line Spawn hands back is read as the port; atoi gives 0 for text that is no number, caught
  // on the next line.
  s->port = std::atoi(line.c_str());
  if (s->port <= 0) s->failure = "the test server gave no port: " + line;
}

class RazozProxyHttpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A write to a connection the server already closed would otherwise end the whole test process
    // with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Exchanges with 127.0.0.1 never go through a proxy of the environment.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    // Both spellings of the variable are set because programs differ in which one they read.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    g_server = new TlsServer;
    StartServer(g_server);
  }
  static void TearDownTestSuite() {
    Stop(&g_server->child);
    delete g_server;
    g_server = nullptr;
  }
  // Missing tools skip each test; a set-up failure fails each one with its cause.
  void SetUp() override {
    if (!g_server->skip_reason.empty()) GTEST_SKIP() << g_server->skip_reason;
    ASSERT_TRUE(g_server->failure.empty()) << g_server->failure;
  }

  // A client whose CA bundle is the server's own certificate.
  static std::unique_ptr<QVRazozProxyHttp> Trusting(const std::string& tips = "HTTP平台接口") {
    // The only candidate bundle is the server's own self-signed certificate, so verification
    // succeeds against it.
    auto c = std::make_unique<QVRazozProxyHttp>(tips, std::vector<std::string>{g_server->cert});
    c->SetDomain(g_server->Domain());
    return c;
  }

  // The hold state of `name` on the server: {"held", "total"}.
  static Json HoldState(QVRazozProxyHttp& c, const std::string& name) {
    std::string err;
    Json data;
    // On failure the error goes into an "error" field, so value("held", -1) reads -1 and waits
    // keep polling while dump() shows why.
    if (!c.Post("/state/" + name, {}, 5.0, err, &data)) return Json{{"error", err}};
    return data;
  }
};

// One reply of PostAsync, recorded.
struct Reply {
  // Times the callback ran for this post; tests expect exactly 1.
  int calls = 0;
  bool ok = false;
  std::string err;
  Json head;
  Json data;
};

// Replies of many posts, indexed by post; thread-safe.
class Replies {
 public:
  // One slot per post, sized up front; callback indices must stay below n.
  explicit Replies(size_t n) : replies(n) {}
  // The callback keeps `this`, so the Replies object must outlive every call; each test waits for
  // Total or calls Cleanup before it goes.
  QVRazozProxyHttp::FuncJsonCbk Callback(size_t i) {
    return [this, i](bool ok, std::string err, Json head, Json data) {
      std::lock_guard<std::mutex> lock(mutex);
      Reply& r = replies[i];
      ++r.calls;
      r.ok = ok;
      r.err = std::move(err);
      r.head = std::move(head);
      r.data = std::move(data);
      // Counts every call, duplicates included, so a second reply to one post pushes Total past
      // the number of posts.
      ++total;
    };
  }
  size_t Total() {
    std::lock_guard<std::mutex> lock(mutex);
    return total;
  }
  // Returns a copy under the lock, so the caller reads a consistent reply while workers may still
  // write.
  Reply Get(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return replies[i];
  }

 private:
  std::mutex mutex;
  std::vector<Reply> replies;
  size_t total = 0;
};

// Fields leave in name order because std::map sorts them; unreserved bytes stay and every other
// byte becomes %XX. Trace: "x y" becomes "x%20y", and the name "a&b=c" becomes "a%26b%3Dc" so it
// cannot split into a second field.
TEST_F(RazozProxyHttpTls, SendsTheFormBodyToDomainPlusApi) {
  auto client = Trusting();
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    std::string body;
  } cases[] = {
      {"no fields", {}, ""},
      {"fields in name order, blank as %20", {{"b", "2"}, {"a", "x y"}}, "a=x%20y&b=2"},
      {"unreserved bytes stay", {{"k", "AZaz09-._~"}}, "k=AZaz09-._~"},
      {"reserved bytes are encoded", {{"k", "a+b/c?d#e%&="}}, "k=a%2Bb%2Fc%3Fd%23e%25%26%3D"},
      {"UTF-8 bytes are encoded", {{"name", "中文"}}, "name=%E4%B8%AD%E6%96%87"},
      {"empty value", {{"e", ""}, {"f", "1"}}, "e=&f=1"},
      {"a name cannot add a field", {{"a&b=c", "1"}}, "a%26b%3Dc=1"},
  };
  for (const Case& c : cases) {
    std::string err;
    Json data;
    // ASSERT stops at the first failing case, since later checks on data would then read nothing
    // useful.
    ASSERT_TRUE(client->Post("/qv/echo/path", c.params, 5.0, err, &data)) << c.name << ": " << err;
    // The server echoes the body decoded as latin-1, so each byte comes back as one character and
    // encoded UTF-8 compares exactly.
    EXPECT_EQ(data.value("body", "?"), c.body) << c.name;
    EXPECT_EQ(data.value("path", "?"), "/qv/echo/path") << c.name;
    EXPECT_EQ(data.value("contentType", "?"), "application/x-www-form-urlencoded") << c.name;
    // Every post carries this fixed User-Agent.
    EXPECT_EQ(data.value("userAgent", "?"),
              "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/78.0.3904.97 Safari/537.36")
        << c.name;
  }
}

// A non-empty login token replaces or adds the "token" field, then the form is encoded. Trace:
// login token "tok en&x" with the caller's "mine" gives "a=1&token=tok%20en%26x"; with an empty
// login token the caller's own field goes through unchanged.
TEST_F(RazozProxyHttpTls, SendsTheLoginTokenInPlaceOfTheCallersOnlyWhileLoggedIn) {
  auto client = Trusting();
  struct Case {
    const char* name;
    std::string loginToken;
    std::map<std::string, std::string> params;
    std::string body;
  } cases[] = {
      {"logged in, caller gave a token", "tok en&x", {{"token", "mine"}, {"a", "1"}}, "a=1&token=tok%20en%26x"},
      {"logged in, caller gave none", "T2", {{"z", "9"}}, "token=T2&z=9"},
      {"logged out, caller's own token", "", {{"token", "mine"}, {"a", "1"}}, "a=1&token=mine"},
      {"logged out, no token at all", "", {{"a", "1"}}, "a=1"},
  };
  for (const Case& c : cases) {
    // The same client is reused, so each case also checks that a token set earlier is replaced or
    // cleared.
    client->SetLoginToken(c.loginToken);
    std::string err;
    Json data;
    ASSERT_TRUE(client->Post("/qv/echo", c.params, 5.0, err, &data)) << c.name << ": " << err;
    EXPECT_EQ(data.value("body", "?"), c.body) << c.name << " (Post)";

    // PostAsync must build the very same body as Post and pass the answer's head to its callback.
    Replies replies(1);
    client->PostAsync("/qv/echo", c.params, replies.Callback(0), 5.0);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return replies.Total() == 1; }, 10s)) << c.name;
    const Reply r = replies.Get(0);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.err;
    EXPECT_EQ(r.data.value("body", "?"), c.body) << c.name << " (PostAsync)";
    EXPECT_EQ(r.head, Head("0000", "ok")) << c.name;
  }
}

// The HTTP status is ignored and only the envelope counts: a 500 carrying a success envelope
// succeeds, a 404 carrying a refusal fails with that refusal's code and message.
TEST_F(RazozProxyHttpTls, JudgesErrorStatusAnswersByTheirEnvelopeOnly) {
  auto client = Trusting();
  std::string err;
  Json data;
  EXPECT_TRUE(client->Post("/status500", {{"a", "1"}}, 5.0, err, &data)) << err;
  EXPECT_EQ(data.value("body", "?"), "a=1");
  EXPECT_FALSE(client->Post("/status404", {}, 5.0, err, &data));
  EXPECT_EQ(err, "20104:refused");
}

// 8 threads post 25 each, 200 posts with distinct ids, each with its own reply slot.
TEST_F(RazozProxyHttpTls, PostAsyncRepliesExactlyOnceToEachOfManyConcurrentPosts) {
  auto client = Trusting();
  constexpr size_t kThreads = 8;
  constexpr size_t kPerThread = 25;
  constexpr size_t kPosts = kThreads * kPerThread;
  Replies replies(kPosts);
  std::vector<std::thread> posters;
  for (size_t t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (size_t k = 0; k < kPerThread; ++k) {
        const size_t i = t * kPerThread + k;
        client->PostAsync("/qv/echo", {{"id", std::to_string(i)}}, replies.Callback(i), 10.0);
      }
    });
  }
  for (std::thread& t : posters) t.join();
  // Waits for at least every post, then runs Cleanup and counts again, so a late duplicate reply
  // would show as a higher total.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return replies.Total() >= kPosts; }, 60s)) << replies.Total();
  client->Cleanup();
  EXPECT_EQ(replies.Total(), kPosts);
  for (size_t i = 0; i < kPosts; ++i) {
    const Reply r = replies.Get(i);
    EXPECT_EQ(r.calls, 1) << "post " << i;
    EXPECT_TRUE(r.ok) << "post " << i << ": " << r.err;
    // Each reply carries its own post's id, proving answers are not crossed between posts.
    EXPECT_EQ(r.data.value("body", "?"), "id=" + std::to_string(i)) << "post " << i;
  }
}

// A callback that throws must run once per post, leave the workers answering, and be logged with
// its message.
TEST_F(RazozProxyHttpTls, AReplyCallbackThatThrowsIsCalledOnceAndHarmsNothing) {
  testsupport::LogCapture log;
  auto client = Trusting();
  std::atomic<int> calls{0};
  // Far more throwing replies than the pool has workers: a worker lost to an
  // exception would leave the later ones unanswered.
  const int n = client->PoolSize() * 2;
  for (int i = 0; i < n; ++i) {
    client->PostAsync("/qv/echo", {},
                      [&](bool, std::string, Json, Json) {
                        ++calls;
                        throw std::runtime_error("reply failed");
                      },
                      5.0);
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return calls.load() == n; }, 30s)) << calls.load();
  // A normal post after all the throws must still be answered and succeed.
  Replies after(1);
  client->PostAsync("/qv/echo", {}, after.Callback(0), 5.0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return after.Total() == 1; }, 10s));
  EXPECT_TRUE(after.Get(0).ok);
  client->Cleanup();
  EXPECT_EQ(calls.load(), n);
  // At least one log line per throw, carrying the exception's text.
  EXPECT_GE(log.Count("reply callback threw: reply failed"), static_cast<size_t>(n));
}

// Cleanup must abort the posts under way with kErrClosing, answer the queued ones kErrClosed
// without sending them, and do both quickly despite time-outs of 30 and 60 s.
TEST_F(RazozProxyHttpTls, CleanupAbortsPostsUnderWayAndAnswersQueuedOnesClosedWithoutWaitingForThePlatform) {
  auto client = Trusting();
  auto control = Trusting("control");
  // The server keeps its held and total counts per name; this name carries the process id.
  const std::string name = "cleanup" + std::to_string(getpid());
  // One post per worker is enough to block every worker on the server.
  const size_t pool = static_cast<size_t>(client->PoolSize());
  constexpr size_t kQueued = 12;
  Replies replies(pool + kQueued);
  // The first `pool` posts occupy every worker, held by the server for far
  // longer than a shutdown may take; the others wait, each with a time-out
  // long enough to hold up an exit for a minute.
  for (size_t i = 0; i < pool + kQueued; ++i) {
    // The first `pool` posts take every worker and block on the server; the rest stay queued in
    // the client.
    client->PostAsync("/hold/" + name, {{"id", std::to_string(i)}}, replies.Callback(i), i < pool ? 30.0 : 60.0);
  }
  // And one blocking post, as the console's or the reconnect thread's.
  std::string blockingErr;
  std::atomic<bool> blockingDone{false};
  // Starts true so a Post that wrongly succeeds or never runs still shows in the checks below.
  bool blockingOk = true;
  std::thread blocking([&] {
    blockingOk = client->Post("/hold/" + name, {}, 30.0, blockingErr, nullptr);
    blockingDone = true;
  });
  // pool + 1 held means every worker plus the blocking post are waiting on the server, e.g. 9 for
  // a pool of 8, so the queued posts have not been sent.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return HoldState(*control, name).value("held", -1) == int(pool) + 1; }, 20s))
      << HoldState(*control, name).dump();

  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> cleaned{false};
  // Cleanup runs on its own thread, so the test can still release the server's handlers even if
  // Cleanup hangs.
  std::thread cleaner([&] {
    client->Cleanup();
    cleaned = true;
  });
  // Bounded at 10 s; the 3 s limit itself is checked on the measured time below.
  const bool cleanedInTime = testsupport::WaitUntil([&] { return cleaned.load() && blockingDone.load(); }, 10s);
  const auto took = std::chrono::steady_clock::now() - start;
  // Lets the server's handlers go (their clients are gone already).
  std::string err;
  // Release comes only after the timing was taken, so the server gave Cleanup no help.
  EXPECT_TRUE(control->Post("/release/" + name, {}, 5.0, err, nullptr)) << err;
  cleaner.join();
  blocking.join();

  ASSERT_TRUE(cleanedInTime);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(blockingOk);
  // The blocking Post was under way, so it gets the same closing text as the aborted async posts.
  EXPECT_EQ(blockingErr, QVRazozProxyHttp::kErrClosing);
  EXPECT_EQ(replies.Total(), pool + kQueued);
  for (size_t i = 0; i < pool + kQueued; ++i) {
    const Reply r = replies.Get(i);
    EXPECT_EQ(r.calls, 1) << "post " << i;
    EXPECT_FALSE(r.ok) << "post " << i;
    // Posts under way get kErrClosing, posts still queued get kErrClosed.
    EXPECT_EQ(r.err, i < pool ? QVRazozProxyHttp::kErrClosing : QVRazozProxyHttp::kErrClosed) << "post " << i;
    // Neither kind of closed reply carries a head or data.
    EXPECT_TRUE(r.head.is_null() && r.data.is_null()) << "post " << i;
  }
  // None of the waiting posts reached the server.
  EXPECT_EQ(HoldState(*control, name).value("total", -1), int(pool) + 1);
}

// After Cleanup or Abort, each called twice, every new post fails with kErrClosed and leaves the
// caller's data alone.
TEST_F(RazozProxyHttpTls, PostsAfterAbortOrCleanupAreAnsweredClosedExactlyOnce) {
  const std::function<void(QVRazozProxyHttp&)> ends[] = {
      [](QVRazozProxyHttp& c) {
        c.Cleanup();
        c.Cleanup();  // a second call does nothing
      },
      [](QVRazozProxyHttp& c) {
        c.Abort();
        c.Abort();
      },
  };
  for (const auto& end : ends) {
    auto client = Trusting();
    end(*client);
    std::string err;
    // The sentinel shows that a post refused for closing does not write data.
    Json data = "untouched";
    EXPECT_FALSE(client->Post("/qv/echo", {{"a", "1"}}, 5.0, err, &data));
    EXPECT_EQ(err, QVRazozProxyHttp::kErrClosed);
    EXPECT_EQ(data, "untouched");
    Replies replies(1);
    client->PostAsync("/qv/echo", {{"a", "1"}}, replies.Callback(0), 5.0);
    // Answered before PostAsync returned.
    EXPECT_EQ(replies.Total(), 1u);
    EXPECT_FALSE(replies.Get(0).ok);
    EXPECT_EQ(replies.Get(0).err, QVRazozProxyHttp::kErrClosed);
    // Setters afterwards are harmless.
    client->SetSSLVerify(false);
    client->SetSSLFile(g_server->cert);
  }
}

TEST_F(RazozProxyHttpTls, RefusesToSendAnythingToADomainThatIsNotHttps) {
  testsupport::LoopbackListener plain;
  ASSERT_GT(plain.port(), 0);
  const std::string port = std::to_string(plain.port());
  struct Case {
    std::string domain;
    std::string api;
    std::string err;
  } cases[] = {
      {"http://127.0.0.1:" + port, "/qv/x", QVRazozProxyHttp::kErrNeedHttps},
      {"", "/qv/x", QVRazozProxyHttp::kErrNeedHttps},
      {"https://", "127.0.0.1:" + port + "/qv/x", QVRazozProxyHttp::kErrNeedHttps},
      {"127.0.0.1:" + port, "/qv/x", QVRazozProxyHttp::kErrNeedHttps},
      {"ftp://127.0.0.1:" + port, "/qv/x", QVRazozProxyHttp::kErrNeedHttps},
      {"https://example.invalid", "@127.0.0.1:" + port + "/qv/x", QVRazozProxyHttp::kErrBadApi},
      {"https://example.invalid", "", QVRazozProxyHttp::kErrBadApi},
  };
  auto client = Trusting();
  // A login token is set so that any request reaching the plain port would carry it.
  client->SetLoginToken("SECRET-TOKEN");
  for (const Case& c : cases) {
    client->SetDomain(c.domain);
    std::string err;
    EXPECT_FALSE(client->Post(c.api, {{"a", "1"}}, 2.0, err, nullptr)) << c.domain << c.api;
    EXPECT_EQ(err, c.err) << c.domain << c.api;
    Replies replies(1);
    client->PostAsync(c.api, {{"a", "1"}}, replies.Callback(0), 2.0);
    // Refused async posts are answered before PostAsync returns.
    EXPECT_EQ(replies.Total(), 1u) << c.domain << c.api;
    EXPECT_FALSE(replies.Get(0).ok) << c.domain << c.api;
    EXPECT_EQ(replies.Get(0).err, c.err) << c.domain << c.api;
  }
  // Nothing knocked at the plain port (a short, bounded look).
  const int fd = plain.AcceptFd(300ms);
  EXPECT_LT(fd, 0);
  if (fd >= 0) close(fd);
}

// Log lines name the form fields and the outcome but never carry their values, the token, or any
// answer bytes, even when the error text itself holds them.
TEST_F(RazozProxyHttpTls, LogLinesNameTheFieldsButNeverCarryValuesOrPayloads) {
  testsupport::LogCapture log;
  auto client = Trusting();
  client->SetLoginToken("TOKENSECRET9");
  const std::map<std::string, std::string> params = {{"password", "PWSECRET1"}, {"code", "SMSSECRET8"}};
  // Full URL as the success log lines quote it.
  const std::string url = g_server->Domain() + "/qv/echo";

  std::string err;
  Json data;
  ASSERT_TRUE(client->Post("/qv/echo", params, 5.0, err, &data)) << err;
  // The answer echoes the form, so the payload itself holds the secrets.
  ASSERT_THAT(data.dump(), HasSubstr("PWSECRET1"));
  Replies replies(1);
  client->PostAsync("/qv/echo", params, replies.Callback(0), 5.0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return replies.Total() == 1; }, 10s));

  // Failures whose error text quotes answer bytes.
  EXPECT_FALSE(client->Post("/truncated", params, 5.0, err, nullptr));
  EXPECT_THAT(err, HasSubstr("[json.exception.parse_error"));
  // The partial answer's error text quotes the bytes received, so err holds a secret that the log
  // must not repeat.
  EXPECT_FALSE(client->Post("/partial", params, 5.0, err, nullptr));
  EXPECT_THAT(err, HasSubstr("PARTIALSECRET5"));
  client->Cleanup();

  const std::string text = log.Text();
  // The sync line joins field names with "&" in name order, the added "token" among them, then the
  // time-out and the envelope result.
  EXPECT_EQ(log.Count("INFO Post HTTP平台接口 req=" + url + " params=code&password&token timeout_sec=5 res=0000:ok\n"),
            1u)
      << text;
  // The async reply logs the same facts using ":" instead of "=" after each label.
  EXPECT_EQ(log.Count("INFO operator() HTTP平台接口 req:" + url +
                      " params:code&password&token timeout_sec:5 res:0000:ok\n"),
            1u)
      << text;
  // Each failed post logs a WARNING with the URL and field names only.
  EXPECT_EQ(log.Count("WARNING Post HTTP平台接口 req=" + g_server->Domain() + "/truncated params=code&password&token"),
            1u)
      << text;
  EXPECT_EQ(log.Count("WARNING Post HTTP平台接口 req=" + g_server->Domain() + "/partial params=code&password&token"),
            1u)
      << text;
  // None of the secret values appear anywhere in the captured log.
  for (const char* secret : {"PWSECRET1", "SMSSECRET8", "TOKENSECRET9", "LEAKSECRET7", "PARTIALSECRET5"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << text;
  }
}

TEST_F(RazozProxyHttpTls, VerifiesTheCertificateUnlessSwitchedOff) {
  // The only bundle is the unrelated certificate, so the server's certificate is untrusted.
  QVRazozProxyHttp client("HTTP平台接口", {g_server->other_cert});
  client.SetDomain(g_server->Domain());
  std::string err;
  EXPECT_FALSE(client.Post("/qv/echo", {{"a", "1"}}, 5.0, err, nullptr));
  // Fails with libcurl code 60 and its transport text, never the 77 hint.
  EXPECT_EQ(err.rfind("60:", 0), 0u) << err;
  EXPECT_NE(err, kHint77);

  // With verification off, the same client reaches the server.
  client.SetSSLVerify(false);
  Json data;
  EXPECT_TRUE(client.Post("/qv/echo", {{"a", "1"}}, 5.0, err, &data)) << err;
  EXPECT_EQ(data.value("body", "?"), "a=1");
}

// A bundle path that cannot be read must be named with the system's cause instead of the trust
// hint.
TEST_F(RazozProxyHttpTls, ACABundleThatCannotBeReadIsNamedWithTheCauseInsteadOfTheTrustHint) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir.File("folder.pem"));
  testsupport::WriteFile(dir.File("deleted.pem"), "x");
  std::filesystem::remove(dir.File("deleted.pem"));
  // A symlink to a file that does not exist fails with the same cause as a deleted file.
  std::filesystem::create_symlink(dir.File("nowhere.pem"), dir.File("dangling.pem"));
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {dir.File("folder.pem"), "Is a directory"},
      {dir.File("deleted.pem"), "No such file or directory"},
      {dir.File("dangling.pem"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto client = Trusting();
    // SetSSLFile replaces the bundle the client was built with.
    client->SetSSLFile(c.path);
    std::string err;
    EXPECT_FALSE(client->Post("/qv/echo", {}, 5.0, err, nullptr)) << c.path;
    EXPECT_EQ(err, CAFileUnreadable(c.path, c.why));
  }
}

// Keeps this process at its descriptor limit while it lives: the soft limit
// lowered (never above what it was), every free descriptor below it taken,
// then `spare` of them given back. Restores everything when it goes.
class DescriptorsExhausted {
 public:
  explicit DescriptorsExhausted(int spare) {
    // If the limit cannot be read, nothing changes and ok() reports false.
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
    rlimit low = saved;
    // The soft limit is capped at 1024 so the filler loop of at most 4096 opens reaches it.
    if (low.rlim_cur == RLIM_INFINITY || low.rlim_cur > 1024) low.rlim_cur = 1024;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered = true;
    for (int i = 0; i < 4096; ++i) {
      // Opens /dev/null until open fails at the limit.
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
    // Returns `spare` descriptors, the highest-numbered first.
    for (int i = 0; i < spare && !fillers.empty(); ++i) {
      close(fillers.back());
      fillers.pop_back();
    }
  }
  // Closes every filler and restores the saved limit only if it was lowered.
  ~DescriptorsExhausted() {
    for (int fd : fillers) close(fd);
    if (lowered) setrlimit(RLIMIT_NOFILE, &saved);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
  // True only with the limit lowered and at least one descriptor taken.
  bool ok() const { return lowered && !fillers.empty(); }

 private:
  rlimit saved{};
  bool lowered = false;
  std::vector<int> fillers;
};

TEST_F(RazozProxyHttpTls, OutOfDescriptorsTheCABundleIsReportedUnreadableNeverAsATrustProblem) {
  auto client = Trusting();
  // How many descriptors an exchange gets before it opens the CA bundle
  // depends on libcurl; some number of spare ones leaves it exactly short
  // for the bundle.
  std::vector<std::string> errs;
  // Tries 0 through 8 spare descriptors, hoping one count leaves the exchange exactly one short
  // when it opens the bundle.
  for (int spare = 0; spare <= 8; ++spare) {
    std::string err;
    bool ok = true;
    {
      // Inner scope restores descriptors and limit before the next round.
      DescriptorsExhausted exhausted(spare);
      ASSERT_TRUE(exhausted.ok());
      ok = client->Post("/qv/echo", {}, 5.0, err, nullptr);
    }
    // With 0 or 1 spare descriptors the post must fail.
    EXPECT_FALSE(ok && spare < 2) << spare;
    if (!ok) errs.push_back(err);
    // Whatever fails, it is never reported as a trust problem.
    EXPECT_NE(err, kHint77) << spare;
  }
  // At least one round must name the server's certificate as unreadable with "Too many open
  // files".
  EXPECT_NE(std::find(errs.begin(), errs.end(), CAFileUnreadable(g_server->cert, "Too many open files")), errs.end())
      << ::testing::PrintToString(errs);
  // Descriptors back: the same client works again.
  std::string err;
  // Once descriptors are back, the same client must work again.
  EXPECT_TRUE(client->Post("/qv/echo", {}, 5.0, err, nullptr)) << err;
}

TEST_F(RazozProxyHttpTls, UsesTheNewestCABundleOfItsList) {
  testsupport::TempDir dir;
  const auto now = std::filesystem::file_time_type::clock::now();
  struct Case {
    const char* name;
    int trustedAgeMin;  // age of the copy of the server's certificate
    int otherAgeMin;    // age of the unrelated certificate
    bool ok;
  } cases[] = {
      {"trusted bundle newer", 5, 60, true},
      {"unrelated bundle newer", 60, 5, false},
      {"equal times: the later one (unrelated) wins", 30, 30, false},
  };
  for (const Case& c : cases) {
    const std::string trusted = dir.File("trusted.pem");
    const std::string other = dir.File("other.pem");
    // Copies are overwritten per case and their times set afterwards, since copying changes them.
    std::filesystem::copy_file(g_server->cert, trusted, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(g_server->other_cert, other, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::last_write_time(trusted, now - std::chrono::minutes(c.trustedAgeMin));
    std::filesystem::last_write_time(other, now - std::chrono::minutes(c.otherAgeMin));
    // Trusted is listed first and other second, so on equal times the unrelated bundle wins and
    // the post fails; with the trusted copy 5 minutes old and the other 60, the trusted one wins
    // and it succeeds.
    QVRazozProxyHttp client("HTTP平台接口", {trusted, other});
    client.SetDomain(g_server->Domain());
    std::string err;
    EXPECT_EQ(client.Post("/qv/echo", {}, 5.0, err, nullptr), c.ok) << c.name << ": " << err;
  }
}

}  // namespace

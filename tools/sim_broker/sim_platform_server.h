#pragma once

// A simulated broker platform's HTTPS API: the platform API host and the
// interface host in one TLS port on loopback, for tests and local runs.
//
// TLS: a throwaway certificate authority (EC P-256, valid for a day) is made
// when the object is built; Start issues a server certificate under it for
// the listening IP address (subjectAltName IP:<host>). A client trusts the
// server by taking CACertPem (or the file WriteCAFile writes) as its CA
// bundle; a client that does not fails the handshake.
//
// Operations (form-encoded POSTs; answers in the platform's envelope
// {"respCode","respMsg","data"}, the connection-point query in the nested
// one {"ro":{"respCode","respMsg"},"data"}):
//   /qv/developer/apply/status   countryCode mobile sign       -> permission number
//   /qv/devicebind/check         countryCode deviceNo mobile sign -> bound (bool)
//   /qv/devicebind/sendAuthCode  countryCode mobile sign       -> null ("sends" the code)
//   /qv/devicebind/bind          code countryCode deviceName deviceNo deviceType mobile sign -> null
//   /qv/v2/login                 countryCode deviceNo mobile password
//                                -> {"nickName","qvNo","mobile","token"}
//   /qv/config/queryServer       token -> {"tradeServer","tradeServerHk"}
//   /config/conn-point/query     base buzz format -> {"hqConfig":{...}}
//   any other /qv/ path          token and any fields -> the fields (token removed)
// The operations before the login take an optional "token" too: the gateway
// adds its token to every request once logged in.
//
// Every request is checked as a real platform would and each broken check is
// recorded as a text (CheckFailures; names and reasons only, never values)
// and answered with a refusal code (the kRefuse* constants): method POST;
// Content-Type application/x-www-form-urlencoded; the body must be exactly
// the canonical form text of its fields (names in ascending order, unencoded;
// values percent-encoded, every byte but A-Z a-z 0-9 - . _ ~ as upper-case
// %XX); exactly the operation's field set; the account (countryCode, mobile);
// the signs (AES sign of the permission query under the build's sign key and
// salt, RSA/SHA-1 signature of the mobile text by the developer's key); the
// login password (one RSA block under the platform key); the SMS code; the
// token (the current login token where one is needed; none on the
// connection-point query, whose identity is base.sid).
//
// Threads: Start and Stop on the owner's thread, not concurrently with each
// other. Every other operation is thread-safe and may be called at any time
// while the object exists. Connections are served on one loop thread of the
// server's own; nothing a test sets is ever waited on by that thread (a
// delay is a timer, bounded by kMaxDelayMs).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_keys.h"
#include "sim_switches.h"
#include "tools/impl/cryptopp_impl.h"

namespace qvsim {

enum class PlatformOp { Permission, BindCheck, AuthCode, Bind, Login, QueryServer, ConnPoint, PassThrough };

enum class PlatformFault {
  None,
  HtmlPage,           // status 200, an HTML error page instead of JSON
  InvalidJson,        // status 200, a body that is not JSON
  EmptyBody,          // status 200, no body
  Status500Envelope,  // status 500, the answer's envelope as usual
  CloseMidAnswer,     // the head and half the body, then the connection closes
};

struct PlatformAccount {
  std::string countryCode = "CHN";
  std::string mobile = "13800000000";
  std::string password = "pass-1234";
  std::string nickName = "sim-user";
  std::string qvNo = "QV0001";
};

// One request as received: the path, the body bytes and the fields parsed
// from them (values percent-decoded).
struct PlatformRequest {
  std::string path;
  std::string body;
  std::map<std::string, std::string> form;
};

class SimPlatformServer {
 public:
  // Refusal codes of the checks.
  static constexpr const char* kRefuseRequest = "9400";   // method, content type, form text, field set
  static constexpr const char* kRefuseToken = "9401";     // token missing, stale or not allowed
  static constexpr const char* kRefuseAuthCode = "9402";  // SMS code wrong or never sent
  static constexpr const char* kRefuseSign = "9403";      // a sign does not check
  static constexpr const char* kRefuseUnknownApi = "9404";
  static constexpr const char* kRefuseAccount = "9410";   // country code and mobile name no account
  static constexpr const char* kRefuseTooLarge = "9413";  // body above kMaxBodyBytes
  static constexpr const char* kRefusePassword = "20104"; // the code the console asks again on

  // A larger body is refused with status 413 and kRefuseTooLarge and the
  // connection closes (one above twice this closes it without an answer).
  static constexpr size_t kMaxBodyBytes = 1024 * 1024;
  static constexpr int kMaxDelayMs = 30000;
  // Connections served at once; more are closed as they arrive.
  static constexpr int kMaxConnections = 64;
  // Requests and check failures kept; later ones are dropped.
  static constexpr size_t kMaxRecords = 4096;

  // `keys` must load (throws std::runtime_error otherwise, as does a failure
  // to make the certificate authority).
  explicit SimPlatformServer(const SimKeys& keys);
  ~SimPlatformServer();

  SimPlatformServer(const SimPlatformServer&) = delete;
  SimPlatformServer& operator=(const SimPlatformServer&) = delete;

  // Owner's thread. Listens on host:port (loopback only; port 0: a free
  // one) and starts the loop thread. False when it could not listen, the
  // host is no loopback address or it already runs.
  bool Start(const std::string& host, int port);
  // Owner's thread. Closes the listener and every connection (pending
  // delays included), then joins the loop thread. Idempotent.
  void Stop();
  int Port() const { return port.load(); }
  // "https://<host>:<port>": the domain and the interface address for the
  // gateway.
  std::string Domain() const;
  // The run's certificate authority, PEM.
  std::string CACertPem() const { return caPem; }
  bool WriteCAFile(const std::string& path) const;

  // Behaviour. ----------------------------------------------------------------
  void SetAccount(const PlatformAccount& a) { account.Set(a); }
  // Payload of the permission query (2 by default).
  void SetApiPermission(int value) { apiPermission = value; }
  // Payload of the binding check (false by default); a successful binding
  // sets it.
  void SetDeviceBound(bool bound) { deviceBound = bound; }
  // The SMS code the binding expects ("123456" by default).
  void SetAuthCode(const std::string& code) { authCode.Set(code); }
  // The server lists: the trade server, the Hong Kong one (empty: null in
  // the answer), the quote-request and the push-platform addresses.
  void SetServers(const std::string& trade, const std::string& tradeHk, std::vector<std::string> quote,
                  std::vector<std::string> push);
  // Replaces the built answer of `op` by `rawBody` (status 200) until
  // cleared with "". The checks still run first.
  void SetAnswer(PlatformOp op, const std::string& rawBody) { answers.Set(op, rawBody); }
  // Refuses every request of `op` that passes the checks with this code and
  // message; an empty code clears it.
  void SetRefusal(PlatformOp op, const std::string& respCode, const std::string& respMsg);
  // Every later answer of `op` carries `fault` (None clears it).
  void SetFault(PlatformOp op, PlatformFault fault) { faults.Set(op, fault); }
  // Every later answer of `op` is sent after `ms` milliseconds (cut to
  // 0..kMaxDelayMs).
  void SetDelayMs(PlatformOp op, int ms);

  // Observation. ----------------------------------------------------------------
  // The plain login token of the last login ("" before one).
  std::string CurrentToken() const { return token.Get(); }
  // Every request received, in order (at most kMaxRecords).
  std::vector<PlatformRequest> Requests() const { return requests.Items(); }
  // One text per broken check, "<path>: <what>", in order.
  std::vector<std::string> CheckFailures() const { return failures.Items(); }
  // Connections accepted so far.
  int Connections() const { return conns.Accepted(); }
  void ClearRecords();

 private:
  struct Tls;
  struct Loop;
  struct Session;
  struct Answer;

  // Builds the answer to one whole request; loop thread.
  Answer Handle(const std::string& method, const std::string& contentType, const std::string& path,
                const std::string& body);
  void Fail(const std::string& path, const std::string& what);

  RSA_PKCS1v15_Impl rsa;  // platform private key, developer public key
  std::unique_ptr<Tls> tls;  // the authority's key and certificate
  std::string caPem;
  std::string host;
  std::atomic<int> port{-1};

  Guarded<PlatformAccount> account;
  std::atomic<int> apiPermission{2};
  std::atomic<bool> deviceBound{false};
  Guarded<std::string> authCode{"123456"};
  std::atomic<bool> authCodeSent{false};
  Guarded<std::string> token;
  struct Servers {
    std::string trade, tradeHk;
    std::vector<std::string> quote, push;
  };
  Guarded<Servers> servers;
  SwitchTable<PlatformOp, std::string> answers;
  SwitchTable<PlatformOp, std::pair<std::string, std::string>> refusals;
  SwitchTable<PlatformOp, PlatformFault> faults;
  SwitchTable<PlatformOp, int> delays;

  BoundedLog<PlatformRequest> requests{kMaxRecords};
  BoundedLog<std::string> failures{kMaxRecords};
  // Open connections by number; the loop closes them on Stop.
  SessionTable<std::weak_ptr<Session>, uint64_t> conns;

  // Last member: Stop joins its thread before anything above is freed.
  std::unique_ptr<Loop> loop;
};

}  // namespace qvsim

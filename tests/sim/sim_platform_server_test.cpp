// The simulated platform's HTTPS API, driven over real TLS on 127.0.0.1: by
// the gateway's own HTTPS client (verification on, the run's CA as bundle)
// for what the gateway sends, and by a small Beast client for bytes the
// gateway never sends (wrong order, method, content type) and for status
// codes and keep-alive.

#include "sim_platform_server.h"

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QVBuildSettings.h"
#include "net/http_client.h"
#include "net/impl/curl_http_client.h"
#include "sim_broker.h"
#include "sim_keys.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tools/impl/cryptopp_impl.h"
#include "tools/impl/stl_threadpool_impl.h"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Json = nlohmann::json;
using Client = HttpClient<HttpClientImpl, ThreadPoolImpl>;
using Form = std::map<std::string, std::string>;
using qvsim::PlatformFault;
using qvsim::PlatformOp;
using qvsim::SimPlatformServer;

// This is the only content type the platform accepts. The "JSON content type" case checks that
// another one is refused.
constexpr const char* kFormType = "application/x-www-form-urlencoded";
// The same device number is sent by every operation that carries `deviceNo`, including inside
// ConnPoint's `base` JSON.
constexpr const char* kDeviceNo = "0A-1B-2C-3D-4E-5F";

// One exchange of the Beast client: the status and body, or what went wrong.
struct RawAnswer {
  // This stays 0 whenever `error` is set.
  int status = 0;
  std::string body;
  std::string error;  // empty when a whole answer arrived
};

// A TLS client on one connection that trusts only `caPem` and checks that
// the certificate names 127.0.0.1. Every step is bounded by 10 seconds.
class RawClient {
 public:
  RawClient(int port, const std::string& caPem) {
    ctx.add_certificate_authority(net::buffer(caPem));
    ctx.set_verify_mode(ssl::verify_peer);
    stream.emplace(ioc, ctx);
    stream->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    const net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    // `would_block` marks "not finished yet". A completion handler overwrites it with the real
    // result, and Await loops while it is still there. If the deadline passes first, the value
    // stays `would_block`, which tests as an error.
    beast::error_code result = net::error::would_block;
    // The handler writes to the local `result` only while Await is running the io_context on this
    // thread, so the local outlives every write to it.
    beast::get_lowest_layer(*stream).async_connect(endpoint, [&](beast::error_code ec) { result = ec; });
    Await(result);
    if (!result) {
      result = net::error::would_block;
      stream->async_handshake(ssl::stream_base::client, [&](beast::error_code ec) { result = ec; });
      Await(result);
    }
    if (result) error = "connect/handshake: " + result.message();
  }

  RawAnswer Exchange(const std::string& method, const std::string& target, const std::string& contentType,
                     const std::string& body) {
    RawAnswer out;
    if (!error.empty()) {
      out.error = error;
      return out;
    }
    // The 11 is HTTP/1.1. Method, target and content type are taken as given, so a test can send
    // requests the gateway never would; an empty content type leaves the header out.
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!contentType.empty()) req.set(http::field::content_type, contentType);
    // Keep-alive asks the server to hold the connection open for the next Exchange on this client.
    req.keep_alive(true);
    req.body() = body;
    // `prepare_payload` sets Content-Length from the body, so the server knows where the request
    // ends.
    req.prepare_payload();
    beast::error_code result = net::error::would_block;
    http::async_write(*stream, req, [&](beast::error_code ec, size_t) { result = ec; });
    Await(result);
    http::response<http::string_body> res;
    if (!result) {
      result = net::error::would_block;
      // `buffer` is a member, not a local, so bytes read beyond one answer remain available to the
      // next Exchange on the same connection.
      http::async_read(*stream, buffer, res, [&](beast::error_code ec, size_t) { result = ec; });
      Await(result);
    }
    // A failure is sticky: it is copied into `error`, and every later Exchange returns it, because
    // the connection's state is no longer known.
    if (result) {
      out.error = result.message();
      error = out.error;
      return out;
    }
    out.status = static_cast<int>(res.result_int());
    out.body = res.body();
    return out;
  }

  const std::string& Error() const { return error; }

 private:
  // The io_context is run in 100 ms slices until the handler replaces the sentinel or 10 s pass.
  // `restart` is needed before each run, because a run that returned for lack of work leaves the
  // context stopped, and further runs would then return at once.
  void Await(const beast::error_code& result) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ioc.restart();
    while (result == net::error::would_block && std::chrono::steady_clock::now() < deadline) {
      ioc.run_for(std::chrono::milliseconds(100));
      ioc.restart();
    }
  }

  // Declared first: destroyed last, after the stream it serves.
  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  // The stream is optional because an ssl_stream binds to its context when it is built. It is
  // created only after `ctx` has its authority and verify mode.
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream;
  // This holds bytes read from the connection across answers (see Exchange).
  beast::flat_buffer buffer;
  std::string error;
};

// What the gateway computes for its requests, from its own side of the keys.
class GatewaySide {
 public:
  // The developer private key signs and opens tokens; the platform public key seals passwords.
  // EXPECT rather than ASSERT lets a bad key set be reported while construction still finishes.
  explicit GatewaySide(const qvsim::SimKeySet& keys) {
    std::string err;
    EXPECT_TRUE(rsa.SetPrivateKey(keys.developerPrivateKey, &err)) << err;
    EXPECT_TRUE(rsa.SetPublicKey(keys.platformPublicKey, &err)) << err;
  }

  // The key is the Base64 key from the build settings, and the plaintext is
  // "countryCode&mobile&salt". The result is Base64. The platform recomputes the same value to
  // check it.
  std::string PermissionSign(const qvsim::PlatformAccount& a) {
    Base64_Impl base64;
    AES_ECB_Impl aes;
    aes.SetKey(base64.Decode(QVBuildSettings::kSignKeyBase64));
    return base64.Encode(aes.Encrypt(a.countryCode + "&" + a.mobile + "&" + QVBuildSettings::kSignSalt, nullptr, nullptr));
  }
  // The signature is over the mobile number alone, as hex text. The "lower-case hex" case shows
  // the server compares it exactly.
  std::string MobileSign(const std::string& text) { return rsa.SignHex(text, nullptr, nullptr); }
  // The password is sealed with the platform public key. Login tokens come back sealed for the
  // developer key, and OpenToken unseals them with it.
  std::string SealPassword(const std::string& plain) { return rsa.Encrypt(plain, nullptr, nullptr); }
  std::string OpenToken(const std::string& sealed) { return rsa.Decrypt(sealed, nullptr, nullptr); }

  // The fields the gateway sends for `op` (the token where it sends one).
  Form Fields(PlatformOp op, const std::string& token, const qvsim::PlatformAccount& a = {}) {
    // Form is a std::map, so fields are kept in ascending name order, which is the order the
    // server requires. Parameters left defaulted give a default PlatformAccount and no token.
    switch (op) {
      case PlatformOp::Permission:
        return {{"countryCode", a.countryCode}, {"mobile", a.mobile}, {"sign", PermissionSign(a)}};
      case PlatformOp::BindCheck:
        return {{"countryCode", a.countryCode}, {"deviceNo", kDeviceNo}, {"mobile", a.mobile}, {"sign", MobileSign(a.mobile)}};
      case PlatformOp::AuthCode:
        return {{"countryCode", a.countryCode}, {"mobile", a.mobile}, {"sign", MobileSign(a.mobile)}};
      case PlatformOp::Bind:
        // "123456" is the code the server accepts for Bind once AuthCode has been called. Before
        // that, Bind is refused as "none was sent".
        return {{"code", "123456"},       {"countryCode", a.countryCode},   {"deviceName", "open-api"},
                {"deviceNo", kDeviceNo},  {"deviceType", "Linux 6.1 (8cores)"}, {"mobile", a.mobile},
                {"sign", MobileSign(a.mobile)}};
      case PlatformOp::Login:
        return {{"countryCode", a.countryCode},
                {"deviceNo", kDeviceNo},
                {"mobile", a.mobile},
                {"password", SealPassword(a.password)}};
      case PlatformOp::QueryServer:
        return {{"token", token}};
      case PlatformOp::ConnPoint: {
        // ordered_json keeps the insertion order clientType, deviceNo, sid, and `dump()` with no
        // indent emits no blanks. The server refuses `base` with its members reordered or spaced.
        nlohmann::ordered_json base;
        base["clientType"] = "24";
        base["deviceNo"] = kDeviceNo;
        base["sid"] = token;
        // ConnPoint carries the token only as `base.sid`. A separate `token` field is refused.
        return {{"base", base.dump()}, {"buzz", "{\"siteCode\":\"hk\"}"}, {"format", "json"}};
      }
      case PlatformOp::PassThrough:
        // The value of `b` holds a blank, '&', '=' and '%', so it only survives if encoding and
        // decoding are both correct. The server echoes `a` and `b` back as `data`.
        return {{"a", "1"}, {"b", "x y&z=%"}, {"token", token}};
    }
    // This is reached only for a value outside the listed operations.
    return {};
  }

 private:
  RSA_PKCS1v15_Impl rsa;  // developer private key, platform public key
};

const char* PathOf(PlatformOp op) {
  switch (op) {
    case PlatformOp::Permission: return "/qv/developer/apply/status";
    case PlatformOp::BindCheck: return "/qv/devicebind/check";
    case PlatformOp::AuthCode: return "/qv/devicebind/sendAuthCode";
    case PlatformOp::Bind: return "/qv/devicebind/bind";
    case PlatformOp::Login: return "/qv/v2/login";
    case PlatformOp::QueryServer: return "/qv/config/queryServer";
    case PlatformOp::ConnPoint: return "/config/conn-point/query";
    case PlatformOp::PassThrough: return "/qv/quote/anything";
  }
  // An operation not listed gives an empty path.
  return "";
}

// The envelope's code, whichever of the two envelopes the body uses.
std::string CodeOf(const Json& j) {
  if (j.contains("respCode")) return j["respCode"].get<std::string>();
  if (j.contains("ro")) return j["ro"].value("respCode", "");
  return "";
}

// An unparsable body yields a null Json instead of throwing, so a test can check the code of a
// broken body in one expression.
Json ParseOrNull(const std::string& body) {
  try {
    return Json::parse(body);
  } catch (const std::exception&) {
    return Json();
  }
}

class SimPlatformServerTest : public ::testing::Test {
 protected:
  // Key generation is done once per suite and the result shared. Each test still gets its own
  // server, temp dir and clients from SetUp.
  static void SetUpTestSuite() { keys = std::make_unique<qvsim::SimKeySet>(qvsim::GenerateKeySet()); }
  static void TearDownTestSuite() { keys.reset(); }

  // Port 0 lets the system choose, and `Port() > 0` confirms the bind. The CA is written into this
  // test's temp dir, and the client trusts only that file.
  void SetUp() override {
    server = std::make_unique<SimPlatformServer>(keys->broker);
    ASSERT_TRUE(server->Start("127.0.0.1", 0));
    ASSERT_GT(server->Port(), 0);
    caFile = dir.File("ca.pem");
    ASSERT_TRUE(server->WriteCAFile(caFile));
    client = MakeClient(caFile);
    gateway = std::make_unique<GatewaySide>(*keys);
  }

  // An empty `ca` sets no CA file, so the client keeps its default bundle. The untrusting test
  // uses this to show the run's authority is not in that bundle.
  static std::unique_ptr<Client> MakeClient(const std::string& ca) {
    auto c = std::make_unique<Client>(2);
    c->SetProxy(false);  // loopback, whatever the environment says
    c->SetSSLVerify(true);
    if (!ca.empty()) c->SetSSLFile(ca);
    return c;
  }

  // The timeout is in seconds; 0.15 is used to give up before a delayed answer arrives.
  HttpResponse Post(const std::string& path, const Form& form, double timeoutSec = 10) {
    return client->PostSync(server->Domain() + path, {}, client->ParseParam(form), timeoutSec);
  }
  // The token is read from the server on each call, so operations that need one carry the latest
  // login's token.
  HttpResponse Post(PlatformOp op, double timeoutSec = 10) {
    return Post(PathOf(op), gateway->Fields(op, server->CurrentToken()), timeoutSec);
  }

  // Logs in as the gateway does; the plain token it got.
  std::string Login() {
    const HttpResponse res = Post(PlatformOp::Login);
    const Json j = ParseOrNull(res.data);
    EXPECT_EQ(CodeOf(j), "0000") << res.data;
    if (!j.contains("data") || !j["data"].is_object()) return "";
    return gateway->OpenToken(j["data"].value("token", ""));
  }

  // This builds a body in the given field order, not the map's order, percent-encoding each value
  // the same way the client does. For example, order {"sign", "countryCode", "mobile"} gives
  // "sign=…&countryCode=CHN&mobile=…". `at` throws if a listed name is not in `fields`.
  std::string Raw(const Form& fields, const std::vector<std::string>& order) {
    std::string body;
    for (const std::string& name : order) body += (body.empty() ? "" : "&") + name + "=" + client->URLEncode(fields.at(name));
    return body;
  }

  static std::unique_ptr<qvsim::SimKeySet> keys;
  testsupport::TempDir dir;
  std::string caFile;
  std::unique_ptr<SimPlatformServer> server;
  std::unique_ptr<Client> client;
  std::unique_ptr<GatewaySide> gateway;
};

// This is the static key set's definition. It is filled by SetUpTestSuite and freed by
// TearDownTestSuite.
std::unique_ptr<qvsim::SimKeySet> SimPlatformServerTest::keys;

TEST_F(SimPlatformServerTest, AcceptsTheGatewaysRequestsThroughTheWholeLoginFlow) {
  // The arguments are the trade address, an empty Hong Kong trade address, two quote addresses and
  // one push address. The checks below expect the empty one to come back as null.
  server->SetServers("127.0.0.1:7001", "", {"127.0.0.1:7002", "127.0.0.1:7003"}, {"127.0.0.1:7004"});
  struct Step {
    PlatformOp op;
    std::function<void(const Json& data)> check;
  };
  // The order matters. BindCheck answers false before Bind and true after it. Bind only passes
  // after AuthCode has been sent. QueryServer and ConnPoint need the token the Login step issued.
  const std::vector<Step> steps = {
      {PlatformOp::Permission, [](const Json& d) { EXPECT_EQ(d, Json(2)); }},
      {PlatformOp::BindCheck, [](const Json& d) { EXPECT_EQ(d, Json(false)); }},
      {PlatformOp::AuthCode, [](const Json& d) { EXPECT_TRUE(d.is_null()); }},
      {PlatformOp::Bind, [](const Json& d) { EXPECT_TRUE(d.is_null()); }},
      {PlatformOp::BindCheck, [](const Json& d) { EXPECT_EQ(d, Json(true)); }},
      {PlatformOp::Login,
       [&](const Json& d) {
         EXPECT_EQ(d.value("nickName", ""), "sim-user");
         EXPECT_EQ(d.value("qvNo", ""), "QV0001");
         EXPECT_EQ(d.value("mobile", ""), "13800000000");
         const std::string plain = gateway->OpenToken(d.value("token", ""));
         EXPECT_FALSE(plain.empty());
         EXPECT_EQ(plain, server->CurrentToken());
       }},
      {PlatformOp::QueryServer,
       [](const Json& d) {
         EXPECT_EQ(d.value("tradeServer", ""), "127.0.0.1:7001");
         EXPECT_TRUE(d.at("tradeServerHk").is_null());
       }},
      {PlatformOp::ConnPoint,
       [](const Json& d) {
         const Json& servers = d.at("hqConfig").at("clientEndpointList").at(0).at("serverList");
         ASSERT_EQ(servers.size(), 2u);
         EXPECT_EQ(servers[0]["serverCode"], "pc-quantify-socket");
         EXPECT_EQ(servers[0]["urls"], Json::parse(R"([{"url":"127.0.0.1:7002"},{"url":"127.0.0.1:7003"}])"));
         EXPECT_EQ(servers[1]["serverCode"], "pc-quantify-push-socket");
         EXPECT_EQ(servers[1]["urls"], Json::parse(R"([{"url":"127.0.0.1:7004"}])"));
       }},
      {PlatformOp::PassThrough, [](const Json& d) { EXPECT_EQ(d, Json({{"a", "1"}, {"b", "x y&z=%"}})); }},
  };
  // Each step posts exactly the fields the gateway sends. A step may fail the envelope code, or be
  // recorded as a check failure, or both.
  for (const Step& step : steps) {
    SCOPED_TRACE(PathOf(step.op));
    const HttpResponse res = Post(step.op);
    ASSERT_EQ(res.errCode, 0) << res.errMsg;
    const Json j = ParseOrNull(res.data);
    ASSERT_EQ(CodeOf(j), "0000") << res.data;
    if (step.op == PlatformOp::ConnPoint) {
      EXPECT_TRUE(j.contains("ro")) << "the connection-point query answers in the nested envelope";
    }
    // A body without `data` hands the check a null Json, which is what the AuthCode and Bind steps
    // expect.
    step.check(j.value("data", Json()));
  }
  EXPECT_TRUE(server->CheckFailures().empty()) << ::testing::PrintToString(server->CheckFailures());
  const std::vector<qvsim::PlatformRequest> seen = server->Requests();
  // Every step is recorded once, so the count equals the number of steps.
  ASSERT_EQ(seen.size(), steps.size());
  EXPECT_EQ(seen[0].path, "/qv/developer/apply/status");
  EXPECT_EQ(seen[0].form.at("mobile"), "13800000000");
}

TEST_F(SimPlatformServerTest, RefusesAndRecordsEveryBrokenCheck) {
  // The first login's token becomes stale after a second login. ClearRecords then drops both
  // logins, so each case below starts with no recorded requests or failures.
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  const std::string staleToken = token;
  ASSERT_FALSE(Login().empty());  // a second login makes the first token stale
  server->ClearRecords();
  // A default account has the default credentials. Its password is used only to confirm that
  // failure texts never contain it.
  const qvsim::PlatformAccount account;

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
    const char* code;
    const char* failure;  // a part of the recorded failure text
  };
  const Form perm = gateway->Fields(PlatformOp::Permission, "");
  const Form login = gateway->Fields(PlatformOp::Login, "");
  Form wrongPassword = login;
  wrongPassword["password"] = gateway->SealPassword("not-the-password");
  Form garbledPassword = login;
  // This is a value that is not sealed with the platform key, so the server cannot open it as a
  // password.
  garbledPassword["password"] = "bm90IGFuIFJTQSBibG9jaw==";
  qvsim::PlatformAccount other;
  other.mobile = "13900000000";
  Form wrongPermSign = perm;
  // The sign is computed for another mobile number but sent with the default account's fields, so
  // only the sign is wrong.
  wrongPermSign["sign"] = gateway->PermissionSign(other);  // signed for another number
  const Form otherAccount = gateway->Fields(PlatformOp::Permission, "", other);
  Form wrongDeviceSign = gateway->Fields(PlatformOp::BindCheck, "");
  wrongDeviceSign["sign"] = gateway->MobileSign("another text");
  Form lowerHexSign = gateway->Fields(PlatformOp::BindCheck, "");
  // The hex signature is lower-cased character by character. The server compares the text as sent
  // and refuses it.
  for (char& c : lowerHexSign["sign"]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Form wrongCode = gateway->Fields(PlatformOp::Bind, "");
  wrongCode["code"] = "654321";
  Form missingField = perm;
  missingField.erase("sign");
  Form extraField = perm;
  extraField["extra"] = "1";
  Form connWithToken = gateway->Fields(PlatformOp::ConnPoint, token);
  connWithToken["token"] = token;
  Form connStaleSid = gateway->Fields(PlatformOp::ConnPoint, staleToken);
  Form connBaseOrder = gateway->Fields(PlatformOp::ConnPoint, token);
  // These are the same three `base` members, with `sid` moved first.
  connBaseOrder["base"] = "{\"sid\":\"" + token + "\",\"clientType\":\"24\",\"deviceNo\":\"" + kDeviceNo + "\"}";
  Form connSpaced = gateway->Fields(PlatformOp::ConnPoint, token);
  // These are the same members in the right order, with blanks after each ':' and ','.
  connSpaced["base"] = "{\"clientType\": \"24\", \"deviceNo\": \"" + std::string(kDeviceNo) + "\", \"sid\": \"" + token + "\"}";
  const Form queryNoToken;
  const Form queryStale = {{"token", staleToken}};
  const Form passNoToken = {{"a", "1"}};

  const std::string encoded = client->ParseParam(perm);
  // The raw sign is put in without percent-encoding. Base64 text may hold characters that need
  // escapes.
  std::string unencodedSign = "countryCode=CHN&mobile=13800000000&sign=" + perm.at("sign");
  std::string lowerEscapes = encoded;
  // Both hex digits after each '%' are lower-cased. A body with no '%' would stay unchanged, which
  // the assertion below rules out.
  for (size_t at = lowerEscapes.find('%'); at != std::string::npos; at = lowerEscapes.find('%', at + 1)) {
    lowerEscapes[at + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowerEscapes[at + 1])));
    lowerEscapes[at + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowerEscapes[at + 2])));
  }
  ASSERT_NE(lowerEscapes, encoded) << "the sign is expected to hold characters that need escapes";

  const std::vector<Case> cases = {
      {"fields out of order", "POST", PathOf(PlatformOp::Permission), kFormType,
       Raw(perm, {"sign", "countryCode", "mobile"}), SimPlatformServer::kRefuseRequest, "ascending name order"},
      {"value not percent-encoded", "POST", PathOf(PlatformOp::Permission), kFormType, unencodedSign,
       SimPlatformServer::kRefuseRequest, "percent-encoded"},
      {"lower-case escapes", "POST", PathOf(PlatformOp::Permission), kFormType, lowerEscapes,
       SimPlatformServer::kRefuseRequest, "percent-encoded"},
      {"repeated field", "POST", PathOf(PlatformOp::Permission), kFormType, encoded + "&sign=x",
       SimPlatformServer::kRefuseRequest, "repeated"},
      {"GET", "GET", PathOf(PlatformOp::Permission), kFormType, encoded, SimPlatformServer::kRefuseRequest,
       "not POST"},
      {"JSON content type", "POST", PathOf(PlatformOp::Permission), "application/json", encoded,
       SimPlatformServer::kRefuseRequest, "Content-Type"},
      {"missing field", "POST", PathOf(PlatformOp::Permission), kFormType, client->ParseParam(missingField),
       SimPlatformServer::kRefuseRequest, "missing sign"},
      {"unexpected field", "POST", PathOf(PlatformOp::Permission), kFormType, client->ParseParam(extraField),
       SimPlatformServer::kRefuseRequest, "unexpected extra"},
      {"permission sign of another number", "POST", PathOf(PlatformOp::Permission), kFormType,
       client->ParseParam(wrongPermSign), SimPlatformServer::kRefuseSign, "AES sign"},
      {"unknown account", "POST", PathOf(PlatformOp::Permission), kFormType, client->ParseParam(otherAccount),
       SimPlatformServer::kRefuseAccount, "no account"},
      {"device sign of another text", "POST", PathOf(PlatformOp::BindCheck), kFormType,
       client->ParseParam(wrongDeviceSign), SimPlatformServer::kRefuseSign, "signature"},
      {"device sign in lower-case hex", "POST", PathOf(PlatformOp::BindCheck), kFormType,
       client->ParseParam(lowerHexSign), SimPlatformServer::kRefuseSign, "signature"},
      {"binding without a code sent", "POST", PathOf(PlatformOp::Bind), kFormType,
       client->ParseParam(gateway->Fields(PlatformOp::Bind, "")), SimPlatformServer::kRefuseAuthCode, "none was sent"},
      {"wrong password", "POST", PathOf(PlatformOp::Login), kFormType, client->ParseParam(wrongPassword),
       SimPlatformServer::kRefusePassword, "not the account's"},
      {"password not sealed for the platform", "POST", PathOf(PlatformOp::Login), kFormType,
       client->ParseParam(garbledPassword), SimPlatformServer::kRefusePassword, "RSA block"},
      {"server list without token", "POST", PathOf(PlatformOp::QueryServer), kFormType,
       client->ParseParam(queryNoToken), SimPlatformServer::kRefuseToken, "no token"},
      {"server list with a stale token", "POST", PathOf(PlatformOp::QueryServer), kFormType,
       client->ParseParam(queryStale), SimPlatformServer::kRefuseToken, "current login token"},
      {"pass-through without token", "POST", "/qv/some/api", kFormType, client->ParseParam(passNoToken),
       SimPlatformServer::kRefuseToken, "no token"},
      {"connection points with a token field", "POST", PathOf(PlatformOp::ConnPoint), kFormType,
       client->ParseParam(connWithToken), SimPlatformServer::kRefuseToken, "does not take"},
      {"connection points with a stale sid", "POST", PathOf(PlatformOp::ConnPoint), kFormType,
       client->ParseParam(connStaleSid), SimPlatformServer::kRefuseToken, "base.sid"},
      {"connection points with base members reordered", "POST", PathOf(PlatformOp::ConnPoint), kFormType,
       client->ParseParam(connBaseOrder), SimPlatformServer::kRefuseRequest, "in that order"},
      {"connection points with blanks in base", "POST", PathOf(PlatformOp::ConnPoint), kFormType,
       client->ParseParam(connSpaced), SimPlatformServer::kRefuseRequest, "compact"},
      {"unknown path", "POST", "/nowhere", kFormType, encoded, SimPlatformServer::kRefuseUnknownApi, "unknown api"},
  };
  // Each case gets cleared records and its own connection, so the recorded failure belongs to that
  // case alone. Exactly one failure must be recorded, and its text must contain the case's
  // fragment.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRecords();
    RawClient raw(server->Port(), server->CACertPem());
    const RawAnswer answer = raw.Exchange(c.method, c.path, c.contentType, c.body);
    ASSERT_TRUE(answer.error.empty()) << answer.error;
    EXPECT_EQ(CodeOf(ParseOrNull(answer.body)), c.code) << answer.body;
    const std::vector<std::string> failures = server->CheckFailures();
    ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(failures);
    EXPECT_NE(failures[0].find(c.failure), std::string::npos) << failures[0];
    // Failure texts name fields, never their values.
    EXPECT_EQ(failures[0].find(token), std::string::npos);
    EXPECT_EQ(failures[0].find(account.password), std::string::npos);
    EXPECT_EQ(failures[0].find(perm.at("sign")), std::string::npos);
  }
  // The right code is accepted once one was sent; the wrong one is not.
  ASSERT_EQ(CodeOf(ParseOrNull(Post(PlatformOp::AuthCode).data)), "0000");
  // AuthCode has now been sent, so a binding with code "654321" is refused for its code, while the
  // gateway's own fields, carrying "123456", are accepted.
  EXPECT_EQ(CodeOf(ParseOrNull(Post(PathOf(PlatformOp::Bind), wrongCode).data)), SimPlatformServer::kRefuseAuthCode);
  EXPECT_EQ(CodeOf(ParseOrNull(Post(PlatformOp::Bind).data)), "0000");
}

// Each fault is seen by both clients. The gateway's client shows what the gateway receives, and
// the raw client shows the HTTP status, or a broken connection when `rawStatus` is 0.
TEST_F(SimPlatformServerTest, EachFaultSwitchBreaksTheAnswerAsItSays) {
  struct Case {
    PlatformFault fault;
    int rawStatus;  // 0: the connection ends before a whole answer
    std::function<void(const HttpResponse&)> check;
  };
  const std::vector<Case> cases = {
      {PlatformFault::HtmlPage, 200,
       [](const HttpResponse& r) {
         EXPECT_EQ(r.errCode, 0);
         ASSERT_FALSE(r.data.empty());
         // An HTML page starts with '<', which is the byte a JSON parser stumbles on.
         EXPECT_EQ(r.data[0], '<');
         EXPECT_NE(r.data.find("<html>"), std::string::npos);
       }},
      {PlatformFault::InvalidJson, 200,
       [](const HttpResponse& r) {
         EXPECT_EQ(r.errCode, 0);
         EXPECT_FALSE(r.data.empty());
         EXPECT_FALSE(Json::accept(r.data));
       }},
      {PlatformFault::EmptyBody, 200,
       [](const HttpResponse& r) {
         EXPECT_EQ(r.errCode, 0);
         EXPECT_TRUE(r.data.empty());
       }},
      {PlatformFault::Status500Envelope, 500,
       [](const HttpResponse& r) {
         EXPECT_EQ(r.errCode, 0);
         const Json j = ParseOrNull(r.data);
         EXPECT_EQ(CodeOf(j), "0000");
         EXPECT_EQ(j.value("data", Json()), Json(2));
       }},
      {PlatformFault::CloseMidAnswer, 0,
       [](const HttpResponse& r) {
         EXPECT_NE(r.errCode, 0) << "the exchange must fail, not end with a short body";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // The fault stays set for Permission until it is set back to None after the loop.
    server->SetFault(PlatformOp::Permission, c.fault);
    c.check(Post(PlatformOp::Permission));
    RawClient raw(server->Port(), server->CACertPem());
    const RawAnswer answer = raw.Exchange("POST", PathOf(PlatformOp::Permission), kFormType,
                                          client->ParseParam(gateway->Fields(PlatformOp::Permission, "")));
    if (c.rawStatus == 0) {
      EXPECT_FALSE(answer.error.empty());
    } else {
      EXPECT_TRUE(answer.error.empty()) << answer.error;
      EXPECT_EQ(answer.status, c.rawStatus);
    }
    // The fault is the answer's only: the request itself passed the checks.
    EXPECT_TRUE(server->CheckFailures().empty()) << ::testing::PrintToString(server->CheckFailures());
  }
  // With the fault cleared, Permission answers normally again.
  server->SetFault(PlatformOp::Permission, PlatformFault::None);
  EXPECT_EQ(CodeOf(ParseOrNull(Post(PlatformOp::Permission).data)), "0000");
  // Other operations never carried the fault.
  EXPECT_EQ(CodeOf(ParseOrNull(Post(PlatformOp::BindCheck).data)), "0000");
}

TEST_F(SimPlatformServerTest, DelaysAnAnswerByTheSetTime) {
  // The 400 ms delay applies to BindCheck alone. The first answer must take at least that long; a
  // 0.15 s client timeout must fail; Permission must answer in under 400 ms.
  server->SetDelayMs(PlatformOp::BindCheck, 400);
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse slow = Post(PlatformOp::BindCheck);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(CodeOf(ParseOrNull(slow.data)), "0000");
  // A client that waits less gives up.
  const HttpResponse tooSlow = Post(PlatformOp::BindCheck, 0.15);
  EXPECT_NE(tooSlow.errCode, 0);
  // The delay belongs to its operation only.
  const auto other = std::chrono::steady_clock::now();
  EXPECT_EQ(CodeOf(ParseOrNull(Post(PlatformOp::Permission).data)), "0000");
  EXPECT_LT(std::chrono::steady_clock::now() - other, std::chrono::milliseconds(400));
}

TEST_F(SimPlatformServerTest, SetAnswersAndRefusalsReplaceTheBuiltAnswer) {
  // This changes the number in the permission answer's `data` from the default 2 to 1.
  server->SetApiPermission(1);
  EXPECT_EQ(ParseOrNull(Post(PlatformOp::Permission).data).value("data", Json()), Json(1));
  // A set answer is sent verbatim in place of the built one, here with `data` as a string. An
  // empty answer brings back the built one.
  server->SetAnswer(PlatformOp::Permission, R"({"respCode":"0000","data":"2"})");
  EXPECT_EQ(Post(PlatformOp::Permission).data, R"({"respCode":"0000","data":"2"})");
  server->SetAnswer(PlatformOp::Permission, "");
  // A refusal replaces the answer with this code and message. Since no login succeeds here, the
  // server holds no token afterwards. Empty code and message clear the refusal.
  server->SetRefusal(PlatformOp::Login, "20104", "password wrong");
  const Json refused = ParseOrNull(Post(PlatformOp::Login).data);
  EXPECT_EQ(CodeOf(refused), "20104");
  EXPECT_EQ(refused.value("respMsg", ""), "password wrong");
  EXPECT_TRUE(server->CurrentToken().empty()) << "a refused login gives no token";
  server->SetRefusal(PlatformOp::Login, "", "");
  EXPECT_FALSE(Login().empty());
  EXPECT_TRUE(server->CheckFailures().empty()) << ::testing::PrintToString(server->CheckFailures());
}

TEST_F(SimPlatformServerTest, KeepsAConnectionAliveAcrossRequests) {
  // All three exchanges use this one connection. One counted connection and three recorded
  // requests show that the server kept it open.
  RawClient raw(server->Port(), server->CACertPem());
  const std::string body = client->ParseParam(gateway->Fields(PlatformOp::Permission, ""));
  for (int i = 0; i < 3; ++i) {
    const RawAnswer answer = raw.Exchange("POST", PathOf(PlatformOp::Permission), kFormType, body);
    ASSERT_TRUE(answer.error.empty()) << answer.error;
    EXPECT_EQ(CodeOf(ParseOrNull(answer.body)), "0000");
  }
  EXPECT_EQ(server->Connections(), 1);
  EXPECT_EQ(server->Requests().size(), 3u);
}

TEST_F(SimPlatformServerTest, RefusesABodyAboveTheBound) {
  RawClient raw(server->Port(), server->CACertPem());
  // The body is "a=" plus `kMaxBodyBytes + 1` bytes, three bytes over the bound. It is refused
  // with status 413 and a JSON envelope, and recorded as one failure.
  const RawAnswer answer = raw.Exchange("POST", "/qv/some/api", kFormType,
                                        "a=" + std::string(SimPlatformServer::kMaxBodyBytes + 1, 'x'));
  ASSERT_TRUE(answer.error.empty()) << answer.error;
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(CodeOf(ParseOrNull(answer.body)), SimPlatformServer::kRefuseTooLarge);
  EXPECT_EQ(server->CheckFailures().size(), 1u);
}

TEST_F(SimPlatformServerTest, AClientThatDoesNotTrustTheRunsAuthorityFailsTheHandshake) {
  // A second server, built from a copy of the same key set, writes its own authority file. Clients
  // that trust only that file, or only the default bundle, must fail certificate verification
  // against the fixture's server.
  qvsim::SimKeySet otherKeys = *keys;
  SimPlatformServer other(otherKeys.broker);  // another authority
  const std::string otherCa = dir.File("other-ca.pem");
  ASSERT_TRUE(other.WriteCAFile(otherCa));
  for (const std::string& ca : {std::string(), otherCa}) {
    SCOPED_TRACE(ca.empty() ? "system bundle" : "another authority");
    auto untrusting = MakeClient(ca);
    const HttpResponse res = untrusting->PostSync(server->Domain() + PathOf(PlatformOp::Permission), {},
                                                  untrusting->ParseParam(gateway->Fields(PlatformOp::Permission, "")), 10);
    EXPECT_EQ(res.errCode, 60) << res.to_string();  // peer certificate cannot be authenticated
  }
  // A raw client trusting the other authority fails already in its constructor. No request reaches
  // the server, so none is recorded.
  RawClient raw(server->Port(), other.CACertPem());
  EXPECT_FALSE(raw.Error().empty());
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(SimPlatformServerTest, StopEndsPendingAnswersAndReturnsPromptly) {
  // With the longest allowed delay, the request is held on the server. Waiting until it is
  // recorded ensures Stop happens while the answer is still pending.
  server->SetDelayMs(PlatformOp::Permission, SimPlatformServer::kMaxDelayMs);
  std::future<HttpResponse> pending =
      client->Post(server->Domain() + PathOf(PlatformOp::Permission), {},
                   client->ParseParam(gateway->Fields(PlatformOp::Permission, "")), 20, nullptr);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server->Requests().size() == 1; }, std::chrono::seconds(10)));
  const auto start = std::chrono::steady_clock::now();
  // Stop must return within 5 s and end the held request, so the future completes with an error.
  // The port then reads -1.
  server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(pending.get().errCode, 0);
  EXPECT_EQ(server->Port(), -1);
  // It can listen again, under the same authority.
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  server->SetDelayMs(PlatformOp::Permission, 0);
  EXPECT_EQ(CodeOf(ParseOrNull(Post(PlatformOp::Permission).data)), "0000");
}

TEST_F(SimPlatformServerTest, ListensOnLoopbackOnly) {
  SimPlatformServer other(keys->broker);
  EXPECT_FALSE(other.Start("0.0.0.0", 0));
  EXPECT_FALSE(other.Start("192.168.1.1", 0));
  EXPECT_FALSE(server->Start("127.0.0.1", 0)) << "already running";
}

TEST(SimBrokerPlatform, AnswersTheServerListsWithTheBrokersOwnAddresses) {
  const qvsim::SimKeySet keys = qvsim::GenerateKeySet();
  qvsim::SimBroker broker(keys.broker);
  // All broker listeners start on system-chosen ports. The platform's server lists must then name
  // the ports actually bound.
  ASSERT_TRUE(broker.Start("127.0.0.1", 0, 0, 0, 0));
  testsupport::TempDir dir;
  ASSERT_TRUE(broker.Platform().WriteCAFile(dir.File("ca.pem")));
  Client client(1);
  client.SetProxy(false);
  client.SetSSLFile(dir.File("ca.pem"));
  GatewaySide gateway(keys);
  const std::string domain = broker.Platform().Domain();
  const Json login = ParseOrNull(
      client.PostSync(domain + "/qv/v2/login", {}, client.ParseParam(gateway.Fields(PlatformOp::Login, "")), 10).data);
  ASSERT_EQ(CodeOf(login), "0000");
  const std::string token = gateway.OpenToken(login["data"]["token"].get<std::string>());
  const Json trade = ParseOrNull(
      client.PostSync(domain + "/qv/config/queryServer", {}, client.ParseParam({{"token", token}}), 10).data);
  EXPECT_EQ(trade["data"]["tradeServer"], broker.Trade().Addr());
  // Both the trade and Hong Kong trade entries carry the broker's one trade address.
  EXPECT_EQ(trade["data"]["tradeServerHk"], broker.Trade().Addr());
  const Json conn = ParseOrNull(
      client.PostSync(domain + "/config/conn-point/query", {}, client.ParseParam(gateway.Fields(PlatformOp::ConnPoint, token)), 10)
          .data);
  const Json& servers = conn["data"]["hqConfig"]["clientEndpointList"][0]["serverList"];
  // The quote list holds the quote listener, and the push list the push listener.
  EXPECT_EQ(servers[0]["urls"][0]["url"], broker.Quote().Addr());
  EXPECT_EQ(servers[1]["urls"][0]["url"], broker.Push().Addr());
  EXPECT_TRUE(broker.Platform().CheckFailures().empty());
}

}  // namespace

/*
 * Runs the simulated platform's HTTPS API on one io_context thread. A certificate authority made
 * once per object signs a fresh server certificate at each Start, the acceptor hands each TLS
 * connection to a Session, and each parsed request goes through Handle. Handle records the
 * request, checks it step by step (method, media type, canonical form text, field set, token,
 * account, then the operation's own sign, password or base), and answers a JSON envelope, refusing
 * at the first check that fails. The faults, delays, refusals, raw answers, servers and account a
 * test sets are read afresh for each request. Stop joins the loop thread and frees every session;
 * the destructor calls it.
 */
#include "sim_platform_server.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "QVBuildSettings.h"
#include "sim_broker.h"

namespace qvsim {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Json = nlohmann::json;

constexpr const char* kTips = "SimPlatformServer";
constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr const char* kJsonType = "application/json;charset=UTF-8";
// An idle keep-alive connection, or a peer that stalls mid-request, is closed
// after this long.
constexpr auto kIdleLimit = std::chrono::seconds(30);
// A request whose header exceeds this makes the parser fail, and the session then closes without
// an answer.
constexpr size_t kMaxHeaderBytes = 16 * 1024;
// A body above the bound is still read up to this many bytes, so that its
// sender gets the refusal rather than a reset in the middle of its write;
// beyond this the connection simply closes.
constexpr size_t kMaxReadBytes = 2 * SimPlatformServer::kMaxBodyBytes;

// OpenSSL objects, freed by their own functions.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Throws, so a certificate step that fails leaves the constructor or Start by exception rather
// than returning a half-made certificate.
[[noreturn]] void TlsFailure(const std::string& step) { throw std::runtime_error("certificate: " + step); }

PkeyPtr NewEcKey() {
  // One P-256 key serves the authority; each Start makes another for its server certificate.
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) TlsFailure("EC key generation failed");
  return key;
}

// The context names both issuer and subject, which the key-identifier extensions need. The
// extension is freed right after adding, whether or not adding worked.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) TlsFailure(std::string("extension ") + OBJ_nid2sn(nid));
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!added) TlsFailure(std::string("adding extension ") + OBJ_nid2sn(nid));
}

// A version-3 certificate for `key` named `commonName`, valid from an hour
// ago (clock skew between processes) for a day, with a random serial.
X509Ptr NewCert(EVP_PKEY* key, const std::string& commonName) {
  X509Ptr cert(X509_new());
  // The value 2 means X.509 version 3, as versions count from 0.
  if (!cert || !X509_set_version(cert.get(), 2)) TlsFailure("X509_new");
  BIGNUM* serial = BN_new();
  // At most 63 random bits, so the encoded serial stays positive and fits eight bytes.
  if (!serial || !BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()))) {
    BN_free(serial);
    TlsFailure("serial");
  }
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  if (!X509_set_pubkey(cert.get(), key)) TlsFailure("public key");
  // Only the subject is set here; each caller sets the issuer itself.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qv simulated broker"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  return cert;
}

std::string ToPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) TlsFailure("PEM");
  char* data = nullptr;
  // The memory BIO owns the bytes, so they are copied into the string before the BIO is freed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Percent-encoding of the platform's form text: every byte other than
// A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hexadecimal digits.
std::string PercentEncode(const std::string& in) {
  // Example: a space (0x20) becomes "%20", "/" becomes "%2F", and each byte of a multi-byte UTF-8
  // character gets its own escape.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size() * 3);
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A "+" stays a "+" rather than becoming a space; the canonical check then refuses it, since
// encoding gives "%2B". An escape cut short ("%4" at the end) or with a non-hex digit ("%zz")
// fails.
bool PercentDecode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // For "%41", i is 0 and the size 3, so both digits exist; for "%4" the check fails.
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The fields of a form body, names taken as they are (the platform's names
// are never encoded) and values decoded, in arrival order. False with `why`
// on text that is no form at all.
bool ParseForm(const std::string& body, std::vector<std::pair<std::string, std::string>>* fields, std::string* why) {
  fields->clear();
  // An empty body is a valid form without fields.
  if (body.empty()) return true;
  size_t at = 0;
  // The loop runs once past the last "&", so "a=1&" or "a=1&&b=2" yields an empty pair, and that
  // fails as a field without "=".
  while (at <= body.size()) {
    const size_t end = std::min(body.find('&', at), body.size());
    const std::string pair = body.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      *why = "a field without a name or without \"=\"";
      return false;
    }
    std::string value;
    if (!PercentDecode(pair.substr(eq + 1), &value)) {
      *why = "field " + pair.substr(0, std::min<size_t>(eq, 64)) + ": bad percent-escape";
      return false;
    }
    // A value may be empty ("a=" gives ""); only the name must not be.
    fields->emplace_back(pair.substr(0, eq), std::move(value));
    at = end + 1;
  }
  return true;
}

// The map orders names ascending, so this is the one text a well-formed request may send: sorted
// names, values encoded by PercentEncode.
std::string CanonicalForm(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    if (!out.empty()) out += '&';
    out += name + "=" + PercentEncode(value);
  }
  return out;
}

std::string JoinNames(const std::set<std::string>& names) {
  std::string out;
  // Names sorted, each cut to 64 characters, joined by ", ".
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n.substr(0, 64);
  return out;
}

std::string RandomHex(size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  // A fresh random_device per call; each byte gives two lower-case hex digits, so 16 bytes give 32
  // characters.
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned v = rd() & 0xFF;
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0x0F]);
  }
  return out;
}

// Exact paths only (the query is already stripped); any other path under "/qv/" is a PassThrough,
// and the rest get none, which Handle answers with 404.
std::optional<PlatformOp> OpOf(const std::string& path) {
  static const std::map<std::string, PlatformOp> kPaths = {
      {"/qv/developer/apply/status", PlatformOp::Permission},
      {"/qv/devicebind/check", PlatformOp::BindCheck},
      {"/qv/devicebind/sendAuthCode", PlatformOp::AuthCode},
      {"/qv/devicebind/bind", PlatformOp::Bind},
      {"/qv/v2/login", PlatformOp::Login},
      {"/qv/config/queryServer", PlatformOp::QueryServer},
      {"/config/conn-point/query", PlatformOp::ConnPoint},
  };
  auto it = kPaths.find(path);
  if (it != kPaths.end()) return it->second;
  if (path.rfind("/qv/", 0) == 0) return PlatformOp::PassThrough;
  return std::nullopt;
}

// The fields an operation takes besides "token"; PassThrough takes any.
const std::set<std::string>& FieldsOf(PlatformOp op) {
  // A field outside the operation's set and other than "token" makes the request unexpected; each
  // listed field must be present.
  static const std::map<PlatformOp, std::set<std::string>> kFields = {
      {PlatformOp::Permission, {"countryCode", "mobile", "sign"}},
      {PlatformOp::BindCheck, {"countryCode", "deviceNo", "mobile", "sign"}},
      {PlatformOp::AuthCode, {"countryCode", "mobile", "sign"}},
      {PlatformOp::Bind, {"code", "countryCode", "deviceName", "deviceNo", "deviceType", "mobile", "sign"}},
      {PlatformOp::Login, {"countryCode", "deviceNo", "mobile", "password"}},
      {PlatformOp::QueryServer, {}},
      {PlatformOp::ConnPoint, {"base", "buzz", "format"}},
      {PlatformOp::PassThrough, {}},
  };
  return kFields.at(op);
}

enum class TokenRule { Optional, Required, Forbidden };

// Under Optional a token field is allowed but never compared with the current login token.
TokenRule TokenRuleOf(PlatformOp op) {
  switch (op) {
    case PlatformOp::QueryServer:
    case PlatformOp::PassThrough:
      return TokenRule::Required;
    case PlatformOp::ConnPoint:
      return TokenRule::Forbidden;
    default:
      // Asked before the login, but the gateway adds its token to every
      // request while it holds one.
      return TokenRule::Optional;
  }
}

// Compact text; invalid UTF-8 is replaced instead of making dump throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string MediaType(const std::string& contentType) {
  // Example: " Application/X-WWW-Form-Urlencoded ; charset=UTF-8" gives
  // "application/x-www-form-urlencoded".
  std::string t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

}  // namespace

// The authority made in the constructor, kept for the whole object, so every Start signs under the
// same CA the gateway was given.
struct SimPlatformServer::Tls {
  PkeyPtr caKey;
  X509Ptr caCert;
};

// One answer as the loop will send it.
struct SimPlatformServer::Answer {
  // fault and delayMs are copied from the test's settings for the operation; Send and OnRead act
  // on them.
  int status = 200;
  std::string contentType = kJsonType;
  std::string body;
  PlatformFault fault = PlatformFault::None;
  int delayMs = 0;
};

// The loop thread and what lives on it. Destroyed only after the thread has
// been joined.
struct SimPlatformServer::Loop {
  // Before the io_context: outlives every stream that the context's
  // handlers might still hold.
  ssl::context sslContext{ssl::context::tls_server};
  // A concurrency hint of 1: only the loop thread runs this context, so session state needs no
  // lock.
  net::io_context ioc{1};
  net::ip::tcp::acceptor acceptor{ioc};
  // Keeps run() waiting while no handler is pending; Stop resets it so that run() returns once the
  // closed sessions' handlers have finished.
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  bool stopping = false;  // loop thread only
  // Set at the first refused connection so the warning appears once per Start.
  bool refusedLogged = false;
  // Ids restart at 1 with each Start; Stop clears conns, so no id clashes with one from an earlier
  // run.
  uint64_t nextId = 1;
  std::thread thread;
};

// One TLS connection: handshake, then request after request (keep-alive)
// until the peer leaves, the idle limit passes or the server stops. Runs on
// the loop thread only; every asynchronous step holds a shared_ptr to it.
// `server` is a plain pointer: Stop joins the loop thread before the server
// is freed, and no session outlives the loop (its io_context frees them).
struct SimPlatformServer::Session : std::enable_shared_from_this<SimPlatformServer::Session> {
  Session(SimPlatformServer* server, uint64_t id, net::ip::tcp::socket socket, ssl::context& ctx)
      : server(server), id(id), stream(std::move(socket), ctx), timer(stream.get_executor()) {}

  // Removes the session from conns once the last handler holding it has run, which is what lowers
  // OpenCount for the acceptor's limit.
  ~Session() { server->conns.Close(id); }

  void Run() {
    // The idle limit covers the handshake too: a peer that connects and never sends a ClientHello
    // is dropped after kIdleLimit.
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    stream.async_handshake(ssl::stream_base::server,
                           [self = shared_from_this()](beast::error_code ec) {
                             if (ec) {
                               VLOG(1) << kTips << " handshake failed: " << ec.message();
                               return self->Close();
                             }
                             self->Read();
                           });
  }

  void Read() {
    if (closed) return;
    // A new parser for each request, while buffer is kept, so bytes already read past one request
    // stay for the next.
    parser.emplace();
    // Beyond kMaxReadBytes the read fails with an error and the session closes without an answer.
    parser->body_limit(kMaxReadBytes);
    parser->header_limit(kMaxHeaderBytes);
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(beast::error_code ec) {
    if (closed) return;
    // Checked before the error: a body above kMaxBodyBytes but within twice that parses cleanly,
    // and then gets 413 and a closed connection rather than a reset.
    if (!ec && parser->get().body().size() > kMaxBodyBytes) {
      const std::string path(parser->get().target());
      server->Fail(path.substr(0, 256), "body above " + std::to_string(kMaxBodyBytes) + " bytes");
      Answer a;
      a.status = 413;
      a.body = Dump(Json{{"respCode", kRefuseTooLarge}, {"respMsg", "request too large"}, {"data", nullptr}});
      keepAlive = false;
      return Send(std::move(a));
    }
    if (ec) return Close();  // the peer left, timed out or sent no HTTP
    const auto& req = parser->get();
    keepAlive = req.keep_alive();
    std::string path(req.target());
    // "/qv/v2/login?x=1" becomes "/qv/v2/login"; the query is never read.
    path = path.substr(0, path.find('?'));
    Answer a = server->Handle(std::string(req.method_string()), std::string(req[http::field::content_type]), path,
                              req.body());
    // A delayed answer waits on the session's timer; if the session closes meanwhile, the wait
    // ends with an error or sees closed, and the answer is dropped.
    if (a.delayMs <= 0) return Send(std::move(a));
    timer.expires_after(std::chrono::milliseconds(a.delayMs));
    timer.async_wait([self = shared_from_this(), a = std::move(a)](beast::error_code ec) mutable {
      if (ec || self->closed) return;
      self->Send(std::move(a));
    });
  }

  void Send(Answer a) {
    if (closed) return;
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    if (a.fault == PlatformFault::CloseMidAnswer) {
      // Example: a body of 10 bytes announces Content-Length 10 but only the first 5 bytes are
      // written, then the socket closes.
      auto raw = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(a.status) +
                                               " OK\r\nContent-Type: " + a.contentType +
                                               "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" +
                                               a.body.substr(0, a.body.size() / 2));
      net::async_write(stream, net::buffer(*raw), [self = shared_from_this(), raw](beast::error_code, size_t) {
        // No TLS close: the peer sees the connection end inside the body.
        self->Close();
      });
      return;
    }
    // 11 is HTTP/1.1.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status), 11);
    res->set(http::field::server, "qv-sim-platform");
    res->set(http::field::content_type, a.contentType);
    res->keep_alive(keepAlive);
    res->body() = std::move(a.body);
    // Sets Content-Length from the body.
    res->prepare_payload();
    http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      // Reads the next request only when both sides keep the connection; otherwise a TLS shutdown
      // follows.
      if (self->keepAlive && !res->need_eof()) return self->Read();
      self->Shutdown();
    });
  }

  void Shutdown() {
    if (closed) return;
    // A peer that never answers the close notification is cut off after two seconds.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    stream.async_shutdown([self = shared_from_this()](beast::error_code) { self->Close(); });
  }

  // Ends the connection at once; pending steps complete as aborted.
  void Close() {
    if (closed) return;
    closed = true;
    timer.cancel();
    beast::error_code ec;
    // Errors are ignored: the socket may already be gone.
    beast::get_lowest_layer(stream).socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream).close();
  }

  SimPlatformServer* server;
  const uint64_t id;
  beast::ssl_stream<beast::tcp_stream> stream;
  net::steady_timer timer;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  bool keepAlive = false;
  bool closed = false;
};

// Both RSA keys are loaded first, so a bad key file throws before any certificate work. The
// authority signs itself, with CA:TRUE and certificate signing allowed, and its PEM is kept for
// WriteCAFile.
SimPlatformServer::SimPlatformServer(const SimKeys& keys) : tls(std::make_unique<Tls>()) {
  std::string err;
  if (!rsa.SetPrivateKey(keys.platformPrivateKey, &err)) throw std::runtime_error("platform private key: " + err);
  if (!rsa.SetPublicKey(keys.developerPublicKey, &err)) throw std::runtime_error("developer public key: " + err);
  tls->caKey = NewEcKey();
  tls->caCert = NewCert(tls->caKey.get(), "qv simulated platform CA");
  X509* ca = tls->caCert.get();
  if (!X509_set_issuer_name(ca, X509_get_subject_name(ca))) TlsFailure("issuer");
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca, ca, NID_subject_key_identifier, "hash");
  if (!X509_sign(ca, tls->caKey.get(), EVP_sha256())) TlsFailure("signing the authority");
  caPem = ToPem(ca);
}

SimPlatformServer::~SimPlatformServer() { Stop(); }

bool SimPlatformServer::Start(const std::string& h, int p) {
  if (loop || !IsLoopbackHost(h) || p < 0 || p > 65535) return false;
  // The server's certificate names the address it listens on.
  PkeyPtr key = NewEcKey();
  X509Ptr cert = NewCert(key.get(), h);
  if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(tls->caCert.get()))) TlsFailure("issuer");
  AddExt(cert.get(), tls->caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert.get(), tls->caCert.get(), NID_key_usage, "critical,digitalSignature");
  AddExt(cert.get(), tls->caCert.get(), NID_ext_key_usage, "serverAuth");
  AddExt(cert.get(), tls->caCert.get(), NID_subject_key_identifier, "hash");
  AddExt(cert.get(), tls->caCert.get(), NID_authority_key_identifier, "keyid:always");
  // The address as an IP subject alternative name, so a client checking the host against the
  // certificate accepts exactly this loopback address.
  AddExt(cert.get(), tls->caCert.get(), NID_subject_alt_name, ("IP:" + h).c_str());
  if (!X509_sign(cert.get(), tls->caKey.get(), EVP_sha256())) TlsFailure("signing the server certificate");

  auto l = std::make_unique<Loop>();
  SSL_CTX* ctx = l->sslContext.native_handle();
  // The authority goes into the chain, so the handshake sends both certificates.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_add1_chain_cert(ctx, tls->caCert.get()) != 1) {
    LOG(ERROR) << kTips << " cannot load its certificate";
    return false;
  }
  // Only TLS 1.2 and later remain enabled.
  l->sslContext.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code ec;
  const net::ip::tcp::endpoint endpoint(net::ip::make_address(h, ec), static_cast<unsigned short>(p));
  if (!ec) l->acceptor.open(endpoint.protocol(), ec);
  // Lets a restart bind a port whose old connections are still closing.
  if (!ec) l->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) l->acceptor.bind(endpoint, ec);
  if (!ec) l->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    LOG(ERROR) << kTips << " cannot listen on " << h << ":" << p << ": " << ec.message();
    return false;
  }
  host = h;
  // With port 0 this reads the port the system picked.
  port = l->acceptor.local_endpoint().port();
  loop = std::move(l);
  Loop* lp = loop.get();

  // Accepts connection after connection until the acceptor closes.
  struct Acceptor {
    SimPlatformServer* server;
    Loop* loop;
    void operator()() const {
      loop->acceptor.async_accept([s = *this](beast::error_code ec, net::ip::tcp::socket socket) {
        if (s.loop->stopping || !s.loop->acceptor.is_open()) return;
        if (!ec) {
          // With kMaxConnections sessions alive, each new connection is closed at once, before any
          // handshake.
          if (s.server->conns.OpenCount() >= kMaxConnections) {
            if (!s.loop->refusedLogged) LOG(WARNING) << kTips << ": " << kMaxConnections << " connections open, closing new ones";
            s.loop->refusedLogged = true;
            beast::error_code ignored;
            socket.close(ignored);
          } else {
            const uint64_t id = s.loop->nextId++;
            auto session = std::make_shared<Session>(s.server, id, std::move(socket), s.loop->sslContext);
            s.server->conns.Open(id, session);
            session->Run();
          }
        }
        // Re-armed after an accept error too, so one failed accept does not stop listening.
        s();
      });
    }
  };
  // Queues the first accept before the thread runs the context, so no connection can arrive
  // unserved.
  Acceptor{this, lp}();
  loop->thread = std::thread([lp] { lp->ioc.run(); });
  LOG(INFO) << kTips << " listening on " << host << ":" << port;
  return true;
}

void SimPlatformServer::Stop() {
  if (!loop) return;
  Loop* lp = loop.get();
  // On the loop thread, so that no step of a session runs meanwhile: the
  // listener and every connection close, their pending steps end aborted.
  net::post(lp->ioc, [this, lp] {
    lp->stopping = true;
    beast::error_code ec;
    lp->acceptor.close(ec);
    std::vector<std::shared_ptr<Session>> open;
    conns.ForEach([&open](uint64_t, const std::weak_ptr<Session>& w) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    });
    for (const auto& s : open) s->Close();
  });
  // Order matters: the guard goes, the thread ends when the posted step and the aborted handlers
  // have run, and only then is the loop freed with its remaining sessions.
  lp->work.reset();
  lp->thread.join();
  loop.reset();
  // Cleared after the loop is gone, as freeing sessions removes their entries too.
  conns.Clear();
  port = -1;
}

std::string SimPlatformServer::Domain() const { return "https://" + host + ":" + std::to_string(port.load()); }

// The same PEM for the object's whole life, so it may be written before Start, as main does.
bool SimPlatformServer::WriteCAFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << caPem;
  return static_cast<bool>(out);
}

void SimPlatformServer::SetServers(const std::string& trade, const std::string& tradeHk,
                                   std::vector<std::string> quote, std::vector<std::string> push) {
  // QueryServer and ConnPoint read these on every request, so a change applies to the next answer.
  servers.Set(Servers{trade, tradeHk, std::move(quote), std::move(push)});
}

void SimPlatformServer::SetRefusal(PlatformOp op, const std::string& respCode, const std::string& respMsg) {
  // An empty code removes the refusal, as Handle treats an empty first member as none set.
  if (respCode.empty()) {
    refusals.Set(op, {});
  } else {
    refusals.Set(op, {respCode, respMsg});
  }
}

// Example: -5 becomes 0, and anything above kMaxDelayMs becomes kMaxDelayMs.
void SimPlatformServer::SetDelayMs(PlatformOp op, int ms) { delays.Set(op, std::clamp(ms, 0, kMaxDelayMs)); }

void SimPlatformServer::ClearRecords() {
  requests.Clear();
  failures.Clear();
}

// Every refused request is both logged and kept in failures until ClearRecords.
void SimPlatformServer::Fail(const std::string& path, const std::string& what) {
  LOG(WARNING) << kTips << " " << path << ": " << what;
  failures.Add(path + ": " + what);
}

SimPlatformServer::Answer SimPlatformServer::Handle(const std::string& method, const std::string& contentType,
                                                    const std::string& path, const std::string& body) {
  // Recorded before any check, so refused and unknown requests appear in requests too.
  PlatformRequest record{path, body, {}};
  std::vector<std::pair<std::string, std::string>> fields;
  std::string formError;
  const bool formOk = ParseForm(body, &fields, &formError);
  std::set<std::string> repeated;
  for (const auto& [name, value] : fields) {
    // A repeated name keeps its first value in the record and is refused below.
    if (!record.form.emplace(name, value).second) repeated.insert(name);
  }
  requests.Add(record);
  const std::map<std::string, std::string>& form = record.form;

  const std::optional<PlatformOp> op = OpOf(path);
  Answer a;
  // An unknown path answers 404 at once, with no fault or delay applied.
  if (!op) {
    Fail(path.substr(0, 256), "unknown api");
    a.status = 404;
    a.body = Dump(Json{{"respCode", kRefuseUnknownApi}, {"respMsg", "unknown api"}, {"data", nullptr}});
    return a;
  }
  a.fault = faults.Get(*op);
  a.delayMs = delays.Get(*op);
  // ConnPoint answers put respCode and respMsg under "ro"; every other operation has them at the
  // top level.
  const bool nested = *op == PlatformOp::ConnPoint;
  auto envelope = [nested](const std::string& code, const std::string& msg, Json data) {
    if (nested) return Dump(Json{{"ro", {{"respCode", code}, {"respMsg", msg}}}, {"data", std::move(data)}});
    return Dump(Json{{"respCode", code}, {"respMsg", msg}, {"data", std::move(data)}});
  };
  // Every answer, the refusals included, carries the operation's fault.
  auto finish = [&a](std::string text) {
    a.body = std::move(text);
    // Faults rewrite the finished envelope: an HTML page, JSON cut short, an empty body, or the
    // envelope kept under status 500.
    switch (a.fault) {
      case PlatformFault::HtmlPage:
        a.contentType = "text/html";
        a.body = "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>";
        break;
      case PlatformFault::InvalidJson:
        a.body = "{\"respCode\":\"0000\",\"respMsg\":";
        break;
      case PlatformFault::EmptyBody:
        a.body.clear();
        break;
      case PlatformFault::Status500Envelope:
        a.status = 500;
        break;
      default:
        break;
    }
    return a;
  };
  // Each refusal logs, records and answers an envelope with null data, still under the operation's
  // fault.
  auto refuse = [&](const char* code, const std::string& msg, const std::string& what) {
    Fail(path, what);
    return finish(envelope(code, msg, nullptr));
  };

  // The request as a whole. ----------------------------------------------------
  if (method != "POST") return refuse(kRefuseRequest, "bad request", "method " + method.substr(0, 16) + ", not POST");
  // The media type alone is compared, so parameters such as charset and letter case do not matter.
  if (MediaType(contentType) != kFormType) {
    return refuse(kRefuseRequest, "bad request", "Content-Type \"" + contentType.substr(0, 64) + "\", not " + kFormType);
  }
  if (!formOk) return refuse(kRefuseRequest, "bad request", "form: " + formError);
  if (!repeated.empty()) return refuse(kRefuseRequest, "bad request", "form: repeated fields " + JoinNames(repeated));
  // Example: "b=1&a=2" differs from its canonical "a=2&b=1" and is refused for its order; "a=%2f"
  // decodes to "/" but encodes back as "a=%2F", so it is refused for its encoding.
  if (CanonicalForm(form) != body) {
    const bool ordered = std::is_sorted(fields.begin(), fields.end(),
                                        [](const auto& x, const auto& y) { return x.first < y.first; });
    return refuse(kRefuseRequest, "bad request",
                  ordered ? "form: values not percent-encoded as the canonical form text"
                          : "form: fields not in ascending name order");
  }

  // The field set. ---------------------------------------------------------------
  const TokenRule tokenRule = TokenRuleOf(*op);
  const bool hasToken = form.count("token") > 0;
  // PassThrough takes any fields, so only the token rules below apply to it.
  if (*op != PlatformOp::PassThrough) {
    std::set<std::string> missing, unexpected;
    for (const std::string& name : FieldsOf(*op)) {
      if (!form.count(name)) missing.insert(name);
    }
    for (const auto& entry : form) {
      if (entry.first != "token" && !FieldsOf(*op).count(entry.first)) unexpected.insert(entry.first);
    }
    if (!missing.empty() || !unexpected.empty()) {
      std::string what = "fields:";
      if (!missing.empty()) what += " missing " + JoinNames(missing) + ";";
      if (!unexpected.empty()) what += " unexpected " + JoinNames(unexpected) + ";";
      what.pop_back();
      return refuse(kRefuseRequest, "bad request", what);
    }
  }
  // A ConnPoint request carries its login token inside base instead of a token field.
  if (tokenRule == TokenRule::Forbidden && hasToken) {
    return refuse(kRefuseToken, "token not allowed", "a token field, which this api does not take");
  }
  const std::string current = token.Get();
  if (tokenRule == TokenRule::Required) {
    if (!hasToken) return refuse(kRefuseToken, "not logged in", "no token");
    // Before any login the current token is empty, so every Required request fails here.
    if (current.empty() || form.at("token") != current) {
      return refuse(kRefuseToken, "token invalid", "token is not the current login token");
    }
  }
  auto field = [&form](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };

  // The operation's own checks. ----------------------------------------------------
  const PlatformAccount acc = account.Get();
  // Every operation that takes a mobile must name the configured account exactly.
  if (FieldsOf(*op).count("mobile") &&
      (field("countryCode") != acc.countryCode || field("mobile") != acc.mobile)) {
    return refuse(kRefuseAccount, "no such account", "countryCode and mobile name no account");
  }
  switch (*op) {
    case PlatformOp::Permission: {
      Base64_Impl base64;
      AES_ECB_Impl aes;
      // Expected sign: AES-ECB under the build's key of "countryCode&mobile&salt", in Base64.
      aes.SetKey(base64.Decode(QVBuildSettings::kSignKeyBase64));
      bool ok = false;
      std::string err;
      const std::string expected =
          base64.Encode(aes.Encrypt(acc.countryCode + "&" + acc.mobile + "&" + QVBuildSettings::kSignSalt, &ok, &err));
      if (!ok || field("sign") != expected) {
        return refuse(kRefuseSign, "sign error", "sign is not the AES sign of the build's key and salt");
      }
      break;
    }
    case PlatformOp::BindCheck:
    case PlatformOp::AuthCode:
    case PlatformOp::Bind: {
      const std::string sign = field("sign");
      // Only upper-case hex of even length passes; a lower-case or odd-length sign is refused
      // before verification.
      const bool upperHex = !sign.empty() && sign.size() % 2 == 0 &&
                            std::all_of(sign.begin(), sign.end(), [](char c) {
                              return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                            });
      bool ok = false;
      std::string err;
      // Verified against the developer public key over the mobile alone.
      if (!upperHex || !rsa.VerifyHex(acc.mobile, sign, &ok, &err) || !ok) {
        return refuse(kRefuseSign, "sign error", "sign is not the developer's upper-case hex signature of the mobile");
      }
      if (*op == PlatformOp::BindCheck && field("deviceNo").empty()) {
        return refuse(kRefuseRequest, "bad request", "deviceNo empty");
      }
      if (*op == PlatformOp::Bind) {
        if (field("deviceName") != "open-api") return refuse(kRefuseRequest, "bad request", "deviceName is not open-api");
        if (field("deviceNo").empty() || field("deviceType").empty()) {
          return refuse(kRefuseRequest, "bad request", "deviceNo or deviceType empty");
        }
        // authCodeSent is set by AuthCode and cleared by a successful Bind, so each Bind needs a
        // fresh code request.
        if (!authCodeSent) return refuse(kRefuseAuthCode, "no code sent", "code given, but none was sent");
        if (field("code") != authCode.Get()) return refuse(kRefuseAuthCode, "code wrong", "code is not the code sent");
      }
      break;
    }
    case PlatformOp::Login: {
      if (field("deviceNo").empty()) return refuse(kRefuseRequest, "bad request", "deviceNo empty");
      bool ok = false;
      std::string err;
      // Decrypted with the platform private key; a value that is not one block under it fails
      // before the comparison.
      const std::string plain = rsa.Decrypt(field("password"), &ok, &err);
      if (!ok) {
        return refuse(kRefusePassword, "password wrong", "password is not one RSA block under the platform key");
      }
      if (plain != acc.password) return refuse(kRefusePassword, "password wrong", "password is not the account's");
      break;
    }
    case PlatformOp::ConnPoint: {
      nlohmann::ordered_json base;
      try {
        // Parsed with ordered_json so the key order of the sent text is kept for the comparisons
        // below.
        base = nlohmann::ordered_json::parse(field("base"));
      } catch (const std::exception&) {
        return refuse(kRefuseRequest, "bad request", "base is not JSON");
      }
      std::vector<std::string> keys;
      if (base.is_object()) {
        for (const auto& item : base.items()) keys.push_back(item.key());
      }
      const std::vector<std::string> kBaseKeys = {"clientType", "deviceNo", "sid"};
      bool texts = keys == kBaseKeys;
      for (const auto& k : kBaseKeys) texts = texts && base[k].is_string();
      // Example: {"clientType":"24","deviceNo":"d1","sid":"ab"} passes this step, while the same
      // object with a space after a colon fails, since dump() gives the compact text.
      if (!texts || base.dump() != field("base")) {
        return refuse(kRefuseRequest, "bad request",
                      "base is not the compact object {clientType, deviceNo, sid} of texts in that order");
      }
      if (base["clientType"] != "24" || base["deviceNo"].get<std::string>().empty()) {
        return refuse(kRefuseRequest, "bad request", "base: clientType not \"24\" or deviceNo empty");
      }
      if (current.empty() || base["sid"] != current) {
        return refuse(kRefuseToken, "token invalid", "base.sid is not the current login token");
      }
      // Compared as exact text, so any spacing or key order other than this fails.
      if (field("buzz") != "{\"siteCode\":\"hk\"}") {
        return refuse(kRefuseRequest, "bad request", "buzz is not {\"siteCode\":\"hk\"}");
      }
      if (field("format") != "json") return refuse(kRefuseRequest, "bad request", "format is not json");
      break;
    }
    default:
      break;
  }

  // Answers set by the test. ------------------------------------------------------------
  const std::pair<std::string, std::string> refusal = refusals.Get(*op);
  // Refusals and raw answers a test sets apply only to requests that passed every check above.
  if (!refusal.first.empty()) return finish(envelope(refusal.first, refusal.second, nullptr));
  const std::string raw = answers.Get(*op);
  if (!raw.empty()) return finish(raw);

  // The built answer, and what the operation changes. ---------------------------------------
  Json data;
  switch (*op) {
    case PlatformOp::Permission:
      // Permission and BindCheck answer a bare boolean as data.
      data = apiPermission.load();
      break;
    case PlatformOp::BindCheck:
      data = deviceBound.load();
      break;
    case PlatformOp::AuthCode:
      // AuthCode answers null data; Bind marks the device bound, so a later BindCheck answers
      // true.
      authCodeSent = true;
      break;
    case PlatformOp::Bind:
      deviceBound = true;
      authCodeSent = false;
      break;
    case PlatformOp::Login: {
      // The plain token is kept for later checks, while the answer carries it encrypted under the
      // developer public key, so only the holder of the developer private key can recover and send
      // it back.
      const std::string plainToken = RandomHex(16);
      bool ok = false;
      std::string err;
      const std::string sealed = rsa.Encrypt(plainToken, &ok, &err);
      if (!ok) {
        LOG(ERROR) << kTips << " cannot encrypt a token for the developer key: " << err;
        return finish(envelope("9500", "server error", nullptr));
      }
      token.Set(plainToken);
      data = Json{{"nickName", acc.nickName}, {"qvNo", acc.qvNo}, {"mobile", acc.mobile}, {"token", sealed}};
      break;
    }
    case PlatformOp::QueryServer: {
      const Servers s = servers.Get();
      // An empty Hong Kong address answers null rather than an empty text.
      data = Json{{"tradeServer", s.trade}, {"tradeServerHk", s.tradeHk.empty() ? Json() : Json(s.tradeHk)}};
      break;
    }
    case PlatformOp::ConnPoint: {
      const Servers s = servers.Get();
      auto urls = [](const std::vector<std::string>& addrs) {
        Json list = Json::array();
        for (const std::string& u : addrs) list.push_back(Json{{"url", u}});
        return list;
      };
      // One endpoint list holding two server entries, the quote addresses under one code and the
      // push addresses under the other, each address as {"url": ...}.
      data = Json{{"hqConfig",
                   {{"clientEndpointList",
                     Json::array({Json{{"serverList",
                                        Json::array({Json{{"serverCode", "pc-quantify-socket"}, {"urls", urls(s.quote)}},
                                                     Json{{"serverCode", "pc-quantify-push-socket"},
                                                          {"urls", urls(s.push)}}})}}})}}}};
      break;
    }
    case PlatformOp::PassThrough:
      // Echoes every form field but the token back as data.
      data = Json::object();
      for (const auto& [name, value] : form) {
        if (name != "token") data[name] = value;
      }
      break;
  }
  std::string names;
  // Only field names are logged, each cut to 64 characters, never their values.
  for (const auto& entry : form) names += (names.empty() ? "" : "&") + entry.first.substr(0, 64);
  LOG(INFO) << kTips << " " << path << " fields=" << names << " answered";
  return finish(envelope("0000", "ok", std::move(data)));
}

}  // namespace qvsim

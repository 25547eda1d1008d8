#include "QVRazozProxy.h"

#include <fmt/format.h>
#include <glog/logging.h>

#include <mutex>
#include <string>
#include <utility>

#include "QVBuildSettings.h"
#include "QVTools.h"

namespace DEVezoROR {

namespace {

// A platform-encrypted credential: the Base64 text of one 1024-bit RSA block.
constexpr size_t kEncryptedCredentialLength = 172;
constexpr char kHttpsScheme[] = "https://";

// Dialling code -> three-letter country code. Built once; the first row of a
// code wins, so "+1" stays CAN although USA follows it.
const std::map<std::string, std::string>& CountryCodes() {
  static const std::map<std::string, std::string> table = [] {
    static const std::pair<const char*, const char*> rows[] = {
        {"+86", "CHN"},  {"+852", "HKG"}, {"+853", "MAC"}, {"+886", "TWN"}, {"+971", "ARE"}, {"+1268", "ATG"},
        {"+61", "AUS"},  {"+48", "POL"},  {"+49", "DEU"},  {"+63", "PHL"},  {"+358", "FIN"}, {"+995", "GEO"},
        {"+31", "NLD"},  {"+382", "MNE"}, {"+1", "CAN"},   {"+60", "MYS"},  {"+1", "USA"},   {"+51", "PER"},
        {"+81", "JPN"},  {"+46", "SWE"},  {"+41", "CHE"},  {"+381", "SRB"}, {"+966", "SAU"}, {"+66", "THA"},
        {"+90", "TUR"},  {"+58", "VEN"},  {"+673", "BRN"}, {"+34", "ESP"},  {"+65", "SGP"},  {"+64", "NZL"},
        {"+62", "IDN"},  {"+44", "GBR"},
    };
    std::map<std::string, std::string> m;
    for (const auto& row : rows) m.emplace(row.first, row.second);
    return m;
  }();
  return table;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The test seam's feature interface address; empty: the build setting.
// Function-local, so a test program's static initialiser may set it.
struct FeatureInterfaceOverride {
  std::mutex mutex;
  std::string addr;
};

FeatureInterfaceOverride& TheFeatureInterfaceOverride() {
  static FeatureInterfaceOverride instance;
  return instance;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and wiring.

QVRazozProxy::QVRazozProxy()
    : httpClient(std::make_unique<QVRazozProxyHttp>("HTTP平台接口")),
      quoteReqClient(std::make_unique<QVRazozProxyClient>("TCP行情数据源")),
      dqPushClient(std::make_unique<QVRazozProxyDqClient>("TCP行情推送DQ数据源")),
      tradeClient(std::make_unique<QVRazozProxyClient>("TCP交易数据源")),
      httpServer(std::make_unique<QVRazozProxyServer>(1, "HTTP行情服务")),
      tcpServer(std::make_unique<QVRazozProxyServer>(0, "TCP推送服务")),
      httpQuoteClient(std::make_unique<QVRazozProxyHttp>("HTTP行情接口")) {
  // Handlers hold a plain pointer to the orchestrator or to tcpServer: both
  // outlive every part's threads, because Cleanup stops and cleans up every
  // part before anything is released.
  httpServer->SetHandleProxyToQuote(
      [this](RequestMsgType type, const google::protobuf::Message* msg, TaskCbk cbk, double timeout_sec) {
        handleHttpToQuote(type, msg, std::move(cbk), timeout_sec);
      });
  httpServer->SetHandleProxyToTrade(
      [this](RequestMsgType type, const google::protobuf::Message* msg, TaskCbk cbk, double timeout_sec) {
        handleHttpToTrade(type, msg, std::move(cbk), timeout_sec);
      });
  httpServer->SetHandleProxyToDq(
      [this](qv::dq::RequestMsgType type, const google::protobuf::Message* msg, TaskDqCbk cbk, double timeout_sec) {
        handleHttpToDq(type, msg, std::move(cbk), timeout_sec);
      });
  QVRazozProxyHttp* platform = httpClient.get();
  httpServer->SetHandleProxyPostAsync([platform](const std::string& api, std::map<std::string, std::string> params,
                                                 QVRazozProxyServer::FuncJsonCbk cbk, double timeout_sec) {
    platform->PostAsync(api, std::move(params), std::move(cbk), timeout_sec);
  });

  QVRazozProxyServer* pushService = tcpServer.get();
  auto toPushService = [pushService](Buffer frame) { pushService->OnProxyPush(std::move(frame)); };

  quoteReqClient->SetHandleSendHeartbeat([this] { SendQuoteReqHeartbeat(); });
  quoteReqClient->SetHandleRunError([this] { handleRetryQuoteReqConnect(); });
  quoteReqClient->SetHandleNetError([this] { handleRetryQuoteReqConnect(); });
  quoteReqClient->SetHandleInitError([this] { handleRetryQuoteReqConnect(); });
  quoteReqClient->SetHandleHeartbeatTimeout([this] { handleRetryQuoteReqConnect(); });
  quoteReqClient->SetHandleLoginTimeout([this] { handleRetryLogin(); });

  dqPushClient->SetHandleSendHeartbeat([this] { SendQuotePushHeartbeat(); });
  dqPushClient->SetHandleRunError([this] { handleRetryQuotePushConnect(); });
  dqPushClient->SetHandleNetError([this] { handleRetryQuotePushConnect(); });
  dqPushClient->SetHandleInitError([this] { handleRetryQuotePushConnect(); });
  dqPushClient->SetHandleHeartbeatTimeout([this] { handleRetryQuotePushConnect(); });
  dqPushClient->SetHandleLoginTimeout([this] { handleRetryLogin(); });
  dqPushClient->SetHandleProxyPush(toPushService);

  tradeClient->SetHandleSendHeartbeat([this] { SendTradeHeartbeat(); });
  tradeClient->SetHandleRunError([this] { handleRetryTradeConnect(); });
  tradeClient->SetHandleNetError([this] { handleRetryTradeConnect(); });
  tradeClient->SetHandleInitError([this] { handleRetryTradeConnect(); });
  tradeClient->SetHandleHeartbeatTimeout([this] { handleRetryTradeConnect(); });
  tradeClient->SetHandleLoginTimeout([this] { handleRetryLogin(); });
  tradeClient->SetHandleTradeLoginTimeout([this] { handleRetryTradeLogin(); });
  tradeClient->SetHandleProxyPush(toPushService);
}

QVRazozProxy::~QVRazozProxy() { Cleanup(); }

void QVRazozProxy::Cleanup() {
  if (cleanedUp.exchange(true)) return;
  // The platform clients stop first, without waiting: a platform that does
  // not answer must not hold up the end (the facade's watchdog allows three
  // seconds). From here on no "/qv/" post or platform call starts, not even
  // from a request worker still queued; those under way are aborted and
  // answered within about a second, through the HTTP service, which still
  // exists, and the reconnect thread is not held in a platform call.
  httpClient->Abort();
  httpQuoteClient->Abort();
  StopRetryThread();
  std::string err;
  if (!StopAll(3, err)) LOG(WARNING) << "Cleanup" << " err=" << err;
  // The links first: their pending-request tables complete every request
  // still waiting (reply callbacks answer programs through the HTTP service,
  // which still exists), and their threads, which feed the push service and
  // call into this object, are gone afterwards.
  tradeClient->Cleanup();
  quoteReqClient->Cleanup();
  dqPushClient->Cleanup();
  // Then the services: their workers may still forward to the links (which
  // refuse at once now) or post to the platform clients (still alive).
  httpServer->Cleanup();
  tcpServer->Cleanup();
  // Last the platform clients: every "/qv/" reply has run when they go.
  httpClient->Cleanup();
  httpQuoteClient->Cleanup();
}

// ---------------------------------------------------------------------------
// Setters and getters.

void QVRazozProxy::SetSSLVerify(bool enable) {
  httpClient->SetSSLVerify(enable);
  httpQuoteClient->SetSSLVerify(enable);
  LOG(WARNING) << "SetSSLVerify" << " enable=" << (enable ? 1 : 0);
}

void QVRazozProxy::SetSSLFile(const std::string& path) {
  httpClient->SetSSLFile(path);
  httpQuoteClient->SetSSLFile(path);
}

void QVRazozProxy::SetMobile(const std::string& value) {
  std::lock_guard<std::mutex> lock(accountMutex);
  mobile = value;
}

void QVRazozProxy::SetCountryCode(const std::string& code) {
  std::string value = code;
  if (!code.empty() && code[0] == '+') {
    const auto& table = CountryCodes();
    const auto found = table.find(code);
    if (found == table.end()) return;
    value = found->second;
  }
  std::lock_guard<std::mutex> lock(accountMutex);
  countryCode = std::move(value);
}

std::string QVRazozProxy::StoredCredential(const std::string& input, std::string& err) {
  err.clear();
  if (input.empty()) return {};
  if (input.size() == kEncryptedCredentialLength) return input;
  std::string stored = QVTools::Singleton()->PlatRSAEncrypt(input, err);
  if (!err.empty()) stored.clear();
  return stored;
}

void QVRazozProxy::SetPassword(const std::string& value) {
  std::string err;
  std::string stored = StoredCredential(value, err);
  const bool empty = stored.empty();
  {
    std::lock_guard<std::mutex> lock(accountMutex);
    password = std::move(stored);
  }
  LOG(INFO) << "SetPassword" << " password=" << (empty ? "empty" : "*") << (err.empty() ? "" : " err=") << err;
}

std::string QVRazozProxy::GetPassword() const {
  std::lock_guard<std::mutex> lock(accountMutex);
  return password;
}

std::string QVRazozProxy::StoreTradePassword(const std::string& value, uint64_t* generation) {
  std::string err;
  std::string stored = StoredCredential(value, err);
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    tradePassword = stored;
    if (generation != nullptr) *generation = ++tradeLoginGeneration;
  }
  LOG(INFO) << "SetTradePassword" << " tradePassword=" << (stored.empty() ? "empty" : "*")
            << (err.empty() ? "" : " err=") << err;
  return stored;
}

void QVRazozProxy::SetTradePassword(const std::string& value) { StoreTradePassword(value); }

std::string QVRazozProxy::GetTradePassword() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return tradePassword;
}

bool QVRazozProxy::SetDomain(const std::string& value) {
  if (value.compare(0, sizeof(kHttpsScheme) - 1, kHttpsScheme) != 0) {
    LOG(ERROR) << "SetDomain" << " domain=" << value << " refused: the platform is reached over https:// only";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(accountMutex);
    domain = value;
  }
  httpClient->SetDomain(value);
  const char* interfaceAddr = nullptr;
  std::string featureAddr;
  if (IsProductDomain()) {
    interfaceAddr = QVBuildSettings::kProductInterfaceAddr;
  } else if (IsTestDomain()) {
    interfaceAddr = QVBuildSettings::kTestInterfaceAddr;
  } else if (IsFeatureDomain()) {
    featureAddr = FeatureInterfaceAddr();
    interfaceAddr = featureAddr.c_str();
  }
  if (interfaceAddr == nullptr) {
    LOG(ERROR) << "SetDomain" << " domain=" << value << " belongs to no known environment";
    return false;
  }
  httpQuoteClient->SetDomain(interfaceAddr);
  return true;
}

void QVRazozProxy::SetFeatureInterfaceAddrForTesting(const std::string& addr) {
  FeatureInterfaceOverride& seam = TheFeatureInterfaceOverride();
  std::lock_guard<std::mutex> lock(seam.mutex);
  seam.addr = addr;
}

std::string QVRazozProxy::FeatureInterfaceAddr() {
  FeatureInterfaceOverride& seam = TheFeatureInterfaceOverride();
  std::lock_guard<std::mutex> lock(seam.mutex);
  return seam.addr.empty() ? std::string(QVBuildSettings::kFeatureInterfaceAddr) : seam.addr;
}

bool QVRazozProxy::IsProductDomain() const { return Contains(httpClient->GetDomain(), QVBuildSettings::kProductApiHost); }

bool QVRazozProxy::IsTestDomain() const { return Contains(httpClient->GetDomain(), QVBuildSettings::kTestApiHost); }

bool QVRazozProxy::IsFeatureDomain() const { return Contains(httpClient->GetDomain(), QVBuildSettings::kFeatureApiHost); }

void QVRazozProxy::SetTradeSource(const std::string& source, const std::string& sourceLock) {
  std::lock_guard<std::mutex> lock(accountMutex);
  tradeSource = source;
  tradeSourceLock = sourceLock;
}

void QVRazozProxy::SetQuoteSource(const std::string& reqSourceLock, const std::string& pushSourceLock) {
  std::lock_guard<std::mutex> lock(accountMutex);
  quoteReqSourceLock = reqSourceLock;
  quotePushSourceLock = pushSourceLock;
}

void QVRazozProxy::SetHttpSrvAddr(const std::string& addr) {
  std::lock_guard<std::mutex> lock(accountMutex);
  httpServerAddr = addr;
}

void QVRazozProxy::SetTcpSrvAddr(const std::string& addr) {
  std::lock_guard<std::mutex> lock(accountMutex);
  tcpServerAddr = addr;
}

std::string QVRazozProxy::GetHttpSrvAddr() const {
  std::lock_guard<std::mutex> lock(accountMutex);
  return httpServerAddr;
}

std::string QVRazozProxy::GetTcpSrvAddr() const {
  std::lock_guard<std::mutex> lock(accountMutex);
  return tcpServerAddr;
}

std::string QVRazozProxy::GetQvNo() const {
  std::lock_guard<std::mutex> lock(accountMutex);
  return qvNo;
}

std::string QVRazozProxy::GetNickName() const {
  std::lock_guard<std::mutex> lock(accountMutex);
  return nickName;
}

std::string QVRazozProxy::GetLoginToken() const {
  std::lock_guard<std::mutex> lock(accountMutex);
  return loginToken;
}

QVRazozProxy::SubscribeCache QVRazozProxy::GetSubscribeCache() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return hqSubscribeCache;
}

}  // namespace DEVezoROR

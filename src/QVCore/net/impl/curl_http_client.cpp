#include "net/impl/curl_http_client.h"

#include <curl/curl.h>
#include <glog/logging.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

static_assert(kHttpErrNotRun == CURLE_FAILED_INIT, "not-run code must stay a libcurl code");
static_assert(kHttpErrInternal == CURLE_OUT_OF_MEMORY, "internal code must stay a libcurl code");
static_assert(kHttpErrAborted == CURLE_ABORTED_BY_CALLBACK, "aborted code must stay a libcurl code");

namespace {

constexpr double kMinTimeoutSec = 0.001;
constexpr double kMaxTimeoutSec = 3600.0;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// What one exchange received so far.
struct ReceiveBuffer {
  std::string data;
  bool overflow = false;
};

// Verbose output without secrets: request lines carry the token in their
// query, forms carry platform values and answers may carry keys, so only
// libcurl's own informational lines are logged, everything else by size.
int DebugToLog(CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* /*user*/) {
  switch (type) {
    case CURLINFO_TEXT: {
      std::string line(data, size);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      LOG(INFO) << "HttpClient: " << line;
      break;
    }
    case CURLINFO_HEADER_OUT:
      LOG(INFO) << "HttpClient: request head sent, " << size << " bytes";
      break;
    case CURLINFO_HEADER_IN:
      LOG(INFO) << "HttpClient: answer header line received, " << size << " bytes";
      break;
    case CURLINFO_DATA_OUT:
      LOG(INFO) << "HttpClient: body sent, " << size << " bytes";
      break;
    case CURLINFO_DATA_IN:
      LOG(INFO) << "HttpClient: body received, " << size << " bytes";
      break;
    default:  // TLS records: nothing useful to show.
      break;
  }
  return 0;
}

// libcurl's progress callback: a non-zero result ends the exchange with
// CURLE_ABORTED_BY_CALLBACK.
int AbortIfAsked(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// errno's text, thread-safe.
std::string ErrnoText(int err) {
  char buf[256];
  // The GNU variant returns the text, in `buf` or a static one.
  const char* text = strerror_r(err, buf, sizeof(buf));
  return text != nullptr ? std::string(text) : "errno " + std::to_string(err);
}

// 0 when `path` opens and its first byte reads (an empty file too), else the
// errno of the step that failed.
int ProbeReadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char byte;
  ssize_t n;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

std::string FailureText(const char* step, CURLcode code, const std::string& received) {
  std::string msg = std::string(step) + " err=" + std::to_string(static_cast<int>(code)) +
                    " msg=" + curl_easy_strerror(code) + " res=";
  // The answer bytes stay in HttpResponse::data; the error text only says how
  // many arrived, so that it can be logged as it is.
  if (!received.empty()) msg += "[" + std::to_string(received.size()) + " bytes received]";
  return msg;
}

}  // namespace

HttpTimeLimits ComputeHttpTimeLimits(double timeout_sec) {
  double t = timeout_sec;
  if (std::isnan(t) || t < kMinTimeoutSec) t = kMinTimeoutSec;
  if (t > kMaxTimeoutSec) t = kMaxTimeoutSec;
  long connect_ms = static_cast<long>(750.0 * t);
  long total_ms = static_cast<long>(1000.0 * t);
  if (connect_ms < 1) connect_ms = 1;
  if (total_ms < 1) total_ms = 1;
  return {connect_ms, total_ms};
}

void HttpClientImpl::InitOnce() {
  CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
  LOG_IF(ERROR, rc != CURLE_OK) << "HttpClient: libcurl start-up failed: " << curl_easy_strerror(rc);
}

void HttpClientImpl::CleanupOnce() { curl_global_cleanup(); }

std::string HttpClientImpl::URLEncode(const std::string& msg) {
  if (msg.empty()) return "";  // length 0 would make libcurl measure with strlen
  if (msg.size() > static_cast<size_t>(INT_MAX)) return "";
  EasyHandle h(curl_easy_init());
  if (!h) return "";
  char* out = curl_easy_escape(h.get(), msg.data(), static_cast<int>(msg.size()));
  if (out == nullptr) return "";
  std::string result;
  try {
    result.assign(out);
  } catch (...) {
    curl_free(out);
    return "";
  }
  curl_free(out);
  return result;
}

std::string HttpClientImpl::URLDecode(const std::string& msg) {
  if (msg.empty()) return "";
  if (msg.size() > static_cast<size_t>(INT_MAX)) return "";
  EasyHandle h(curl_easy_init());
  if (!h) return "";
  int out_len = 0;
  char* out = curl_easy_unescape(h.get(), msg.data(), static_cast<int>(msg.size()), &out_len);
  if (out == nullptr) return "";
  std::string result;
  try {
    result.assign(out, static_cast<size_t>(out_len));
  } catch (...) {
    curl_free(out);
    return "";
  }
  curl_free(out);
  return result;
}

size_t HttpClientImpl::write_data(void* ptr, size_t size, size_t nmemb, void* stream) {
  auto* buf = static_cast<ReceiveBuffer*>(stream);
  const size_t n = size * nmemb;
  // Returning less than n makes libcurl abort the exchange with its write
  // error; that is the answer to an unbounded or unstorable answer.
  if (n > kHttpMaxResponseBytes - buf->data.size()) {
    buf->overflow = true;
    return 0;
  }
  try {
    buf->data.append(static_cast<const char*>(ptr), n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

void HttpClientImpl::NoteCAFileFailure(void* handle, int performErrno, HttpResponse& resp) const {
  std::string path = SSLCertificatesPath;
#if LIBCURL_VERSION_NUM >= 0x075400
  if (path.empty()) {
    char* builtIn = nullptr;
    if (curl_easy_getinfo(static_cast<CURL*>(handle), CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn != nullptr) {
      path = builtIn;
    }
  }
#else
  (void)handle;
#endif
  if (path.empty()) return;
  int err = ProbeReadable(path);
  // The file reads now, but libcurl's own open ran out of descriptors (one
  // may have come free since).
  if (err == 0 && (performErrno == EMFILE || performErrno == ENFILE)) err = performErrno;
  if (err == 0) return;
  resp.caFilePath = path;
  resp.caFileError = ErrnoText(err);
}

HttpResponse HttpClientImpl::Get(const std::string& url, const std::vector<std::string>& headers,
                                 double timeout_sec) {
  return Exchange("Get", url, nullptr, headers, timeout_sec);
}

HttpResponse HttpClientImpl::Post(const std::string& url, const std::string& body,
                                  const std::vector<std::string>& headers, double timeout_sec) {
  return Exchange("Post", url, &body, headers, timeout_sec);
}

HttpResponse HttpClientImpl::Exchange(const char* step, const std::string& url,
                                      const std::string* body,
                                      const std::vector<std::string>& headers,
                                      double timeout_sec) const {
  HttpResponse resp;
  ReceiveBuffer received;
  CURLcode rc = CURLE_OK;
  try {
    // Declared before the handle so that the handle, which points to it, goes first.
    HeaderList list;
    EasyHandle h(curl_easy_init());
    if (!h) {
      rc = CURLE_BAD_FUNCTION_ARGUMENT;
    } else {
      CURL* c = h.get();
      // Every option matters for safety (verification, limits), so the first
      // one libcurl refuses ends the exchange before anything is sent.
      auto set = [&rc](CURLcode r) {
        if (rc == CURLE_OK && r != CURLE_OK) rc = r;
      };
      if (enableVerbose) {
        set(curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &DebugToLog));
        set(curl_easy_setopt(c, CURLOPT_VERBOSE, 1L));
      }
      if (!enableProxy) set(curl_easy_setopt(c, CURLOPT_PROXY, ""));
      set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, enableSSLVerify ? 1L : 0L));
      if (!SSLCertificatesPath.empty()) {
        set(curl_easy_setopt(c, CURLOPT_CAINFO, SSLCertificatesPath.c_str()));
      }
      set(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
      // A URL naming any other scheme (file:, dict:, ...) must not reach
      // local files or other services.
#if LIBCURL_VERSION_NUM >= 0x075500
      set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
#else
      set(curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)));
#endif
      if (body != nullptr) {
        set(curl_easy_setopt(c, CURLOPT_POST, 1L));
      } else {
        set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
      }
      set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));

      for (const std::string& line : headers) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) {
          set(CURLE_OUT_OF_MEMORY);
          break;
        }
        list.release();
        list.reset(next);
      }
      if (list) set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()));

      if (body != nullptr) {
        // The full length is given, so a zero byte inside the body does not
        // cut it short. The body outlives the exchange (it is the caller's).
        set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body->size())));
        set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data()));
      }
      const HttpTimeLimits limits = ComputeHttpTimeLimits(timeout_sec);
      set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_ms));
      set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits.total_ms));
      set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &HttpClientImpl::write_data));
      set(curl_easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(&received)));
      set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &AbortIfAsked));
      set(curl_easy_setopt(c, CURLOPT_XFERINFODATA,
                           const_cast<void*>(static_cast<const void*>(&aborted))));
      set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));

      if (rc == CURLE_OK) rc = aborted.load() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(c);
      if (rc == CURLE_SSL_CACERT_BADFILE) {
        // libcurl's text for 77 only guesses at the cause; look at the file
        // while the exchange's own descriptors are still held, so that a
        // process out of descriptors is seen as such.
        const int performErrno = errno;
        NoteCAFileFailure(c, performErrno, resp);
      }
    }
    if (received.overflow) {
      LOG(WARNING) << "HttpClient: " << step << " answer exceeded " << kHttpMaxResponseBytes
                   << " bytes; exchange aborted";
    }
    resp.errCode = static_cast<int>(rc);
    if (rc != CURLE_OK) resp.errMsg = FailureText(step, rc, received.data);
    resp.data = std::move(received.data);
  } catch (const std::bad_alloc&) {
    resp.errCode = CURLE_OUT_OF_MEMORY;
    resp.errMsg = FailureText(step, CURLE_OUT_OF_MEMORY, std::string());
    resp.data.clear();
  }
  return resp;
}

#pragma once

// libcurl implementation of IHttpClient: one fresh easy handle per exchange,
// so no handle is ever shared between threads and connections are not reused.

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "net/interface/http_client_interface.h"

// Time limits of one exchange, in milliseconds, as handed to libcurl.
struct HttpTimeLimits {
  long connect_ms;
  long total_ms;
};

// Connect limit 750 × timeout_sec ms, total limit 1000 × timeout_sec ms, both
// truncated. libcurl reads 0 as "no limit", so neither limit is ever below
// 1 ms: a time-out of 0, a negative one, NaN or anything under 1 ms becomes
// 1 ms and the exchange times out at once. Time-outs above one hour are cut to
// one hour, so that no exchange holds a worker without bound.
HttpTimeLimits ComputeHttpTimeLimits(double timeout_sec);

// Largest answer body kept; a longer answer aborts the exchange with libcurl's
// write error (23) and what had arrived up to the bound.
constexpr size_t kHttpMaxResponseBytes = 64u * 1024u * 1024u;

class HttpClientImpl : public IHttpClient {
 public:
  HttpClientImpl() = default;

  // curl_global_init with every part enabled / curl_global_cleanup. Called by
  // HttpClient only (see IHttpClient).
  void InitOnce() override;
  void CleanupOnce() override;

  // Configuration, before exchanges run. Verbose output goes to the log and
  // shows libcurl's informational lines and only the sizes of headers and
  // bodies, never their bytes (URLs and forms carry the platform token).
  void SetVerbose(bool enable) override { enableVerbose = enable; }
  // false: no proxy at all, also none from the environment.
  void SetProxy(bool enable) override { enableProxy = enable; }
  // Peer certificate verification; on unless switched off here. The host-name
  // check stays on either way.
  void SetSSLVerify(bool enable) override { enableSSLVerify = enable; }
  // CA bundle file used for verification; empty: libcurl's built-in bundle.
  void SetSSLFile(const std::string& path) override { SSLCertificatesPath = path; }

  // Thread-safe. Letters, digits and "-._~" stay, every other byte (zero
  // bytes included) becomes "%XX" with upper-case hex digits.
  std::string URLEncode(const std::string& msg) override;
  std::string URLDecode(const std::string& msg) override;

  // Thread-safe. Only http:// and https:// URLs are fetched. The body is sent
  // byte for byte (its full length). The HTTP status is not examined: a 4xx or
  // 5xx answer completes with errCode 0 and its body in data.
  HttpResponse Get(const std::string& url, const std::vector<std::string>& headers,
                   double timeout_sec) override;
  HttpResponse Post(const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers, double timeout_sec) override;

  // Thread-safe, never blocks. Every exchange checks the flag in libcurl's
  // progress callback, which libcurl calls at least about once a second even
  // while nothing arrives.
  void Abort() override { aborted.store(true); }

  // libcurl's receive callback; `stream` is the exchange's receive buffer.
  static size_t write_data(void* ptr, size_t size, size_t nmemb, void* stream);

 private:
  HttpResponse Exchange(const char* step, const std::string& url, const std::string* body,
                        const std::vector<std::string>& headers, double timeout_sec) const;
  // After a failure with code 77 on `handle` (a CURL*): when the CA bundle
  // cannot be opened or read, its path and errno's text go into `resp`.
  void NoteCAFileFailure(void* handle, int performErrno, HttpResponse& resp) const;

  // Plain fields: written during configuration only, then only read.
  bool enableVerbose = false;
  bool enableProxy = true;
  bool enableSSLVerify = true;
  std::string SSLCertificatesPath;
  // Set by Abort, read by every exchange's progress callback.
  std::atomic<bool> aborted{false};
};

#pragma once

// Outcome record and transfer interface of the outgoing HTTPS client. One
// implementation performs one blocking exchange per call; HttpClient (see
// net/http_client.h) builds URLs and forms on top and runs exchanges on a pool.

#include <string>
#include <vector>

// errCode of a request that never ran because its client was shutting down.
// Same number as libcurl's CURLE_FAILED_INIT (checked where libcurl is used),
// so every non-zero errCode stays a transfer-library code.
constexpr int kHttpErrNotRun = 2;
// errCode of a request whose task ended by an exception before an outcome was
// known. Same number as libcurl's CURLE_OUT_OF_MEMORY.
constexpr int kHttpErrInternal = 27;
// errCode of an exchange ended by Abort (while under way, or at once when it
// would start afterwards). Same number as libcurl's CURLE_ABORTED_BY_CALLBACK.
constexpr int kHttpErrAborted = 42;

struct HttpResponse {
  // The transfer library's result code; 0 means the exchange completed,
  // whatever the HTTP status of the answer.
  int errCode = 0;
  // Empty on success. Never carries request URLs, form values or answer
  // bytes: only the step, the code, the library's text and a byte count.
  std::string errMsg;
  // The answer body as received (on failure: whatever had arrived).
  std::string data;
  // Set only when the exchange failed because the CA bundle file could not
  // be opened or read (descriptors exhausted, a missing file, a folder...):
  // the file's path and errno's text for the failure. Empty otherwise, also
  // when the file was readable but held no usable certificate.
  std::string caFilePath;
  std::string caFileError;

  // Log form: "<code>:<errMsg>[ data=<data>]" on failure, `data` alone on
  // success. It carries the whole answer, so an answer that holds a token or
  // key must be masked by the caller before it is logged.
  std::string to_string() const {
    if (errCode == 0) return data;
    std::string out = std::to_string(errCode) + ":" + errMsg;
    if (!data.empty()) out += " data=" + data;
    return out;
  }
};

class IHttpClient {
 public:
  virtual ~IHttpClient() = default;

  // Process-wide start-up and clean-up of the transfer library. HttpClient
  // calls them for the first client made and the last one destroyed, under a
  // process-wide lock; nobody else should.
  virtual void InitOnce() {}
  virtual void CleanupOnce() {}

  // Configuration: call right after construction, before any exchange runs;
  // not concurrently with exchanges.
  virtual void SetVerbose(bool enable) = 0;
  virtual void SetProxy(bool enable) = 0;
  virtual void SetSSLVerify(bool enable) = 0;
  virtual void SetSSLFile(const std::string& path) = 0;

  // Thread-safe. Percent-encoding and decoding of every byte of `msg`; ""
  // when the library fails.
  virtual std::string URLEncode(const std::string& msg) = 0;
  virtual std::string URLDecode(const std::string& msg) = 0;

  // Thread-safe, any number at once. One blocking exchange on the calling
  // thread, bounded by `timeout_sec` (see the implementation for how values
  // at or below one millisecond are treated). Never throws.
  virtual HttpResponse Get(const std::string& url, const std::vector<std::string>& headers,
                           double timeout_sec) = 0;
  virtual HttpResponse Post(const std::string& url, const std::string& body,
                            const std::vector<std::string>& headers, double timeout_sec) = 0;

  // Thread-safe, any time, never blocks; cannot be undone. Exchanges under
  // way end soon (within about a second) with kHttpErrAborted, and every
  // later one ends at once with it. For shutdown: nothing waits for a
  // platform that does not answer.
  virtual void Abort() = 0;
};

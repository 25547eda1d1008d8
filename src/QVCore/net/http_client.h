#pragma once

// The platform REST calls' HTTPS client: builds URLs and form texts, picks the
// header lines, and runs exchanges either on the caller's thread (PostSync) or
// on its own worker pool (Post). Used as HttpClient<HttpClientImpl, ThreadPoolImpl>.
//
// Threads: construct, configure and destroy on the owner's thread (any
// thread; clients may come and go on several threads at once). Configuration
// (Set*) happens before the first request. PostSync, Post, ParseParam and
// URLEncode are thread-safe. Never destroy a client from one of its own
// callbacks: the destructor waits for them.
//
// Shutdown, in ~HttpClient: (1) the pool is drained and destroyed, so every
// request it accepted has finished and its callback has run; a request posted
// from then on (e.g. by a callback chaining another request) is refused and
// its callback runs at once with kHttpErrNotRun; (2) the process-wide count
// of live clients drops and the last client cleans up the transfer library;
// (3) the remaining members are freed.

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/interface/http_client_interface.h"
#include "tools/interface/threadpool_interface.h"

namespace http_client_detail {

// Counts live clients of every kind under one process-wide lock; the first to
// arrive starts the transfer library through `client`, the last to leave
// cleans it up, and nobody can use the library in between the two.
void AcquireLibrary(IHttpClient& client);
void ReleaseLibrary(IHttpClient& client);

// The outcome of a request that never ran: kHttpErrNotRun with `why`.
HttpResponse NotRunResponse(const char* why);
// kHttpErrInternal: the request's task ended by an exception.
HttpResponse InternalErrorResponse();

// Delivers one pooled request's outcome exactly once: to the callback (when
// set), then to the future. If it is destroyed undelivered (the pool dropped
// the task without running it), it delivers a not-run error itself. An
// exception thrown by the callback is caught and logged, never passed on.
class PostCompletion {
 public:
  explicit PostCompletion(std::function<void(HttpResponse)> cbk);
  ~PostCompletion();
  PostCompletion(const PostCompletion&) = delete;
  PostCompletion& operator=(const PostCompletion&) = delete;

  std::future<HttpResponse> Future() { return promise.get_future(); }
  // Any thread; only the first call has an effect.
  void Complete(HttpResponse resp);

 private:
  std::atomic<bool> done{false};
  std::function<void(HttpResponse)> cbk;
  std::promise<HttpResponse> promise;
};

}  // namespace http_client_detail

template <typename T_IHttpClient, typename T_IThreadPool>
class HttpClient {
 public:
  // `threads` workers for Post (at least 1: a pool without workers would
  // never run a request nor its callback).
  explicit HttpClient(int threads)
      : client(std::make_unique<T_IHttpClient>()),
        threadPool(std::make_unique<T_IThreadPool>(threads < 1 ? 1 : threads)),
        default_headers{
            "User-Agent:Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like "
            "Gecko) Chrome/78.0.3904.97 Safari/537.36",
            "Content-Type:application/x-www-form-urlencoded"} {
    http_client_detail::AcquireLibrary(*client);
  }

  // Owner's thread, never from a callback of this client (see the top).
  virtual ~HttpClient() {
    // Not threadPool.reset(): that nulls the pointer before the pool is
    // destroyed, and a callback still running in the pool that posts again
    // would then call through null. The pointer stays valid (to a pool that
    // refuses) until the pool's destructor has returned, which is after its
    // last task.
    delete threadPool.get();
    threadPool.release();
    http_client_detail::ReleaseLibrary(*client);
  }

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Configuration, before requests run.
  virtual void SetVerbose(bool enable) { client->SetVerbose(enable); }
  virtual void SetProxy(bool enable) { client->SetProxy(enable); }
  void SetSSLVerify(bool enable) { client->SetSSLVerify(enable); }
  void SetSSLFile(const std::string& path) { client->SetSSLFile(path); }

  // Thread-safe, never blocks; cannot be undone. Exchanges under way end
  // soon with kHttpErrAborted (their callbacks run with it), later ones at
  // once. The destructor's drain then takes about a second at most.
  void Abort() { client->Abort(); }

  // Thread-safe.
  std::string URLEncode(const std::string& msg) { return client->URLEncode(msg); }

  // Thread-safe. The form text "name=value&..." in name order, names and
  // values both percent-encoded, so that a name holding "&" or "=" cannot
  // add or override a field. An empty map gives "".
  std::string ParseParam(const std::map<std::string, std::string>& params) {
    std::string out;
    for (const auto& [name, value] : params) {
      if (!out.empty()) out += '&';
      out += client->URLEncode(name);
      out += '=';
      out += client->URLEncode(value);
    }
    return out;
  }

  // Thread-safe; blocks the calling thread for at most the time-out (see
  // ComputeHttpTimeLimits). POSTs `body` (all of its bytes) to urlPrefix +
  // url, followed by "?" and ParseParam(params) when params is not empty.
  HttpResponse PostSync(const std::string& url, const std::map<std::string, std::string>& params,
                        const std::string& body, double timeout_sec) {
    std::string full_url = urlPrefix + url;
    if (!params.empty()) full_url += "?" + ParseParam(params);
    const std::vector<std::string>& lines = headers.empty() ? default_headers : headers;
    return client->Post(full_url, body, lines, timeout_sec);
  }

  // Thread-safe, also from a callback of this client. Runs PostSync on a pool
  // worker, then `cbk` (when set) with the outcome on that worker, then fills
  // the future with it. `cbk` runs exactly once: when the pool refuses the
  // request (the client is being destroyed) it runs on the calling thread
  // before Post returns, with kHttpErrNotRun, and the future holds that same
  // outcome. Returns at once, or blocks while the pool's queue is full.
  std::future<HttpResponse> Post(const std::string& url,
                                 const std::map<std::string, std::string>& params,
                                 const std::string& body, double timeout_sec,
                                 std::function<void(HttpResponse)> cbk) {
    auto completion = std::make_shared<http_client_detail::PostCompletion>(std::move(cbk));
    std::future<HttpResponse> result = completion->Future();
    // `this` stays valid while the task runs: the destructor drains the pool
    // before it frees anything.
    bool accepted = threadPool->MoveToThread(std::function<void()>(
        [this, completion, url, params, body, timeout_sec]() {
          HttpResponse resp;
          try {
            resp = PostSync(url, params, body, timeout_sec);
          } catch (...) {
            resp = http_client_detail::InternalErrorResponse();
          }
          completion->Complete(std::move(resp));
        }));
    if (!accepted) {
      completion->Complete(
          http_client_detail::NotRunResponse("not run: the client is shutting down"));
    }
    return result;
  }

 private:
  // Declared before the pool, so it is destroyed after it (the explicit reset
  // in the destructor already drains the pool first).
  std::unique_ptr<IHttpClient> client;
  std::unique_ptr<IThreadPool> threadPool;
  // Put in front of every URL when not empty; nothing sets it today.
  std::string urlPrefix;
  // Replace default_headers when not empty; nothing sets them today.
  std::vector<std::string> headers;
  const std::vector<std::string> default_headers;
};

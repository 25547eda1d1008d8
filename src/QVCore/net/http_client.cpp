#include "net/http_client.h"

#include <glog/logging.h>

#include <exception>
#include <mutex>

namespace http_client_detail {

namespace {
// Guards live_clients and the library's global start-up and clean-up, which
// must never overlap each other nor an exchange.
std::mutex library_mutex;
int live_clients = 0;
}  // namespace

void AcquireLibrary(IHttpClient& client) {
  std::lock_guard<std::mutex> lock(library_mutex);
  if (live_clients++ == 0) client.InitOnce();
}

void ReleaseLibrary(IHttpClient& client) {
  std::lock_guard<std::mutex> lock(library_mutex);
  if (--live_clients == 0) client.CleanupOnce();
}

HttpResponse NotRunResponse(const char* why) {
  HttpResponse resp;
  resp.errCode = kHttpErrNotRun;
  resp.errMsg = std::string("Post err=") + std::to_string(kHttpErrNotRun) + " msg=" + why + " res=";
  return resp;
}

HttpResponse InternalErrorResponse() {
  HttpResponse resp;
  resp.errCode = kHttpErrInternal;
  resp.errMsg = std::string("Post err=") + std::to_string(kHttpErrInternal) +
                " msg=request task failed res=";
  return resp;
}

PostCompletion::PostCompletion(std::function<void(HttpResponse)> c) : cbk(std::move(c)) {}

PostCompletion::~PostCompletion() {
  if (done.load()) return;
  try {
    Complete(NotRunResponse("not run: the request was dropped"));
  } catch (...) {
    // Building the outcome failed (out of memory); nothing more can be done.
  }
}

void PostCompletion::Complete(HttpResponse resp) {
  if (done.exchange(true)) return;
  if (cbk) {
    try {
      cbk(resp);
    } catch (const std::exception&) {
      LOG(ERROR) << "HttpClient: a request callback threw; ignored";
    } catch (...) {
      LOG(ERROR) << "HttpClient: a request callback threw; ignored";
    }
    // Whatever the callback holds is released now, not when the last copy of
    // the task happens to go.
    cbk = nullptr;
  }
  promise.set_value(std::move(resp));
}

}  // namespace http_client_detail

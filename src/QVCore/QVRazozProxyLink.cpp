/*
 * Keeps one TCP link to a broker address and moves it through RazozStatus: Run goes from Closed to
 * WaitForInit and connects, CompleteInit reaches Inited and starts the heartbeat timer, Close
 * moves to WaitForClose, and the socket's Closed report returns to Closed. Socket reports arrive
 * in OnHandleStates, which bumps `generation` so that a pending initialisation from an older
 * connection is dropped. Bytes from the loop thread are appended to recvBuffer under recvMutex,
 * and a single worker thread cuts frames out of it and passes them to OnFrame in order. Owner
 * handlers run on the pool through Post. The hooks (ResetLink, StartInit, CutFrame,
 * CleanupPending) are used only while hooksOn is set, and Cleanup must run before destruction.
 */
#include "QVRazozProxyLink.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

#include "QVTools.h"
#include "tools/common.h"

namespace DEVezoROR {

namespace {

// Logs a throwing handler under `what`, so the exception does not escape into a pool task or the
// receive worker's loop.
void RunHandler(const std::string& what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LOG(ERROR) << what << " handler threw: " << e.what();
  } catch (...) {
    LOG(ERROR) << what << " handler threw";
  }
}

// The decimal value of the leading digits of `text`, 0 when there are none,
// saturating at INT_MAX.
int LeadingPort(const std::string& text) {
  // The value is at most INT_MAX before each multiply, so long long cannot overflow. "8080/x"
  // gives 8080, "" gives 0 and "99999999999" stops at 2147483647.
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = std::min<long long>(value * 10 + (c - '0'), INT_MAX);
  }
  return static_cast<int>(value);
}

// Last time (monotonic ms) each size warning was written; shared by all
// connections of the process.
std::atomic<int64_t> lastRecvWarn{INT64_MIN};
// INT64_MIN means nothing has been written yet, so the first caller always wins.
std::atomic<int64_t> lastRecvError{INT64_MIN};

// True for one caller per window of more than 1000 ms: with last 5000, now 6001 wins and stores
// 6001, while now 6000 loses. A failed exchange reloads `seen`, so a thread that lost to a newer
// time leaves the loop with false, and a spurious failure simply retries.
bool TakeOncePerSecond(std::atomic<int64_t>& last, int64_t now) {
  int64_t seen = last.load();
  while (seen == INT64_MIN || now - seen > 1000) {
    if (last.compare_exchange_weak(seen, now)) return true;
  }
  return false;
}

// The socket layer writes with plain write(): a write to a peer that has just
// closed raises SIGPIPE, whose default action ends the process. A broker that
// drops the link must cost the link, not the gateway: the write then fails
// with EPIPE and is reported as a loss. Only a default disposition is
// changed; a handler the application installed stays.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // With a null new action, sigaction only reads the current disposition.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace

void QVRazozProxyLink::LogSent(const std::string& where, size_t bodyLen, const std::string& payloadType,
                               const std::string& requestId, const std::string& token) {
  // Skips building the line when INFO is off. The token is logged by its size only.
  if (!Common::LogOn(google::GLOG_INFO)) return;
  std::string line = fmt::format("{} bodyLen={}", where, bodyLen);
  if (!payloadType.empty()) line += " payloadType=" + payloadType;
  if (!requestId.empty()) line += " requestId=" + requestId;
  if (!token.empty()) line += fmt::format(" token.size={}", token.size());
  LOG(INFO) << line;
}

// Truncates to whole seconds, for example 1712345678901 becomes 1712345678000.
int64_t QVRazozProxyLink::RequestTimeMs() { return Common::NowSinceEpoch_MS() / 1000 * 1000; }

void QVRazozProxyLink::LogSerializeFailure(const std::string& requestId) const {
  LOG(ERROR) << fmt::format("{} razozStatus={} requestId={} err=SerializeToString", Prefix("SendReq"),
                            EnumToStr(razozStatus.load()), requestId);
}

// The error handed to ResetLink, naming the status at the moment the link went.
Error QVRazozProxyLink::LinkLostError(RazozStatus status) {
  return MakeError(false, fmt::format("网络连接断开（{}）", EnumToStr(status)));
}

// The client starts with an empty host and port 0; Run sets the real address before connecting.
QVRazozProxyLink::QVRazozProxyLink(const std::string& tips)
    : threadPool(std::make_unique<ThreadPoolImpl>(QVTools::GetBestPoolSize(4, 32))),
      tcpClient(std::make_unique<TcpClient<ClientImpl>>("", 0, tips)),
      tips(tips) {
  // Runs before any socket of this link can write.
  IgnoreSigpipeOnce();
  recvBuffer.reserve(kRecvReserveBytes);
  // The timer only gets its callback and interval here; CompleteInit starts it.
  heartbeatTimer.SetCbk([this] { OnHeartbeatTimer(); });
  heartbeatTimer.SetInterval(kHeartbeatTickMs);
  tcpClient->SetHandleStates([this](ConnectionState s, Error err) { OnHandleStates(s, std::move(err)); });
  tcpClient->SetHandleRead([this](Buffer buf) { OnHandleRead(std::move(buf)); });
  // Started last, once the buffer and callbacks are in place. It runs until Cleanup clears
  // recvWorkerRun.
  recvWorker = std::thread([this] { OnHandleReadWorkerRecv(); });
}

QVRazozProxyLink::~QVRazozProxyLink() {
  // hooksOn is cleared first, so this Cleanup runs no ResetLink, CutFrame or CleanupPending.
  if (!cleanedUp.load()) {
    LOG(ERROR) << Prefix("~QVRazozProxyLink") << " not cleaned up by its connection class";
    hooksOn = false;
    Cleanup();
  }
}

// The pending count, narrowed to 32 bits.
uint32_t QVRazozProxyLink::GetBufferSize() {
  std::lock_guard<std::mutex> lock(recvMutex);
  return static_cast<uint32_t>(RecvPendingLocked());
}

// Caller holds recvMutex. The consumed prefix is dropped only when it is all of the buffer or at
// least half of it, which keeps erases rare. With size 100 and offset 60, 60 bytes go and 40
// remain; with offset 30, nothing moves.
void QVRazozProxyLink::CompactRecvLocked() {
  if (recvOffset == 0) return;
  if (recvOffset == recvBuffer.size()) {
    recvBuffer.clear();
  } else if (recvOffset >= recvBuffer.size() / 2) {
    recvBuffer.erase(recvBuffer.begin(), recvBuffer.begin() + static_cast<std::ptrdiff_t>(recvOffset));
  } else {
    return;
  }
  recvOffset = 0;
}

std::string QVRazozProxyLink::Prefix(const char* op) const {
  // Takes runMutex, so it must not be called while runMutex is held; Run releases that lock before
  // logging.
  std::lock_guard<std::mutex> lock(runMutex);
  // The address comes from the platform's server list.
  return fmt::format("{} {} {}", op, tips, LogText(razozAddr));
}

std::string QVRazozProxyLink::LoginToken() const {
  std::lock_guard<std::mutex> lock(runMutex);
  return loginToken;
}

void QVRazozProxyLink::SetHeartbeatTick(int ms) {
  // At least 10 ms, and applied to the timer at once.
  heartbeatTickMs = std::max(ms, 10);
  heartbeatTimer.SetInterval(heartbeatTickMs.load());
}

void QVRazozProxyLink::SetHeartbeatIntervalBounds(int minSec, int maxSec) {
  // For example, (0, 0) gives bounds of 1 s and 1 s, because max is never below min.
  minHeartbeatSec = std::max(minSec, 1);
  maxHeartbeatSec = std::max(maxSec, minHeartbeatSec.load());
}

int QVRazozProxyLink::HeartbeatMsFor(int announcedSec) const {
  // Clamps the announced seconds: with bounds 5..60, 120 gives 60000 ms and 0 gives 5000 ms.
  return std::min(std::max(announcedSec, minHeartbeatSec.load()), maxHeartbeatSec.load()) * 1000;
}

void QVRazozProxyLink::Run(const std::string& addr, const std::string& token) {
  // Run and Close are serialised by lifecycleMutex.
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
  const RazozStatus s = razozStatus.load();
  if (s != RazozStatus::Closed || cleanedUp.load()) {
    LOG(WARNING) << fmt::format("{} razozStatus={}", Prefix("Run"), EnumToStr(s))
                 << (cleanedUp.load() ? " cleaned up" : "");
    return;
  }
  {
    // Stored before validation, so Prefix names even an invalid address.
    std::lock_guard<std::mutex> lock(runMutex);
    razozAddr = addr;
    loginToken = token;
  }
  // Splits at the first colon: "h:9000" gives host "h" and port 9000, and "h:" gives port 0.
  // Without a colon the status is still Closed, so Run may be called again.
  const size_t colon = addr.find(':');
  if (colon == std::string::npos) {
    LOG(ERROR) << fmt::format("{} InvalidAddress={}", Prefix("Run"), LogText(addr));
    return;
  }
  const std::string host = addr.substr(0, colon);
  const int port = LeadingPort(addr.substr(colon + 1));
  RazozStatus expected = RazozStatus::Closed;
  // Guards against a change made by threads that do not take lifecycleMutex, such as a socket
  // report.
  if (!razozStatus.compare_exchange_strong(expected, RazozStatus::WaitForInit)) {
    LOG(WARNING) << fmt::format("{} razozStatus={}", Prefix("Run"), EnumToStr(expected));
    return;
  }
  LOG(WARNING) << fmt::format("{} razozStatus={}", Prefix("Run"), EnumToStr(RazozStatus::WaitForInit));
  bool started = false;
  {
    // Shared lock: Cleanup takes it exclusively before freeing the client.
    std::shared_lock<std::shared_mutex> lock(clientMutex);
    if (tcpClient) {
      tcpClient->SetAddr(host);
      tcpClient->SetPort(port);
      started = tcpClient->Connect();
    }
  }
  if (!started) {
    // The socket was not Closed (or is gone): nothing will report on this
    // attempt, so fall back to Closed and let the owner retry.
    expected = RazozStatus::WaitForInit;
    razozStatus.compare_exchange_strong(expected, RazozStatus::Closed);
    LOG(ERROR) << fmt::format("{} razozStatus={} err=connect not started", Prefix("Run"),
                              EnumToStr(razozStatus.load()));
    // Reported to the owner as a failed connect would be.
    Post(handleRunError, "handleRunError");
  }
}

void QVRazozProxyLink::Close() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
  RazozStatus s = razozStatus.load();
  // On failure, compare_exchange_weak reloads `s`. A link already Closed or WaitForClose is left
  // alone.
  for (;;) {
    if (s == RazozStatus::Closed || s == RazozStatus::WaitForClose) {
      LOG(WARNING) << fmt::format("{} razozStatus={}", Prefix("Close"), EnumToStr(s));
      return;
    }
    if (razozStatus.compare_exchange_weak(s, RazozStatus::WaitForClose)) break;
  }
  LOG(WARNING) << fmt::format("{} razozStatus={}", Prefix("Close"), EnumToStr(RazozStatus::WaitForClose));
  std::shared_lock<std::shared_mutex> lock(clientMutex);
  // The Closed report that follows finds WaitForClose, so no loss is posted.
  if (tcpClient) tcpClient->Close();
}

bool QVRazozProxyLink::WaitFor(RazozStatus status, int timeout_sec) {
  const auto limit = std::chrono::milliseconds(static_cast<int64_t>(timeout_sec) * 1000);
  const auto start = std::chrono::steady_clock::now();
  // Polls every 10 ms. The final check after the loop means a timeout of 0 still reports the
  // current status.
  while (std::chrono::steady_clock::now() - start < limit) {
    if (razozStatus.load() == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return razozStatus.load() == status;
}

bool QVRazozProxyLink::WaitFor(RazozStatus status, int timeout_sec, RazozStatus middle_status) {
  const auto limit = std::chrono::milliseconds(static_cast<int64_t>(timeout_sec) * 1000);
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    const RazozStatus s = razozStatus.load();
    if (s == status) return true;
    // Gives up early once the status is neither the target nor middle_status, for example when a
    // link waiting to reach Inited falls back to Closed.
    if (s != middle_status) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return razozStatus.load() == status;
}

void QVRazozProxyLink::Cleanup() {
  // Idempotent, and from now on PostTask refuses tasks.
  if (cleanedUp.exchange(true)) return;
  Close();
  {
    std::shared_lock<std::shared_mutex> lock(clientMutex);
    // Lets the final Closed report run while the client still exists.
    if (tcpClient && !tcpClient->WaitForState(ConnectionState::Closed, kCloseWaitSec)) {
      LOG(ERROR) << Prefix("Cleanup") << " socket not Closed after " << kCloseWaitSec << "s";
    }
  }
  {
    std::lock_guard<std::mutex> lock(controlMutex);
    // With timerEnabled false, a CompleteInit still pending cannot restart the timer.
    timerEnabled = false;
    heartbeatTimer.Stop();
  }
  std::unique_ptr<TcpClient<ClientImpl>> client;
  {
    // The exclusive lock waits for every shared user (Run, Close, WriteFrame, AbortLink).
    std::unique_lock<std::shared_mutex> lock(clientMutex);
    client = std::move(tcpClient);
  }
  // Joins the loop thread; a socket still open is closed without reports
  // reaching anything but this (still whole) object.
  client.reset();
  {
    std::lock_guard<std::mutex> lock(recvMutex);
    // Set under recvMutex so that the worker's wait predicate sees it.
    recvWorkerRun = false;
  }
  recvMutexCV.notify_all();
  if (recvWorker.joinable()) recvWorker.join();
  if (hooksOn.load()) CleanupPending();
  std::unique_ptr<IThreadPool> pool;
  {
    std::unique_lock<std::shared_mutex> lock(poolMutex);
    pool = std::move(threadPool);
  }
  // The pool is freed last, after the loop thread and the worker have stopped.
  pool.reset();
}

bool QVRazozProxyLink::CompleteInit(uint64_t gen, const std::function<void()>& install) {
  std::lock_guard<std::mutex> lock(controlMutex);
  // A stale generation (a reconnect or close happened since) or a stopped timer skips `install`.
  if (gen != generation.load() || !timerEnabled) return false;
  if (razozStatus.load() != RazozStatus::WaitForInit) return false;
  install();
  RazozStatus expected = RazozStatus::WaitForInit;
  // Close may have moved on to WaitForClose meanwhile (it takes no lock);
  // then its Closing, which waits for this lock, resets what was installed.
  if (!razozStatus.compare_exchange_strong(expected, RazozStatus::Inited)) return false;
  // The timer starts only on the move to Inited.
  heartbeatTimer.Start(heartbeatTickMs.load());
  return true;
}

void QVRazozProxyLink::Post(const FuncVoid& handler, const char* name) {
  if (!handler) return;
  // The copy keeps the queued task independent of later changes to the handler member. `name` must
  // outlive the task; string literals do.
  FuncVoid copy = handler;
  PostTask([copy, name] { RunHandler(name, copy); }, name);
}

void QVRazozProxyLink::PostTask(std::function<void()> task, const char* name) {
  if (cleanedUp.load()) {
    LOG(INFO) << Prefix("Post") << " " << name << " not posted: cleaned up";
    return;
  }
  bool posted = false;
  {
    std::shared_lock<std::shared_mutex> lock(poolMutex);
    if (threadPool) posted = threadPool->MoveToThread(std::move(task));
  }
  if (!posted) LOG(WARNING) << Prefix("Post") << " " << name << " not posted: pool shut down";
}

bool QVRazozProxyLink::WriteFrame(Buffer frame) {
  std::shared_lock<std::shared_mutex> lock(clientMutex);
  // False when the client is gone or Write fails.
  return tcpClient && tcpClient->Write(std::move(frame));
}

void QVRazozProxyLink::NoteFrameSent() {
  // Only the first frame after a receipt starts the wait for an answer.
  if (lastTimeRecv.load() >= lastTimeSend.load()) lastTimeSend = Common::SteadyNow_MS();
}

void QVRazozProxyLink::AbortLink(const std::string& reason) {
  // At most once per connection; Connected clears the flag. While it is set, OnHandleRead drops
  // incoming bytes.
  if (linkBroken.exchange(true)) return;
  LOG(ERROR) << fmt::format("{} razozStatus={} {}; closing the link", Prefix("AbortLink"),
                            EnumToStr(razozStatus.load()), reason);
  ClearRecvBuffer();
  std::shared_lock<std::shared_mutex> lock(clientMutex);
  // Reports Closing on this thread; Closed follows on the loop thread and,
  // since the owner did not ask for it, reaches the owner as a loss.
  if (tcpClient) tcpClient->Close();
}

void QVRazozProxyLink::ClearRecvBuffer() {
  std::lock_guard<std::mutex> lock(recvMutex);
  recvBuffer.clear();
  recvOffset = 0;
}

void QVRazozProxyLink::OnHandleStates(ConnectionState state, Error err) {
  const std::string line = fmt::format("{} RazozStatus={} ConnectionState={}", Prefix("OnHandleStates"),
                                       EnumToStr(razozStatus.load()), ToString(state));
  // Only an error with a non-zero code is logged as ERROR.
  if (err && err->first != 0) {
    LOG(ERROR) << line << " err=" << ToString(err);
  } else {
    LOG(WARNING) << line;
  }
  const bool hooks = hooksOn.load();
  switch (state) {
    case ConnectionState::ConnFailed:
      Post(handleRunError, "handleRunError");
      break;
    case ConnectionState::Connected: {
      uint64_t gen = 0;
      {
        std::lock_guard<std::mutex> lock(controlMutex);
        // The new generation invalidates any StartInit posted for an earlier connection.
        gen = ++generation;
        heartbeatTimer.Stop();
      }
      // Clears whatever the previous connection left.
      if (hooks) ResetLink(state, LinkLostError(razozStatus.load()));
      ClearRecvBuffer();
      linkBroken = false;
      // Equal times mean CheckHeartbeatTime sees no answer being awaited.
      const int64_t now = Common::SteadyNow_MS();
      lastTimeRecv = now;
      lastTimeSend = now;
      lastTimeHeartbeat = now;
      if (hooks) PostTask([this, gen] { StartInit(gen); }, "SendInit");
      break;
    }
    case ConnectionState::Closing: {
      {
        std::lock_guard<std::mutex> lock(controlMutex);
        ++generation;
        heartbeatTimer.Stop();
      }
      if (hooks) ResetLink(state, LinkLostError(razozStatus.load()));
      ClearRecvBuffer();
      break;
    }
    case ConnectionState::Closed: {
      bool loss = false;
      {
        std::lock_guard<std::mutex> lock(controlMutex);
        ++generation;
        heartbeatTimer.Stop();
        const RazozStatus before = razozStatus.exchange(RazozStatus::Closed);
        // A loss only from WaitForInit or Inited; a Close requested by the owner left
        // WaitForClose, so it is not a loss.
        loss = before == RazozStatus::WaitForInit || before == RazozStatus::Inited;
      }
      if (hooks) ResetLink(state, LinkLostError(RazozStatus::Closed));
      ClearRecvBuffer();
      if (loss) Post(handleNetError, "handleNetError");
      break;
    }
    case ConnectionState::Connecting:
    case ConnectionState::Shutdown:
      break;
  }
}

void QVRazozProxyLink::OnHandleRead(Buffer buffer) {
  const RazozStatus s = razozStatus.load();
  // Bytes count only in WaitForInit and Inited.
  if (s != RazozStatus::WaitForInit && s != RazozStatus::Inited) {
    LOG(WARNING) << fmt::format("{} razozStatus={}", Prefix("OnHandleRead"), EnumToStr(s));
    return;
  }
  if (!buffer || linkBroken.load()) return;
  // Any bytes count as a receipt, even a partial frame.
  lastTimeRecv = Common::SteadyNow_MS();
  size_t size = 0;
  bool overflow = false;
  {
    std::lock_guard<std::mutex> lock(recvMutex);
    // The whole chunk is refused, not a part of it. With limit 1000000, pending 999000 and a read
    // of 2000, the link is aborted and 999000 is reported.
    if (RecvPendingLocked() + buffer->size() > maxRecvBufferBytes.load()) {
      overflow = true;
    } else {
      CompactRecvLocked();
      recvBuffer.insert(recvBuffer.end(), buffer->begin(), buffer->end());
    }
    size = RecvPendingLocked();
  }
  if (overflow) {
    AbortLink(fmt::format("缓冲区溢出 recvBufferSize={}(bytes) read={}(bytes) limit={}(bytes)", size,
                          buffer->size(), maxRecvBufferBytes.load()));
    return;
  }
  recvMutexCV.notify_one();
  WarnBufferSize(size);
}

void QVRazozProxyLink::WarnBufferSize(size_t size) {
  const int64_t now = Common::SteadyNow_MS();
  // ERROR outranks WARNING; each is written at most once per second across the process.
  if (size > kRecvErrorBytes) {
    if (TakeOncePerSecond(lastRecvError, now)) {
      LOG(ERROR) << fmt::format("{} 缓冲区 recvBufferSize={}(bytes)", Prefix("OnHandleRead"), size);
    }
  } else if (size > kRecvWarnBytes) {
    if (TakeOncePerSecond(lastRecvWarn, now)) {
      LOG(WARNING) << fmt::format("{} 缓冲区 recvBufferSize={}(bytes)", Prefix("OnHandleRead"), size);
    }
  }
  if (Common::LogOn(google::GLOG_INFO)) {
    LOG(INFO) << fmt::format("{} 缓冲区 recvBufferSize={}(bytes)", Prefix("OnHandleRead"), size);
  }
}

void QVRazozProxyLink::OnHandleReadWorkerRecv() {
  for (;;) {
    Buffer frame;
    bool badHead = false;
    {
      std::unique_lock<std::mutex> lock(recvMutex);
      FrameCut cut = FrameCut::Incomplete;
      size_t frameLen = 0;
      // The predicate cuts under the lock on each wake. It never cuts while hooksOn is clear, and
      // it ends the wait when told to stop.
      recvMutexCV.wait(lock, [&] {
        if (!recvWorkerRun) return true;
        if (RecvPendingLocked() == 0 || !hooksOn.load()) return false;
        cut = CutFrame(recvBuffer.data() + recvOffset, RecvPendingLocked(), &frameLen);
        return cut != FrameCut::Incomplete;
      });
      if (!recvWorkerRun) break;
      if (cut == FrameCut::BadHead) {
        LOG(ERROR) << fmt::format("{} razozStatus={} 丢包 wrong MsgHead", Prefix("OnHandleReadWorkerRecv"),
                                  EnumToStr(razozStatus.load()));
        recvBuffer.clear();
        recvOffset = 0;
        badHead = true;
      } else {
        // The frame is copied out, so OnFrame runs without recvMutex while the loop thread keeps
        // appending.
        frame = MakeBuffer(recvBuffer.data() + recvOffset, static_cast<int>(frameLen));
        recvOffset += frameLen;
        // Only a fully consumed buffer is emptied here; a partly consumed
        // one is compacted when bytes are appended.
        if (recvOffset == recvBuffer.size()) {
          recvBuffer.clear();
          recvOffset = 0;
        }
      }
    }
    if (badHead) {
      // Nothing after a bad head can be trusted to start a frame, while the
      // bytes still arriving would keep the silence check content.
      AbortLink("wrong MsgHead");
      continue;
    }
    // Frames are handled strictly in arrival order on this one thread, and an exception is logged
    // rather than ending the loop.
    RunHandler(Prefix("OnHandleReadWorkerProxy"), [&] { OnFrame(std::move(frame)); });
  }
}

void QVRazozProxyLink::OnHeartbeatTimer() {
  const RazozStatus s = razozStatus.load();
  if (s != RazozStatus::Inited) {
    LOG(WARNING) << fmt::format("{} razozStatus={}", Prefix("OnHeartbeatTimer"), EnumToStr(s));
    return;
  }
  CheckHeartbeatTime();
  const int64_t now = Common::SteadyNow_MS();
  // Sends once more than 99% of heartbeatTime has passed, so a tick slightly early still counts:
  // with 30000 ms and 100 ms ticks, it sends at the first tick after 29700 ms.
  if (static_cast<double>(now - lastTimeHeartbeat.load()) > 0.99 * heartbeatTime.load()) {
    lastTimeHeartbeat = now;
    SendHeartbeat();
    if (handleSendHeartbeat) RunHandler("handleSendHeartbeat", handleSendHeartbeat);
  }
}

bool QVRazozProxyLink::CheckHeartbeatTime() {
  const int64_t recv = lastTimeRecv.load();
  const int64_t send = lastTimeSend.load();
  // Nothing sent since the last receipt, so nothing is awaited.
  if (recv >= send) return true;
  const int64_t now = Common::SteadyNow_MS();
  const int64_t sinceSend = now - send;
  const int64_t sinceRecv = now - recv;
  const int64_t interval = heartbeatTime.load();
  // Times out when the awaited send is an interval old, or nothing has arrived for two intervals.
  // With 10000 ms, a send 3000 ms ago with the last receipt 25000 ms ago still times out.
  if (sinceSend < interval && sinceRecv < 2 * interval) return true;
  LOG(ERROR) << fmt::format("{} 连接超时 razozStatus={} lastSend={} lastRecv={} heartbeatTime={}",
                            Prefix("CheckHeartbeatTime"), EnumToStr(razozStatus.load()), sinceSend, sinceRecv,
                            interval);
  // Runs on the timer's thread, not posted to the pool.
  if (handleHeartbeatTimeout) RunHandler("handleHeartbeatTimeout", handleHeartbeatTimeout);
  return false;
}

}  // namespace DEVezoROR

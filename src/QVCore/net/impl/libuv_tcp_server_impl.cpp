#include "net/impl/libuv_tcp_server_impl.h"

#include <glog/logging.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

namespace {

// Shared by every server of the process: a ConnId is never reused.
std::atomic<uint64_t> g_connCounter{0};

constexpr std::size_t kReadBlockSize = 65536;

// Unread bytes taken off a socket before it is closed on purpose: a close
// with unread bytes resets the connection and drops what was not yet sent.
constexpr int kDiscardReadsBeforeClose = 64;

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ServerImpl::ServerImpl() : readBlock(kReadBlockSize) { eventLoop.start(); }

ServerImpl::~ServerImpl() {
  CHECK(!eventLoop.thisIsLoop()) << "ServerImpl destroyed on its own loop thread";
  if (eventLoop.state() == EventLoop::Status::Running) {
    if (eventLoop.moveToThread([this] { closeEverything(); })) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
      while (!allClosed.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      LOG_IF(WARNING, !allClosed.load()) << "~ServerImpl: sockets not closed after " << kCloseWaitMs
                                         << " ms, stopping the loop anyway";
    }
    eventLoop.stop();
  }
  // The loop thread is gone; a connection whose close callback never ran was
  // closed by the loop's own shutdown and only its memory is left.
  for (auto& entry : connections) delete entry.second;
  connections.clear();
}

// ---- public operations: run here on the loop thread, otherwise posted ----

void ServerImpl::Listen(const std::string& ip, int port, int maxConn) {
  CHECK(handleListen && handleClose && handleNewConn && handleCloseConn && handleConnWrite && handleConnRead)
      << "ServerImpl::Listen before all handlers are installed";
  if (eventLoop.thisIsLoop()) {
    doListen(ip, port, maxConn);
  } else {
    eventLoop.moveToThread([this, ip, port, maxConn] { doListen(ip, port, maxConn); });
  }
}

void ServerImpl::Close() {
  if (eventLoop.thisIsLoop()) {
    doClose();
  } else {
    eventLoop.moveToThread([this] { doClose(); });
  }
}

void ServerImpl::Close(const ConnId& connId) {
  if (eventLoop.thisIsLoop()) {
    doCloseConn(connId);
  } else {
    eventLoop.moveToThread([this, connId] { doCloseConn(connId); });
  }
}

void ServerImpl::Write(const ConnId& connId, Buffer buf) {
  if (!buf) buf = MakeBuffer();
  if (eventLoop.thisIsLoop()) {
    doWrite(connId, std::move(buf));
  } else {
    eventLoop.moveToThread([this, connId, buf = std::move(buf)]() mutable { doWrite(connId, std::move(buf)); });
  }
}

bool ServerImpl::Broadcast(Buffer buf) {
  if (!buf || buf->empty()) return true;
  const bool onLoop = eventLoop.thisIsLoop();
  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(castMutex);
    // The loop thread never waits for itself; what it hands over is taken
    // right below.
    if (!onLoop) {
      const bool room = castRoom.wait_for(lock, std::chrono::milliseconds(kHandOffWaitMs), [this] {
        return !castOpen || (castBytes < kMaxHandOffBytes && castQueue.size() < kMaxHandOffFrames);
      });
      if (!castOpen) return false;
      if (!room) {
        lock.unlock();
        const std::int64_t now = SteadyMs();
        std::int64_t last = lastCastDropLogMs.load();
        if (now - last >= 1000 && lastCastDropLogMs.compare_exchange_strong(last, now)) {
          LOG(ERROR) << "Broadcast: no room for " << kHandOffWaitMs << " ms; frame dropped for every connection";
        }
        return false;
      }
    }
    if (!castOpen) return false;
    castBytes += buf->size();
    castQueue.push_back({castNextSeq++, std::move(buf)});
    if (!castDrainDue) {
      castDrainDue = true;
      wake = true;
    }
  }
  if (onLoop) {
    drainBroadcasts();
  } else if (wake) {
    eventLoop.moveToThread([this] { drainBroadcasts(); });
  }
  return true;
}

void ServerImpl::PauseRead(const ConnId& connId) {
  if (eventLoop.thisIsLoop()) {
    doPauseRead(connId);
  } else {
    eventLoop.moveToThread([this, connId] { doPauseRead(connId); });
  }
}

void ServerImpl::ResumeRead(const ConnId& connId) {
  if (eventLoop.thisIsLoop()) {
    doResumeRead(connId);
  } else {
    eventLoop.moveToThread([this, connId] { doResumeRead(connId); });
  }
}

void ServerImpl::CloseWhenWritten(const ConnId& connId) {
  // Always queued, also on the loop thread: writes handed over from other
  // threads are queued the same way, and the close must come after every
  // write handed over before it (an answer released on a worker a moment
  // earlier may not have reached the connection's queue yet).
  eventLoop.moveToThread([this, connId] { doCloseWhenWritten(connId); });
}

void ServerImpl::Post(std::function<void()> f) {
  if (!f) return;
  if (eventLoop.thisIsLoop()) {
    if (!quiet) f();
  } else {
    eventLoop.moveToThread([this, f = std::move(f)] {
      if (!quiet) f();
    });
  }
}

// ---- listening socket ----

void ServerImpl::doListen(const std::string& ip, int port, int maxConn) {
  listen_backlog = maxConn;
  listenText = ip + ":" + std::to_string(port);
  if (listenerOpen) {
    // Initialising a handle the loop still knows would corrupt the loop.
    reportListen(MakeStatusError(NetCode::kListenSetup, UV_EBUSY));
    return;
  }
  int rc = uv_tcp_init(eventLoop.loop(), &socket);
  if (rc != 0) {
    reportListen(MakeStatusError(NetCode::kListenSetup, rc));
    return;
  }
  listenerOpen = true;
  socket.data = this;

  rc = (port < 0 || port > 65535) ? UV_EINVAL : uv_ip4_addr(ip.c_str(), port, &addr);
  if (rc == 0) rc = uv_tcp_bind(&socket, reinterpret_cast<const sockaddr*>(&addr), 0);
  if (rc == 0) rc = uv_listen(reinterpret_cast<uv_stream_t*>(&socket), listen_backlog, &ServerImpl::onConnection);
  if (rc != 0) {
    LOG(WARNING) << "Listen " << ip << ":" << port << " failed: " << uv_err_name(rc);
    reportListen(MakeStatusError(NetCode::kListenSetup, rc));
    return;
  }
  reportListen(MakeSuccess());
}

void ServerImpl::doClose() {
  if (!listenerOpen) {
    // Nothing to close; still answer, so whoever waits for the close sees it.
    reportClose(MakeSuccess());
    return;
  }
  auto* h = reinterpret_cast<uv_handle_t*>(&socket);
  if (uv_is_closing(h)) return;  // the close under way reports
  uv_close(h, &ServerImpl::onListenerClosed);
}

void ServerImpl::onListenerClosed(uv_handle_t* handle) {
  auto* self = static_cast<ServerImpl*>(handle->data);
  self->listenerOpen = false;
  self->reportClose(MakeSuccess());
  self->noteHandleGone();
}

void ServerImpl::noteAcceptShortOfDescriptors(int status) {
  ++descriptorFailures;
  descriptorStatus = status;
  reportDescriptorFailures();
}

void ServerImpl::reportDescriptorFailures() {
  const std::int64_t now = SteadyMs();
  if (lastDescriptorWarnMs != 0 && now - lastDescriptorWarnMs < kDescriptorWarnMs) return;
  lastDescriptorWarnMs = now;
  // No program can connect while the process is out of descriptors, and
  // libuv calls back again at once for as long as that lasts: a count, not
  // a line per failure, keeps the log readable.
  LOG(WARNING) << "Accept " << listenText << " failed for lack of descriptors (" << uv_err_name(descriptorStatus)
               << "): " << descriptorFailures << " times since the last report";
  descriptorFailures = 0;
}

void ServerImpl::onConnection(uv_stream_t* listener, int status) {
  auto* self = static_cast<ServerImpl*>(listener->data);
  if (status == UV_EMFILE || status == UV_ENFILE) self->noteAcceptShortOfDescriptors(status);
  if (status < 0) {
    self->reportNewConn(ConnId(), MakeStatusError(NetCode::kAcceptFailed, status));
    return;
  }
  auto* c = new Connection();
  c->server = self;
  int rc = uv_tcp_init(self->eventLoop.loop(), &c->handle);
  c->handle.data = c;
  c->connId = makeConnId(&c->handle);
  if (rc != 0) {
    // The loop never knew the handle, so it can go at once.
    ConnId connId = c->connId;
    delete c;
    self->reportNewConn(connId, MakeStatusError(NetCode::kAcceptTakeOver, rc));
    return;
  }
  auto* stream = reinterpret_cast<uv_stream_t*>(&c->handle);
  rc = uv_accept(listener, stream);
  if (rc == 0) {
    uv_tcp_nodelay(&c->handle, 1);
    rc = uv_read_start(stream, &ServerImpl::onAlloc, &ServerImpl::onRead);
  }
  if (rc != 0) {
    // Not entered in `connections`; freed by its close callback.
    const ConnId connId = c->connId;
    ++self->closingUnregistered;
    self->closeConnection(c);
    self->reportNewConn(connId, MakeStatusError(NetCode::kAcceptTakeOver, rc));
    return;
  }
  c->registered = true;
  // Accepting works again: failures not yet told are, unless a warning was
  // written less than kDescriptorWarnMs ago.
  if (self->descriptorFailures > 0) self->reportDescriptorFailures();
  {
    // Broadcasts handed over before it was accepted are not for it.
    std::lock_guard<std::mutex> lock(self->castMutex);
    c->castFrom = self->castNextSeq;
  }
  self->connections.emplace(c->connId, c);
  self->reportNewConn(c->connId, MakeSuccess());
}

// ---- accepted connections ----

ServerImpl::Connection* ServerImpl::findConnection(const ConnId& connId) {
  auto it = connections.find(connId);
  return it == connections.end() ? nullptr : it->second;
}

ConnId ServerImpl::makeConnId(const uv_tcp_t* handle) {
  const uint64_t n = g_connCounter.fetch_add(1) + 1;
  return std::to_string(reinterpret_cast<uintptr_t>(handle)) + "_" + std::to_string(n);
}

void ServerImpl::doCloseConn(const ConnId& connId) {
  if (Connection* c = findConnection(connId)) closeConnection(c);
}

void ServerImpl::closeConnection(Connection* c) {
  auto* h = reinterpret_cast<uv_handle_t*>(&c->handle);
  if (uv_is_closing(h)) return;
  c->closing = true;
  uv_read_stop(reinterpret_cast<uv_stream_t*>(&c->handle));
  // Cancels the write in flight and a pending shutdown (their callbacks run
  // with UV_ECANCELED) before onConnClosed runs.
  uv_close(h, &ServerImpl::onConnClosed);
}

void ServerImpl::onConnClosed(uv_handle_t* handle) {
  auto* c = static_cast<Connection*>(handle->data);
  ServerImpl* self = c->server;
  const ConnId connId = c->connId;
  const bool registered = c->registered;
  if (registered) {
    self->connections.erase(connId);
  } else {
    --self->closingUnregistered;
  }
  delete c;
  if (registered) self->reportCloseConn(connId, MakeSuccess());
  // It may have been the one holding the broadcasts back.
  if (registered && !self->quiet) self->drainBroadcasts();
  self->noteHandleGone();
}

void ServerImpl::onAlloc(uv_handle_t* handle, size_t /*suggested*/, uv_buf_t* buf) {
  auto* c = static_cast<Connection*>(handle->data);
  std::vector<char>& block = c->server->readBlock;
  *buf = uv_buf_init(block.data(), static_cast<unsigned int>(block.size()));
}

void ServerImpl::onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* c = static_cast<Connection*>(stream->data);
  ServerImpl* self = c->server;
  if (nread > 0) {
    self->reportConnRead(c->connId, MakeSuccess(), MakeBuffer(buf->base, static_cast<int>(nread)));
  } else if (nread == UV_EOF) {
    // The peer is done sending: end our side too (after what is already
    // queued), then tell the owner.
    c->shutdownReq.data = c;
    c->ended = true;
    int rc = uv_shutdown(&c->shutdownReq, stream, &ServerImpl::onShutdown);
    if (rc != 0) self->reportConnRead(c->connId, MakeStatusError(NetCode::kEndOfStream, UV_EOF), MakeBuffer());
  } else if (nread < 0) {
    uv_read_stop(stream);
    self->reportConnRead(c->connId, MakeStatusError(NetCode::kReadFailed, static_cast<int>(nread)), MakeBuffer());
  }
}

void ServerImpl::onShutdown(uv_shutdown_t* req, int /*status*/) {
  auto* c = static_cast<Connection*>(req->data);
  c->server->reportConnRead(c->connId, MakeStatusError(NetCode::kEndOfStream, UV_EOF), MakeBuffer());
}

void ServerImpl::doWrite(const ConnId& connId, Buffer buf) {
  Connection* c = findConnection(connId);
  if (c == nullptr || c->closing) {
    reportConnWrite(connId, MakeError(NetCode::kConnNotFound, "connection no found"));
    return;
  }
  const std::size_t n = buf->size();
  if (n == 0) return;
  if (c->queuedBytes > 0 && c->queuedBytes + n > kMaxQueuedBytesPerConn) {
    LOG(WARNING) << "Write: connection " << connId << " has " << c->queuedBytes
                 << " bytes waiting and does not read; closing it";
    closeConnection(c);
    reportConnWrite(connId, MakeStatusError(NetCode::kWriteStart, UV_ENOBUFS));
    return;
  }
  c->pending.push_back(std::move(buf));
  c->queuedBytes += n;
  if (!c->writing) flush(c);
}

void ServerImpl::flush(Connection* c) {
  if (c->pending.empty()) return;
  c->inflight.swap(c->pending);  // `inflight` was empty; both keep their capacity
  c->iov.clear();
  c->inflightBytes = 0;
  for (const Buffer& b : c->inflight) {
    c->iov.push_back(uv_buf_init(b->data(), static_cast<unsigned int>(b->size())));
    c->inflightBytes += b->size();
  }
  c->writeReq.data = c;
  int rc = uv_write(&c->writeReq, reinterpret_cast<uv_stream_t*>(&c->handle), c->iov.data(),
                    static_cast<unsigned int>(c->iov.size()), &ServerImpl::onWrite);
  if (rc != 0) {
    c->queuedBytes -= c->inflightBytes;
    c->inflightBytes = 0;
    c->inflight.clear();
    c->server->reportConnWrite(c->connId, MakeStatusError(NetCode::kWriteStart, rc));
    return;
  }
  c->writing = true;
}

void ServerImpl::onWrite(uv_write_t* req, int status) {
  auto* c = static_cast<Connection*>(req->data);
  ServerImpl* self = c->server;
  c->writing = false;
  c->queuedBytes -= c->inflightBytes;
  if (status == 0) c->takenBytes += c->inflightBytes;
  c->inflightBytes = 0;
  c->inflight.clear();
  // Next batch first, so the handler below may write or close freely.
  if (status == 0 && !c->closing) {
    self->flush(c);
    if (c->closeWhenWritten && !c->writing) self->endAndClose(c);
  }
  // The room this write made may let waiting broadcasts in.
  if (!self->quiet) self->drainBroadcasts();
  self->reportConnWrite(c->connId, status == 0 ? MakeSuccess() : MakeStatusError(NetCode::kWriteFailed, status));
}

// ---- reading paused, closing once written ----

void ServerImpl::doPauseRead(const ConnId& connId) {
  Connection* c = findConnection(connId);
  if (c == nullptr || c->closing || c->readPaused) return;
  c->readPaused = true;
  uv_read_stop(reinterpret_cast<uv_stream_t*>(&c->handle));
}

void ServerImpl::doResumeRead(const ConnId& connId) {
  Connection* c = findConnection(connId);
  if (c == nullptr || c->closing || !c->readPaused || c->closeWhenWritten) return;
  c->readPaused = false;
  const int rc = uv_read_start(reinterpret_cast<uv_stream_t*>(&c->handle), &ServerImpl::onAlloc, &ServerImpl::onRead);
  if (rc != 0) reportConnRead(c->connId, MakeStatusError(NetCode::kReadFailed, rc), MakeBuffer());
}

void ServerImpl::doCloseWhenWritten(const ConnId& connId) {
  Connection* c = findConnection(connId);
  if (c == nullptr || c->closing || c->closeWhenWritten) return;
  c->closeWhenWritten = true;
  c->readPaused = true;
  uv_read_stop(reinterpret_cast<uv_stream_t*>(&c->handle));
  if (!c->writing && c->pending.empty()) endAndClose(c);
}

// Everything queued has left: end our side (after the kernel has the bytes),
// then close.
void ServerImpl::endAndClose(Connection* c) {
  if (c->closing) return;
  if (c->ended) {
    // Our end is already under way (the peer ended first).
    discardUnreadAndClose(c);
    return;
  }
  c->ended = true;
  c->shutdownReq.data = c;
  if (uv_shutdown(&c->shutdownReq, reinterpret_cast<uv_stream_t*>(&c->handle), &ServerImpl::onEndedForClose) != 0) {
    discardUnreadAndClose(c);
  }
}

void ServerImpl::onEndedForClose(uv_shutdown_t* req, int /*status*/) {
  auto* c = static_cast<Connection*>(req->data);
  if (!c->closing) c->server->discardUnreadAndClose(c);
}

void ServerImpl::discardUnreadAndClose(Connection* c) {
  uv_os_fd_t fd = -1;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(&c->handle), &fd) == 0) {
    std::vector<char>& block = readBlock;
    for (int i = 0; i < kDiscardReadsBeforeClose; ++i) {
      const ssize_t n = ::recv(fd, block.data(), block.size(), MSG_DONTWAIT);
      if (n <= 0) break;
    }
  }
  closeConnection(c);
}

// ---- broadcasts ----

bool ServerImpl::takesBroadcasts(const Connection* c) const {
  return c->registered && !c->closing && !c->ended && !c->closeWhenWritten;
}

void ServerImpl::drainBroadcasts() {
  // Room: what the fullest connection may still take. A connection at its
  // bound holds everything back until its write completes or it is closed;
  // both call here again.
  std::size_t fullest = 0;
  bool anyTarget = false;
  for (const auto& entry : connections) {
    if (!takesBroadcasts(entry.second)) continue;
    anyTarget = true;
    fullest = std::max(fullest, entry.second->queuedBytes);
  }
  if (anyTarget && fullest >= kMaxQueuedBytesPerConn) {
    armSlowCheck();
    return;
  }
  std::size_t room = anyTarget ? kMaxQueuedBytesPerConn - fullest : std::numeric_limits<std::size_t>::max();
  std::vector<CastFrame> batch;
  {
    std::lock_guard<std::mutex> lock(castMutex);
    if (castQueue.empty()) {
      castDrainDue = false;
      return;
    }
    while (!castQueue.empty() && room > 0) {
      const std::size_t n = castQueue.front().buf->size();
      castBytes -= n;
      batch.push_back(std::move(castQueue.front()));
      castQueue.pop_front();
      room = n >= room ? 0 : room - n;
    }
    if (castQueue.empty()) castDrainDue = false;
  }
  castRoom.notify_all();
  for (const auto& entry : connections) {
    Connection* c = entry.second;
    if (!takesBroadcasts(c)) continue;
    for (const CastFrame& f : batch) {
      if (f.seq < c->castFrom) continue;
      c->pending.push_back(f.buf);
      c->queuedBytes += f.buf->size();
    }
    if (!c->writing) flush(c);
  }
}

std::uint64_t ServerImpl::kernelTook(const Connection* c) {
  // libuv keeps what the kernel has not taken yet of the write in flight.
  const std::size_t left = c->handle.write_queue_size;
  return c->takenBytes + (c->inflightBytes > left ? c->inflightBytes - left : 0);
}

void ServerImpl::armSlowCheck() {
  if (quiet) return;
  if (!timerOpen) {
    if (uv_timer_init(eventLoop.loop(), &slowTimer) != 0) return;
    slowTimer.data = this;
    timerOpen = true;
  }
  if (uv_is_active(reinterpret_cast<uv_handle_t*>(&slowTimer))) return;
  uv_timer_start(&slowTimer, &ServerImpl::onSlowCheck, kSlowCheckMs, kSlowCheckMs);
}

void ServerImpl::onSlowCheck(uv_timer_t* timer) { static_cast<ServerImpl*>(timer->data)->checkSlowReaders(); }

void ServerImpl::checkSlowReaders() {
  const std::uint64_t now = uv_now(eventLoop.loop());
  bool anyFull = false;
  std::vector<ConnId> slow;
  for (const auto& entry : connections) {
    Connection* c = entry.second;
    if (!takesBroadcasts(c) || c->queuedBytes < kMaxQueuedBytesPerConn) {
      c->stalled = false;
      continue;
    }
    anyFull = true;
    const std::uint64_t took = kernelTook(c);
    if (!c->stalled || took - c->stallMark >= kSlowReaderMinBytes) {
      // Full, but the kernel keeps taking: a reader at its own pace.
      c->stalled = true;
      c->stallMark = took;
      c->stallSinceMs = now;
    } else if (now - c->stallSinceMs >= static_cast<std::uint64_t>(kSlowReaderMs)) {
      slow.push_back(c->connId);
    }
  }
  // Closed outside the walk: the reports may close or write further.
  for (const ConnId& connId : slow) {
    if (Connection* c = findConnection(connId)) closeSlowReader(c);
  }
  if (!anyFull && timerOpen) uv_timer_stop(&slowTimer);
}

void ServerImpl::closeSlowReader(Connection* c) {
  const ConnId connId = c->connId;
  LOG(WARNING) << "Write: connection " << connId << " has " << c->queuedBytes
               << " bytes waiting and does not read; closing it";
  closeConnection(c);
  reportConnWrite(connId, MakeStatusError(NetCode::kWriteStart, UV_ENOBUFS));
}

void ServerImpl::onTimerClosed(uv_handle_t* handle) {
  auto* self = static_cast<ServerImpl*>(handle->data);
  self->timerOpen = false;
  self->noteHandleGone();
}

// ---- shutdown ----

void ServerImpl::closeEverything() {
  quiet = true;
  {
    std::lock_guard<std::mutex> lock(castMutex);
    castOpen = false;
    castQueue.clear();
    castBytes = 0;
  }
  castRoom.notify_all();
  if (timerOpen && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&slowTimer))) {
    uv_close(reinterpret_cast<uv_handle_t*>(&slowTimer), &ServerImpl::onTimerClosed);
  }
  if (listenerOpen && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&socket))) {
    uv_close(reinterpret_cast<uv_handle_t*>(&socket), &ServerImpl::onListenerClosed);
  }
  // closeConnection does not touch the map (the close callbacks do, later).
  for (auto& entry : connections) closeConnection(entry.second);
  noteHandleGone();
}

void ServerImpl::noteHandleGone() {
  if (quiet && !listenerOpen && !timerOpen && connections.empty() && closingUnregistered == 0) allClosed.store(true);
}

// ---- reports ----

void ServerImpl::reportListen(Error err) {
  if (!quiet) handleListen(std::move(err));
}

void ServerImpl::reportClose(Error err) {
  if (!quiet) handleClose(std::move(err));
}

void ServerImpl::reportNewConn(const ConnId& connId, Error err) {
  if (!quiet) handleNewConn(connId, std::move(err));
}

void ServerImpl::reportCloseConn(const ConnId& connId, Error err) {
  if (!quiet) handleCloseConn(connId, std::move(err));
}

void ServerImpl::reportConnWrite(const ConnId& connId, Error err) {
  if (!quiet) handleConnWrite(connId, std::move(err));
}

void ServerImpl::reportConnRead(const ConnId& connId, Error err, Buffer buf) {
  if (!quiet) handleConnRead(connId, std::move(err), std::move(buf));
}

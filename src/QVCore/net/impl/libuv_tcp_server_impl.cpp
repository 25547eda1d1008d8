#include "net/impl/libuv_tcp_server_impl.h"

#include <glog/logging.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

namespace {

// Shared by every server of the process: a ConnId is never reused.
std::atomic<uint64_t> g_connCounter{0};

constexpr std::size_t kReadBlockSize = 65536;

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

// ---- listening socket ----

void ServerImpl::doListen(const std::string& ip, int port, int maxConn) {
  listen_backlog = maxConn;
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

void ServerImpl::onConnection(uv_stream_t* listener, int status) {
  auto* self = static_cast<ServerImpl*>(listener->data);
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
  c->writing = false;
  c->queuedBytes -= c->inflightBytes;
  c->inflightBytes = 0;
  c->inflight.clear();
  // Next batch first, so the handler below may write or close freely.
  if (status == 0 && !c->closing) c->server->flush(c);
  c->server->reportConnWrite(c->connId, status == 0 ? MakeSuccess() : MakeStatusError(NetCode::kWriteFailed, status));
}

// ---- shutdown ----

void ServerImpl::closeEverything() {
  quiet = true;
  if (listenerOpen && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&socket))) {
    uv_close(reinterpret_cast<uv_handle_t*>(&socket), &ServerImpl::onListenerClosed);
  }
  // closeConnection does not touch the map (the close callbacks do, later).
  for (auto& entry : connections) closeConnection(entry.second);
  noteHandleGone();
}

void ServerImpl::noteHandleGone() {
  if (quiet && !listenerOpen && connections.empty() && closingUnregistered == 0) allClosed.store(true);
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

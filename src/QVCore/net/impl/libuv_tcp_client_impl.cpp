#include "net/impl/libuv_tcp_client_impl.h"

#include <glog/logging.h>
#include <netdb.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

namespace {

uv_handle_t* AsHandle(uv_tcp_t* tcp) { return reinterpret_cast<uv_handle_t*>(tcp); }
uv_stream_t* AsStream(uv_tcp_t* tcp) { return reinterpret_cast<uv_stream_t*>(tcp); }

// Handlers belong to the owner; an exception from one must not unwind
// through the loop library.
template <typename Handler, typename... Args>
void Call(const char* what, const Handler& handler, Args&&... args) {
  if (!handler) return;
  try {
    handler(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    LOG(ERROR) << "ClientImpl: " << what << " handler threw: " << e.what();
  } catch (...) {
    LOG(ERROR) << "ClientImpl: " << what << " handler threw";
  }
}

}  // namespace

ClientImpl::ClientImpl() { eventLoop.start(); }

ClientImpl::~ClientImpl() {
  CHECK(!eventLoop.thisIsLoop()) << "ClientImpl destroyed on its own loop thread";
  // Work already queued (late reports, writes) must not reach the owner,
  // which is going away.
  destroying = true;
  // Close the socket where it lives. Its pending connect, write and shutdown
  // requests complete with UV_ECANCELED before the close completes; their
  // callbacks only free them now. The loop is stopped behind this and runs
  // until every handle is closed, so nothing is pending once stop returns.
  eventLoop.moveToThread([this] {
    if (socketOpen && !uv_is_closing(AsHandle(&socket))) {
      uv_read_stop(AsStream(&socket));
      uv_close(AsHandle(&socket), &ClientImpl::OnClosed);
    }
  });
  eventLoop.stop();
}

void ClientImpl::Connect(const std::string& ip, int port) {
  CHECK(handleConnect && handleClose && handleWrite && handleRead)
      << "ClientImpl::Connect before all four handlers are installed";
  std::lock_guard<std::mutex> lock(dispatchMutex);
  const uint64_t gen = ++generation;
  RunOnLoop([this, gen, ip, port] { DoConnect(gen, ip, port); });
}

void ClientImpl::Close() {
  std::lock_guard<std::mutex> lock(dispatchMutex);
  const uint64_t gen = generation;
  RunOnLoop([this, gen] { DoClose(gen); });
}

void ClientImpl::Write(Buffer buf) {
  std::lock_guard<std::mutex> lock(dispatchMutex);
  const uint64_t gen = generation;
  RunOnLoop([this, gen, buf = std::move(buf)] { DoWrite(gen, buf); });
}

void ClientImpl::RunOnLoop(std::function<void()> f) {
  if (eventLoop.thisIsLoop()) {
    f();
  } else {
    // Refused only while the destructor stops the loop: the work (and any
    // Buffer it holds) is dropped.
    eventLoop.moveToThread(std::move(f));
  }
}

bool ClientImpl::Reportable(uint64_t gen) const { return !destroying && gen == socketGen && closeOwed; }

void ClientImpl::ReportLater(uint64_t gen, std::function<void()> report) {
  eventLoop.moveToThread([this, gen, report = std::move(report)] {
    if (Reportable(gen)) report();
  });
}

void ClientImpl::DoConnect(uint64_t gen, const std::string& ip, int port) {
  if (destroying) return;
  if (socketOpen) {
    // Initialising a handle that libuv still holds would corrupt the loop.
    // The socket stays as it is; a later Close closes it.
    LOG(ERROR) << "ClientImpl::Connect while the previous socket is still open";
    eventLoop.moveToThread([this] {
      if (!destroying) Call("connect", handleConnect, MakeStatusError(NetCode::kConnectStart, UV_EBUSY));
    });
    return;
  }

  socketGen = gen;
  closeOwed = true;
  socket = uv_tcp_t{};
  int rc = uv_tcp_init(eventLoop.loop(), &socket);
  if (rc != 0) {
    ReportLater(gen, [this, rc] { Call("connect", handleConnect, MakeStatusError(NetCode::kConnectStart, rc)); });
    return;
  }
  socket.data = this;
  socketOpen = true;

  if (port < 0 || port > 65535) {
    // htons would silently connect to another port.
    ReportLater(gen, [this] { Call("connect", handleConnect, MakeStatusError(NetCode::kConnectStart, UV_EINVAL)); });
    return;
  }

  if (uv_ip4_addr(ip.c_str(), port, &dest) != 0) {
    // Not dotted IPv4 text: resolve it here, synchronously; this blocks only
    // this client's loop thread.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = 0;
    uv_getaddrinfo_t resolver{};
    rc = uv_getaddrinfo(eventLoop.loop(), &resolver, nullptr, ip.c_str(), nullptr, &hints);
    if (rc == 0) {
      char text[16] = {0};
      const addrinfo* first = resolver.addrinfo;
      if (first != nullptr && first->ai_family == AF_INET && first->ai_addr != nullptr) {
        rc = uv_ip4_name(reinterpret_cast<const sockaddr_in*>(first->ai_addr), text, sizeof(text));
      } else {
        rc = UV_EAI_ADDRFAMILY;
      }
      uv_freeaddrinfo(resolver.addrinfo);
      if (rc == 0) rc = uv_ip4_addr(text, port, &dest);
    }
    if (rc != 0) {
      ReportLater(gen, [this, rc] { Call("connect", handleConnect, MakeStatusError(NetCode::kResolveFailed, rc)); });
      return;
    }
  }

  auto* req = new uv_connect_t{};
  req->data = this;
  rc = uv_tcp_connect(req, &socket, reinterpret_cast<const sockaddr*>(&dest), &ClientImpl::OnConnected);
  if (rc != 0) {
    delete req;
    ReportLater(gen, [this, rc] { Call("connect", handleConnect, MakeStatusError(NetCode::kConnectStart, rc)); });
  }
}

void ClientImpl::OnConnected(uv_connect_t* req, int status) {
  auto* self = static_cast<ClientImpl*>(req->data);
  delete req;
  if (self->destroying) return;
  if (status < 0) {
    Call("connect", self->handleConnect, MakeStatusError(NetCode::kConnectFailed, status));
    return;
  }
  const uint64_t gen = self->socketGen;
  Call("connect", self->handleConnect, MakeSuccess());
  // The handler may have closed the socket already.
  if (self->destroying || gen != self->socketGen || !self->socketOpen || uv_is_closing(AsHandle(&self->socket))) {
    return;
  }
  uv_tcp_nodelay(&self->socket, 1);
  const int rc = uv_read_start(AsStream(&self->socket), &ClientImpl::OnAlloc, &ClientImpl::OnRead);
  if (rc != 0) Call("read", self->handleRead, MakeStatusError(NetCode::kReadFailed, rc), MakeBuffer());
}

void ClientImpl::OnAlloc(uv_handle_t*, size_t suggested, uv_buf_t* buf) {
  // A null block makes libuv report UV_ENOBUFS to OnRead: a read error.
  char* block = static_cast<char*>(std::malloc(suggested));
  *buf = uv_buf_init(block, block != nullptr ? static_cast<unsigned int>(suggested) : 0);
}

void ClientImpl::OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* self = static_cast<ClientImpl*>(stream->data);
  std::unique_ptr<char, decltype(&std::free)> block(buf->base, &std::free);
  if (self->destroying || nread == 0) return;
  if (nread > 0) {
    Call("read", self->handleRead, MakeSuccess(), MakeBuffer(buf->base, static_cast<int>(nread)));
  } else if (nread == UV_EOF) {
    self->ShutdownSocket();
  } else {
    Call("read", self->handleRead, MakeStatusError(NetCode::kReadFailed, static_cast<int>(nread)), MakeBuffer());
  }
}

void ClientImpl::ShutdownSocket() {
  auto* req = new uv_shutdown_t{};
  req->data = this;
  const int rc = uv_shutdown(req, AsStream(&socket), &ClientImpl::OnShutdown);
  if (rc != 0) {
    // Already shut or no longer writable: the end of stream is reported now.
    delete req;
    Call("read", handleRead, MakeStatusError(NetCode::kEndOfStream, UV_EOF), MakeBuffer());
  }
}

void ClientImpl::OnShutdown(uv_shutdown_t* req, int) {
  auto* self = static_cast<ClientImpl*>(req->data);
  delete req;
  if (self->destroying) return;
  Call("read", self->handleRead, MakeStatusError(NetCode::kEndOfStream, UV_EOF), MakeBuffer());
}

void ClientImpl::DoWrite(uint64_t gen, const Buffer& buf) {
  if (destroying || !buf) return;
  if (gen != socketGen || !socketOpen || uv_is_closing(AsHandle(&socket))) {
    // Accepted for a connection that is gone: never sent on another one.
    VLOG(1) << "ClientImpl: write of " << buf->size() << " bytes dropped, its connection is closed";
    return;
  }
  if (buf->size() > UINT_MAX) {
    ReportLater(gen, [this] { Call("write", handleWrite, MakeStatusError(NetCode::kWriteStart, UV_E2BIG)); });
    return;
  }
  // Bytes not yet taken by the kernel: a peer that does not read would
  // otherwise let the queue grow without end.
  const std::size_t queued = uv_stream_get_write_queue_size(AsStream(&socket));
  if (queued > 0 && buf->size() > kMaxQueuedBytes - std::min(queued, kMaxQueuedBytes)) {
    LOG_IF(WARNING, overflowGen != gen) << "ClientImpl: " << queued
                                        << " bytes are waiting and the peer does not read; writes refused";
    overflowGen = gen;
    ReportLater(gen, [this] { Call("write", handleWrite, MakeStatusError(NetCode::kWriteStart, UV_ENOBUFS)); });
    return;
  }
  auto* wr = new WriteReq{};
  wr->req.data = wr;
  wr->client = this;
  wr->buffer = buf;
  uv_buf_t block = uv_buf_init(buf->data(), static_cast<unsigned int>(buf->size()));
  const int rc = uv_write(&wr->req, AsStream(&socket), &block, 1, &ClientImpl::OnWritten);
  if (rc != 0) {
    delete wr;
    ReportLater(gen, [this, rc] { Call("write", handleWrite, MakeStatusError(NetCode::kWriteStart, rc)); });
  }
}

void ClientImpl::OnWritten(uv_write_t* req, int status) {
  std::unique_ptr<WriteReq> wr(static_cast<WriteReq*>(req->data));
  ClientImpl* self = wr->client;
  if (self->destroying) return;
  Call("write", self->handleWrite, status != 0 ? MakeStatusError(NetCode::kWriteFailed, status) : MakeSuccess());
}

void ClientImpl::DoClose(uint64_t gen) {
  if (destroying || gen < socketGen) return;  // older generation: already closed
  if (socketOpen) {
    if (!uv_is_closing(AsHandle(&socket))) {
      uv_read_stop(AsStream(&socket));
      uv_close(AsHandle(&socket), &ClientImpl::OnClosed);
    }
    return;  // a close already under way reports when it completes
  }
  // The socket never came up (its initialisation failed): the close is
  // reported all the same, once.
  ReportLater(socketGen, [this] {
    closeOwed = false;
    Call("close", handleClose, MakeSuccess());
  });
}

void ClientImpl::OnClosed(uv_handle_t* handle) {
  auto* self = static_cast<ClientImpl*>(handle->data);
  self->socketOpen = false;
  if (self->destroying) return;
  self->closeOwed = false;
  Call("close", self->handleClose, MakeSuccess());
}

// The gateway's two local services in one process, for the benchmarks:
//
//   --mode=http  the HTTP request service; "/hq/BasicQot" is answered from
//                memory (a canned quote-link answer), so a run measures the
//                local request path alone: HTTP parsing, the hand-off to the
//                request pool, the JSON and protobuf mapping, the answer and
//                its log lines.
//   --mode=push  the push service, fed through OnProxyPush by the thread
//                that serves the control port (the role of the thread that
//                receives pushes from upstream). Control lines: "size" is
//                answered with the byte count of one frame, "push K" pushes
//                K frames back to back and is answered with "ok".
//
// Logging is set up by core_init, exactly as the gateway sets it up.
// Prints "ready" once listening; runs until SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QVCore.h"
#include "QVProtocolDefine.h"
#include "QVRazozProxyServer.h"
#include "common/msg/Notify.pb.h"
#include "common/msg/Response.pb.h"
#include "hq/notify/BasicQotNotify.pb.h"
#include "hq/response/BasicQotResponse.pb.h"
#include "support/loopback.h"
#include "tools/common.h"

DEFINE_string(mode, "http", "http or push");
DEFINE_int32(port, 0, "port of the local service on 127.0.0.1");
DEFINE_int32(control_port, 0, "push mode: control port on 127.0.0.1");

namespace {

using DEVezoROR::QVRazozProxyServer;
namespace original = DEVezoROR::original;

void FillQuote(BasicQot* q, const std::string& code) {
  q->mutable_security()->set_datatype(1);
  q->mutable_security()->set_code(code);
  q->set_openprice(385.2);
  q->set_highprice(390.4);
  q->set_lowprice(383.6);
  q->set_lastprice(388.2);
  q->set_lastcloseprice(385.0);
  q->set_pricespread(0.2);
  q->set_volume(12345600);
  q->set_turnover(4792345678.5);
  q->set_turnoverrate(0.13);
  q->set_amplitude(1.76);
  q->set_secstatus(1);
  q->set_listtime("2004-06-16");
  q->set_lotsize(100);
  q->set_tradetime("2026-12-17 15:59:58");
  q->set_markettime("2026-12-17 15:59:58");
  q->set_stockstatus("NORMAL");
  q->set_volumestr("12345600");
  q->set_mkttmtype(1);
}

// What the quote link would hand back for a BasicQot request.
PBResponse CannedAnswer() {
  BasicQotResponse answer;
  FillQuote(answer.add_basicqot(), "00700");
  PBResponse res;
  res.set_requestid("5b0f8c3e-2d7a-4c1e-9a4f-0c1d2e3f4a5b");
  res.set_responsetime(1797500000000);
  res.set_responsecode("0000");
  res.set_responsemsg("success");
  res.mutable_payload()->PackFrom(answer);
  return res;
}

Buffer PushFrame() {
  BasicQotNotify n;
  n.mutable_security()->set_datatype(1);
  n.mutable_security()->set_code("00700");
  FillQuote(n.mutable_basicqot(), "00700");
  PBNotify notify;
  notify.set_notifymsgtype(static_cast<NotifyMsgType>(20003));
  notify.set_notifyid("9d3c1f2e-7b6a-4e5d-8c9b-0a1b2c3d4e5f");
  notify.set_notifytime(static_cast<uint64_t>(Common::NowSinceEpoch_MS()));
  notify.mutable_payload()->PackFrom(n);
  const std::string body = notify.SerializeAsString();
  original::MsgHead head;
  head.msgType = original::EN_MSGTYPE_PUSH;
  head.bodyLen = static_cast<int32_t>(body.size());
  Buffer buf = MakeBuffer();
  buf->resize(original::HEAD_LEN + body.size());
  original::WriteMsgHead(head, buf->data());
  std::memcpy(buf->data() + original::HEAD_LEN, body.data(), body.size());
  return buf;
}

int Listen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const sockaddr_in addr = testsupport::LoopbackAddress(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Serves one control client after another until the listening socket is
// shut down.
void ServeControl(int listenFd, QVRazozProxyServer& server) {
  const Buffer frame = PushFrame();
  for (;;) {
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string pending;
    char chunk[256];
    for (;;) {
      const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
      if (got <= 0) break;
      pending.append(chunk, static_cast<size_t>(got));
      size_t eol;
      bool ok = true;
      while (ok && (eol = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (line == "size") {
          ok = testsupport::SendAll(fd, std::to_string(frame->size()) + "\n");
        } else if (line.rfind("push ", 0) == 0) {
          const long count = std::strtol(line.c_str() + 5, nullptr, 10);
          for (long i = 0; i < count; ++i) server.OnProxyPush(frame);
          ok = testsupport::SendAll(fd, "ok\n");
        } else {
          ok = testsupport::SendAll(fd, "error\n");
        }
      }
      if (!ok) break;
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only the wait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // core_init parses the flags (log_dir, minloglevel among them) and sets up
  // logging the way the gateway does.
  Context ctx = core_init(argc, argv);
  if (ctx == nullptr) {
    std::cerr << "core_init failed: " << core_getlasterr() << std::endl;
    return 2;
  }
  const bool http = FLAGS_mode == "http";
  if (!http && FLAGS_mode != "push") {
    std::cerr << "--mode must be http or push" << std::endl;
    return 2;
  }

  auto server = std::make_unique<QVRazozProxyServer>(http ? 1 : 0, http ? "HTTP请求服务" : "TCP推送服务");
  if (http) {
    const PBResponse canned = CannedAnswer();
    server->SetHandleProxyToQuote([canned](RequestMsgType, const google::protobuf::Message*,
                                           DEVezoROR::TaskCbk cbk, double) {
      original::MsgHead head;
      head.msgType = original::EN_MSGTYPE_RESP;
      head.serialNo = 1;
      cbk(MakeSuccess(), head, canned);
    });
  }
  server->Run("127.0.0.1:" + std::to_string(FLAGS_port));
  for (int i = 0; i < 500 && !server->IsRunningSuccess(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!server->IsRunningSuccess()) {
    std::cerr << "cannot listen on 127.0.0.1:" << FLAGS_port << std::endl;
    return 3;
  }

  int controlFd = -1;
  std::thread control;
  if (!http) {
    controlFd = Listen(FLAGS_control_port);
    if (controlFd < 0) {
      std::cerr << "cannot listen on control port " << FLAGS_control_port << std::endl;
      return 3;
    }
    control = std::thread([controlFd, &server] { ServeControl(controlFd, *server); });
  }
  std::cout << "ready" << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);

  if (control.joinable()) {
    // The control thread may be inside OnProxyPush or waiting on a client
    // that stays connected: the process ends without tearing the server
    // down under it.
    control.detach();
    google::FlushLogFiles(google::GLOG_INFO);
    std::_Exit(0);
  }
  server.reset();
  core_cleanup(ctx);
  return 0;
}

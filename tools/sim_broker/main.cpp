// qv_sim_broker: the simulated broker as a program, for running the gateway
// (or its tests) against it by hand. Loopback only.
//
//   qv_sim_broker --plat_priv_key=FILE --dev_pub_key=FILE [--trade_port=N]
//                 [--quote_port=N] [--push_port=N] [--platform_port=N]
//                 [--write_ca=FILE] [--heartbeat_sec=30] [--max_seconds=0]
//   qv_sim_broker --write_keys=DIR ...   fresh test keys, all four written to
//                                        DIR (the gateway takes plat_pub.pem
//                                        and dev_priv.pem)
//
// For a run of the gateway with nothing to type (the demo): --device_bound
// reports this device as bound already, --write_password=FILE writes the
// account's password in the remembered form the gateway keeps in
// config.xml (encrypted under the platform public key: the one of
// --write_keys, else --plat_pub_key), and --demo_quotes answers quote
// requests for basic quotes with a made-up price.
//
// Prints one line "trade=HOST:PORT quote=HOST:PORT", then one line
// "push=HOST:PORT", then one line "platform=HOST:PORT" (the platform's HTTPS
// API, under a certificate authority made for this run: --write_ca writes it
// for the gateway's CA file), once listening, then runs until SIGINT or
// SIGTERM, or for max_seconds when that is above 0.

#include <signal.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "QVBuildSettings.h"
#include "common/constant/RequestMsgType.pb.h"
#include "hq/request/GetBasicQotRequest.pb.h"
#include "hq/response/BasicQotResponse.pb.h"
#include "sim_broker.h"
#include "sim_keys.h"
#include "tools/impl/cryptopp_impl.h"

DEFINE_string(plat_priv_key, "", "file of the platform's private key (PKCS#8, PEM or one-line Base64)");
DEFINE_string(dev_pub_key, "", "file of the developer's public key (X.509, PEM or one-line Base64)");
DEFINE_string(write_keys, "", "folder: make fresh 1024-bit test keys, write them there and use them");
DEFINE_string(host, "127.0.0.1", "loopback address to listen on");
DEFINE_int32(trade_port, 0, "trade server port (0: a free port)");
DEFINE_int32(quote_port, 0, "quote-request server port (0: a free port)");
DEFINE_int32(push_port, 0, "quote-push platform port (0: a free port)");
DEFINE_int32(platform_port, -1,
             "platform HTTPS API port (0: a free port; default: the port of the build's feature interface address)");
DEFINE_string(write_ca, "", "file: write the platform's certificate authority (PEM) there");
DEFINE_int32(heartbeat_sec, 30, "heartbeat interval announced in init answers");
DEFINE_int32(max_seconds, 0, "stop after this many seconds (0: run until a signal)");
DEFINE_bool(device_bound, false, "the platform reports the gateway's device as bound already");
DEFINE_string(write_password, "",
              "file: write the account's password encrypted under the platform public key (Base64), the form "
              "the gateway remembers");
DEFINE_string(plat_pub_key, "", "file of the platform's public key, for --write_password without --write_keys");
DEFINE_bool(demo_quotes, false, "answer basic-quote requests with a made-up quote per security");
DEFINE_int32(answer_threads, 0,
             "answer trade and quote requests on this many threads (0: on the loop thread, in order)");

namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// The account's password as the gateway remembers it: one RSA block under
// the platform public key, Base64.
bool WritePassword(const std::string& path, const std::string& platformPublicKey, const std::string& password) {
  RSA_PKCS1v15_Impl rsa;
  std::string err;
  if (!rsa.SetPublicKey(platformPublicKey, &err)) return false;
  bool ok = false;
  const std::string encrypted = rsa.Encrypt(password, &ok, &err);
  return ok && WriteFile(path, encrypted + "\n");
}


// The port of an address "scheme://host:port", or -1.
int PortOf(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 >= addr.size()) return -1;
  try {
    return std::stoi(addr.substr(colon + 1));
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  google::InitGoogleLogging(argv[0]);

  qvsim::SimKeys keys;
  std::string platformPublicKey;
  if (!FLAGS_write_keys.empty()) {
    const qvsim::SimKeySet set = qvsim::GenerateKeySet();
    const std::string dir = FLAGS_write_keys + "/";
    if (!WriteFile(dir + "plat_pub.pem", set.platformPublicKey) ||
        !WriteFile(dir + "dev_priv.pem", set.developerPrivateKey) ||
        !WriteFile(dir + "plat_priv.pem", set.broker.platformPrivateKey) ||
        !WriteFile(dir + "dev_pub.pem", set.broker.developerPublicKey)) {
      std::cerr << "cannot write keys to " << FLAGS_write_keys << std::endl;
      return 2;
    }
    keys = set.broker;
    platformPublicKey = set.platformPublicKey;
  } else if (!ReadFile(FLAGS_plat_priv_key, &keys.platformPrivateKey) ||
             !ReadFile(FLAGS_dev_pub_key, &keys.developerPublicKey)) {
    std::cerr << "need --plat_priv_key and --dev_pub_key files, or --write_keys" << std::endl;
    return 2;
  }
  if (!FLAGS_write_password.empty()) {
    if (platformPublicKey.empty() && !ReadFile(FLAGS_plat_pub_key, &platformPublicKey)) {
      std::cerr << "--write_password needs --write_keys or a --plat_pub_key file" << std::endl;
      return 2;
    }
    if (!WritePassword(FLAGS_write_password, platformPublicKey, qvsim::PlatformAccount().password)) {
      std::cerr << "cannot write " << FLAGS_write_password << std::endl;
      return 2;
    }
  }
  if (!qvsim::IsLoopbackHost(FLAGS_host)) {
    std::cerr << "--host must be a loopback address (127.x.x.x)" << std::endl;
    return 2;
  }

  // Blocked before any thread starts, so that every thread inherits the mask
  // and only the wait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    qvsim::SimBroker broker(keys);
    broker.Trade().SetHeartbeatIntervalSec(FLAGS_heartbeat_sec);
    broker.Quote().SetHeartbeatIntervalSec(FLAGS_heartbeat_sec);
    broker.Platform().SetDeviceBound(FLAGS_device_bound);
    if (FLAGS_demo_quotes) broker.Quote().SetRequestHandler(qvsim::AnswerBasicQuotes);
    broker.Trade().SetAnswerThreads(FLAGS_answer_threads);
    broker.Quote().SetAnswerThreads(FLAGS_answer_threads);
    const int platformPort =
        FLAGS_platform_port >= 0 ? FLAGS_platform_port : PortOf(QVBuildSettings::kFeatureInterfaceAddr);
    if (platformPort < 0) {
      std::cerr << "no --platform_port, and the build's feature interface address names no port" << std::endl;
      return 2;
    }
    if (!FLAGS_write_ca.empty() && !broker.Platform().WriteCAFile(FLAGS_write_ca)) {
      std::cerr << "cannot write " << FLAGS_write_ca << std::endl;
      return 2;
    }
    if (!broker.Start(FLAGS_host, FLAGS_trade_port, FLAGS_quote_port, FLAGS_push_port, platformPort)) {
      std::cerr << "cannot listen" << std::endl;
      return 3;
    }
    std::cout << "trade=" << broker.Trade().Addr() << " quote=" << broker.Quote().Addr() << std::endl;
    std::cout << "push=" << broker.Push().Addr() << std::endl;
    std::cout << "platform=" << FLAGS_host << ":" << broker.Platform().Port() << std::endl;

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      timespec second{1, 0};
      if (sigtimedwait(&stopSignals, nullptr, &second) > 0) break;
      if (FLAGS_max_seconds > 0 &&
          std::chrono::steady_clock::now() - start >= std::chrono::seconds(FLAGS_max_seconds)) {
        break;
      }
    }
    broker.Stop();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 4;
  }
  return 0;
}

// The signing bound of the request path: every request the gateway forwards
// to the trade or quote-request server carries an RSA signature of its body,
// made on the developer's 1024-bit key by QVTools::PrivRSASign. This program
// makes that call back to back on the calling thread, so that (pinned to one
// core) it tells how many requests per second one core could sign at most.
//
//   qv_bench_sign [--seconds=S] [--bytes=B]
//
// prints "signs_per_sec=... signs=... seconds=... bytes=...".

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "QVTools.h"
#include "bench_common.h"
#include "sim_keys.h"

namespace {

using benchcommon::ArgValue;
using benchcommon::Fail;
using benchcommon::ToNumber;

// Loads a fresh developer key the way the gateway does at start-up: from a
// PEM file, through the tools singleton.
void InstallFreshKey() {
  const qvsim::SimKeySet keys = qvsim::GenerateKeySet(1024, 1024);
  char path[] = "/tmp/qv_bench_sign.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) Fail("cannot create a temporary key file");
  ::close(fd);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << keys.developerPrivateKey;
  }
  std::string err;
  const bool ok = DEVezoROR::QVTools::Singleton()->SetPrivateKeyPath(path, err);
  ::unlink(path);
  if (!ok) Fail("the developer key did not load: " + err);
}

// A body of the given size with the look of a serialized request: bytes that
// vary, so that the content favours nothing.
std::string MakeBody(size_t bytes) {
  std::string body(bytes, '\0');
  unsigned x = 2463534242u;
  for (size_t i = 0; i < bytes; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    body[i] = static_cast<char>(x & 0xff);
  }
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  double bytes = 150;  // about what a basic-quote request body serializes to
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (ArgValue(argv[i], "--seconds", &v)) seconds = ToNumber(v, "--seconds");
    else if (ArgValue(argv[i], "--bytes", &v)) bytes = ToNumber(v, "--bytes");
    else Fail(std::string("unknown argument: ") + argv[i]);
  }
  if (!(seconds > 0) || seconds > 600) Fail("--seconds must be in (0, 600]");
  if (bytes < 1 || bytes > (1 << 20)) Fail("--bytes must be 1..1048576");

  InstallFreshKey();
  DEVezoROR::QVTools* tools = DEVezoROR::QVTools::Singleton();
  const std::string body = MakeBody(static_cast<size_t>(bytes));

  // One signature outside the timing: checks the call works and that the
  // signature has the size the frame head holds.
  std::string err;
  const std::vector<char> first = tools->PrivRSASign(body, err);
  if (!err.empty()) Fail("signing failed: " + err);
  if (first.size() != 128) Fail("unexpected signature size " + std::to_string(first.size()));

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  unsigned long long signs = 0;
  size_t checksum = 0;
  Clock::time_point now;
  do {
    const std::vector<char> sign = tools->PrivRSASign(body, err);
    if (!err.empty()) Fail("signing failed: " + err);
    checksum += static_cast<unsigned char>(sign[signs % sign.size()]);
    ++signs;
    now = Clock::now();
  } while (now < end);
  const double elapsed = std::chrono::duration<double>(now - start).count();

  std::printf("signs_per_sec=%.0f signs=%llu seconds=%.3f bytes=%zu\n", static_cast<double>(signs) / elapsed, signs,
              elapsed, body.size());
  // Keeps the signatures observable, so no part of the work can be dropped.
  if (checksum == 1) std::fprintf(stderr, " \n");
  return 0;
}

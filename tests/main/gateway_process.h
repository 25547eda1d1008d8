#pragma once

// The built gateway program run as a user runs it: in a folder of its own
// (where config.xml and the logs live), its standard input and output on
// pipes. Everything the test types is written at once when the program
// starts, so a run proves that no line read takes bytes meant for a later
// password entry or the other way round.
//
// The program is handed this process's feature interface address (the core's
// test seam, see support/interface_address.h) in its environment, which the
// tests' build of the console program (QV_GATEWAY_EXE) takes up, so it finds
// the test's simulated platform on whatever port that got.
//
// Every wait is bounded; a program still running when the object goes is
// killed by its own pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QVRazozProxy.h"
#include "main/feature_interface_env.h"

extern char** environ;

namespace testsupport {

class GatewayProcess {
 public:
  // Starts `exe` in `dir` with `input` written to its standard input; the
  // input is then closed unless `keepInputOpen`.
  GatewayProcess(const std::string& exe, const std::string& dir, const std::string& input,
                 bool keepInputOpen = false, const std::vector<std::string>& args = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir + "/stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program's stop signals take their default course whatever the
    // test runner ignores or blocks, as when a user starts it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stops);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> env = ChildEnvironment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toProgram = in[1];
    fromProgram = out[0];
    fcntl(fromProgram, F_SETFL, O_NONBLOCK);
    // The pipe holds far more than any test types, so this never blocks.
    Write(input);
    if (!keepInputOpen) CloseInput();
  }

  ~GatewayProcess() {
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (toProgram >= 0) close(toProgram);
    if (fromProgram >= 0) close(fromProgram);
  }

  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  bool Started() const { return pid > 0; }

  void Write(const std::string& text) {
    size_t done = 0;
    while (toProgram >= 0 && done < text.size()) {
      const ssize_t n = write(toProgram, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

  void CloseInput() {
    if (toProgram >= 0) close(toProgram);
    toProgram = -1;
  }

  // Waits until the output holds `text`; false at the deadline or when the
  // program ended without printing it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Drain(50);
      if (output.find(text) != std::string::npos) return true;
      if (ReapIfExited()) {
        Drain(0);
        return output.find(text) != std::string::npos;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

  // Waits for the program to end; its exit status, or -1 at the deadline or
  // when a signal ended it.
  int WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ReapIfExited()) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      Drain(50);
    }
    // Whatever is still in the pipe.
    while (Drain(0)) {
    }
    return exitCode;
  }

  // Sends `sig` to the program (by its pid) while it runs.
  void Signal(int sig) {
    if (pid > 0 && !ReapIfExited()) kill(pid, sig);
  }

  // Ends a program that waits at its command loop (SIGKILL, by its pid).
  void Kill() {
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      exited = true;
      exitCode = -1;
    }
  }

  const std::string& Output() {
    Drain(0);
    return output;
  }

 private:
  // This process's environment with the feature interface address in force
  // here in place of any inherited one.
  static std::vector<std::string> ChildEnvironment() {
    const std::string prefix = std::string(consoletest::kFeatureInterfaceEnv) + "=";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind(prefix, 0) != 0) env.emplace_back(*e);
    }
    env.push_back(prefix + DEVezoROR::QVRazozProxy::FeatureInterfaceAddr());
    return env;
  }

  // Reads what is there, waiting at most `wait_ms` for the first bytes.
  bool Drain(int wait_ms) {
    if (fromProgram < 0) return false;
    pollfd p{fromProgram, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    bool any = false;
    char buf[4096];
    for (int i = 0; i < 256; ++i) {
      const ssize_t n = read(fromProgram, buf, sizeof(buf));
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
      any = true;
    }
    return any;
  }

  bool ReapIfExited() {
    if (exited) return true;
    if (pid <= 0) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return false;
    exited = true;
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  pid_t pid = -1;
  int toProgram = -1;
  int fromProgram = -1;
  bool exited = false;
  int exitCode = -1;
  std::string output;
};

}  // namespace testsupport

#pragma once

// SIGTERM (kill, a service manager's stop) and SIGINT (Ctrl-C) end the
// console program in an orderly way instead of as a crash.
//
// The handler only notes the signal and writes its number to a pipe. A
// watcher thread reads the pipe and decides, by how far the run has got:
//  - before the command loop (configuration, the numbered steps): the main
//    thread may be inside a facade call of up to ten seconds, or waiting for
//    typed input, and nothing serves local programs yet, so the watcher ends
//    the process itself: one console line naming the signal, the logs
//    flushed, exit status 128 + the signal's number (130 for SIGINT, 143 for
//    SIGTERM), as shells report an interrupted program;
//  - in the command loop: the watcher arms the three-second shutdown
//    watchdog (exit status 10001) and wakes the loop (WakeFd), which then
//    shuts down exactly as after "q" and ends with status 0.
// Further signals while stopping change nothing; the watchdog bounds the
// stop. A signal that was ignored when the program started (a job started
// in the background by a script) stays ignored.
//
// The password entry (Platform::GetInputPassword) replaces these handlers
// for the time of one entry, restores the terminal first on a signal and
// then hands the signal on to the handler installed here.

#include <chrono>
#include <string>

namespace stopsignals {

// Installs the handlers and starts the watcher. Main thread, once, at the
// start of the run, before the core starts. False when the pipe or the
// thread cannot be made: the signals then keep their default course.
bool Install();

// Main thread, as the command loop begins: from now on a stop signal is the
// loop's to carry out. False when a signal came first: the watcher is ending
// the process and the caller must not go on (see AwaitEnd).
bool EnterCommandLoop();

// Main thread, after EnterCommandLoop gave false: waits, bounded, for the
// watcher to end the process; ends it itself should the watcher not manage.
[[noreturn]] void AwaitEnd();

// Main thread, before the command loop, after reading console input (an
// entry a signal cut short returns at once): when a stop signal has come,
// goes no further (AwaitEnd), so that no step acts on the cut input.
void HaltIfStopping();

// The number of the first stop signal, 0 while none came. Any thread;
// async-signal-safe.
int Received();

// Readable (and staying so) once the command loop has been asked to stop;
// -1 before Install. For poll beside standard input. Any thread.
int WakeFd();

// Waits up to `timeout` for the command loop to be asked to stop; true when
// it was. Main thread.
bool WaitForStop(std::chrono::milliseconds timeout);

// "SIGTERM", "SIGINT", else "unknown signal". Any thread.
const char* Name(int sig);

// The console line that tells the user which signal ended the run. Any
// thread.
std::string StopLine(int sig);

}  // namespace stopsignals

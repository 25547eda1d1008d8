#pragma once

// The console application: config.xml, the four numbered login steps
// ([1] API permission, [2] device binding, [3] login, [4] network), then the
// command loop until "q". It drives the core only through the facade
// (QVCore.h) and does no networking itself.
//
// Thread contract: main thread only; every facade call is made from it, one
// at a time.

#include <string>

class App {
 public:
  // The whole run; the result is the process exit status: 0 after "q", 1 the
  // template was written, 2 or 3 config.xml unreadable or without its root,
  // 4 configuration refused, 100-102 permission, 200-202 binding, 300 login,
  // 400 and 401 network. The test command ends the process itself (888,
  // 8888).
  static int Run(int argc, char** argv);
  // The core's version text.
  static std::string Version();
};

// Whether App::Run has started the core (its threads may be running): a
// non-zero result must then end the process through QVTools::QuickExit
// instead of returning from main.
bool AppCoreStarted();

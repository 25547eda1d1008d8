#pragma once

#include <string>

// Text-encoding, kernel-release and console-input helpers. No instances.
class Platform {
 public:
  Platform() = delete;

  // The local encoding is UTF-8, so both return their argument unchanged.
  // Every file name goes through utf8_to_local before it is opened. Any thread.
  static std::string utf8_to_local(const std::string& text);
  static std::string local_to_utf8(const std::string& text);

  // The kernel release of uname(2); empty when the call fails. Any thread.
  static std::string GetOSVersion();

  // One key from standard input, without echo and without line buffering;
  // the terminal's settings are restored before it returns, also on SIGINT,
  // SIGQUIT or SIGTERM (see GetInputPassword). Returns -1 at end of input, on
  // a read error, or when such a signal was handled and the process lives on.
  // A key byte 0xFF is also -1 as a char; code that must tell the two apart
  // (the password entry does) reads through its own int-valued path.
  // When standard input is not a terminal the byte is read as it comes.
  // Main thread only; blocks until a key arrives.
  static char GetInputChar();

  // A line typed with masking. Echo and line mode are off for the whole entry
  // and restored at its end, also when SIGINT, SIGQUIT or SIGTERM arrives: the
  // terminal is restored first, then the signal takes its normal course (the
  // process ends, or the handler installed before the entry runs and the entry
  // returns an empty text, as the user cancelled it).
  //  - printable ASCII and UTF-8 characters are kept, one "*" per character;
  //  - backspace (8) or delete (127) removes the last whole character and
  //    writes "\b \b"; on an empty entry it does nothing;
  //  - line feed, carriage return or end of input write a line end and return
  //    the text so far;
  //  - other control characters and bytes that cannot be UTF-8 are ignored.
  // Every echo is flushed before the next key is read.
  // While standard input is a terminal, the dispositions of SIGINT, SIGQUIT
  // and SIGTERM are replaced for the entry and put back at its end (ignored
  // signals stay ignored), so do not change them from another thread then.
  // Main thread only; blocks until the entry ends.
  static std::string GetInputPassword();
};

#pragma once

// Console output and line input of the console application.
//
// Standard input is read byte by byte from file descriptor 0, the same way
// the masked password entry (Platform::GetInputPassword) reads it, so that a
// line read never takes bytes meant for a later password entry, nor the
// other way round, even when every answer arrives at once through a pipe.
//
// Thread contract: main thread only.

#include <string>

namespace console {

// Writes `text` to standard output in one write and flushes it, so that a
// prompt is visible before the read that follows it.
void Say(const std::string& text);

// One line from standard input without its line feed. False at end of input
// (with nothing read) or on a read error; a last line without a line feed is
// returned as a line. Also false as soon as a signal asks the command loop
// to stop (stopsignals::WakeFd), whether or not input is waiting. A line is
// cut at kMaxLineBytes (the rest up to its line feed is dropped) so that
// endless input cannot grow memory.
inline constexpr size_t kMaxLineBytes = 4096;
bool ReadLine(std::string& line);

// ASCII letters lower-cased, other bytes unchanged.
std::string Lower(std::string text);

}  // namespace console

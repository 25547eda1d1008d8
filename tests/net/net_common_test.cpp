/*
 * Checks the shared helpers of the networking layer: how Error values are built and rendered as
 * text, how Buffers are made, and how connection and server states are named and judged as
 * running. Cases are tables run in loops, with each case's name or value attached to any failure.
 */
#include <gtest/gtest.h>
#include <uv.h>

#include <string>

#include "net/net_common.h"
#include "net/net_states.h"

namespace {

struct ErrorTextCase {
  const char* name;
  Error err;
  std::string text;
};

TEST(ErrorText, PrintsEachKindOfCodeAsDocumented) {
  // ToString renders success (code 0, or a null Error) as empty text, code -1 as the message
  // alone, and any other code as "code:message".
  const ErrorTextCase cases[] = {
      {"success ignores its message", MakeError(0, "ignored"), ""},
      {"success maker", MakeSuccess(), ""},
      {"generic failure is the message alone", MakeError(-1, "bad request"), "bad request"},
      {"end of stream", MakeError(1, "EOF:end of file"), "1:EOF:end of file"},
      {"unknown connection", MakeError(-302, "connection no found"), "-302:connection no found"},
      {"refused connect", MakeStatusError(-101, UV_ECONNREFUSED), "-101:ECONNREFUSED:connection refused"},
      {"status maker for end of stream", MakeStatusError(1, UV_EOF), "1:EOF:end of file"},
      {"true with a text is success", MakeError(true, "kept"), ""},
      {"false with a text is -1", MakeError(false, "why"), "why"},
      {"null error", Error(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.err), c.text) << c.name;
}

TEST(ErrorText, BoolMakerKeepsTheMessageInBothCases) {
  // The stored message survives even for success, though ToString does not print it.
  Error ok = MakeError(true, "done");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 0);
  EXPECT_EQ(ok->second, "done");
  Error failed = MakeError(false, "broken");
  EXPECT_EQ(failed->first, -1);
  EXPECT_EQ(failed->second, "broken");
  EXPECT_EQ(MakeSuccess()->second, "");
}

TEST(ErrorText, StatusErrorsCarryTheLibraryNameAndText) {
  const struct {
    int status;
    const char* message;
  } cases[] = {
      {UV_ECONNREFUSED, "ECONNREFUSED:connection refused"},
      {UV_EADDRINUSE, "EADDRINUSE:address already in use"},
      {UV_EAI_NONAME, "EAI_NONAME:unknown node or service"},
      {UV_ECANCELED, "ECANCELED:operation canceled"},
      {UV_EOF, "EOF:end of file"},
  };
  for (const auto& c : cases) {
    // The given code is kept as first; second joins the library's error name and text with a
    // colon.
    Error err = MakeStatusError(-7, c.status);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->first, -7);
    EXPECT_EQ(err->second, c.message);
  }
}

TEST(ErrorText, UnknownStatusIsNamedByNumberWithoutLeaking) {
  // Run under the leak checker: the library's plain name functions allocate
  // a text for unknown statuses that is never freed.
  for (int i = 0; i < 3; ++i) {
    // Repeated so that each call is seen to give the same text.
    Error err = MakeStatusError(-200, -987654);
    EXPECT_EQ(err->second, "Unknown system error -987654:Unknown system error -987654");
  }
}

TEST(BufferMaking, KeepsEveryByte) {
  const char bytes[] = {'a', '\0', 'b'};
  // A zero length gives a non-null empty buffer, with a real pointer or with nullptr.
  Buffer empty = MakeBuffer(bytes, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Buffer none = MakeBuffer(nullptr, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Buffer three = MakeBuffer(bytes, 3);
  EXPECT_EQ(std::string(three->begin(), three->end()), std::string(bytes, 3));

  // Embedded NULs count: the string overload copies by size, not up to a terminator.
  const std::string withZero("x\0y\0", 4);
  Buffer fromText = MakeBuffer(withZero);
  EXPECT_EQ(fromText->size(), 4u);
  EXPECT_EQ(std::string(fromText->begin(), fromText->end()), withZero);

  // Each maker call is a buffer of its own.
  Buffer a = MakeBuffer();
  Buffer b = MakeBuffer();
  EXPECT_NE(a.get(), b.get());
  a->push_back('z');
  EXPECT_TRUE(b->empty());
}

TEST(StateText, NamesEveryConnectionStateAndFlagsOthers) {
  const struct {
    int value;
    const char* text;
    bool running;
  } cases[] = {
      {0, "Closed", false},     {1, "Closing", false},    {2, "Connecting", true}, {3, "Connected", true},
      {4, "ConnFailed", false}, {5, "Shutdown", false},   {6, "???", false},       {-1, "???", false},
  };
  for (const auto& c : cases) {
    const auto s = static_cast<ConnectionState>(c.value);
    EXPECT_STREQ(ToString(s), c.text) << c.value;
    EXPECT_EQ(CheckIsRunning(s), c.running) << c.value;
  }
}

TEST(StateText, NamesEveryServerStateAndFlagsOthers) {
  const struct {
    int value;
    const char* text;
    bool running;
  } cases[] = {
      {0, "Closed", false},       {1, "Closing", false}, {2, "Listen", true}, {3, "Listening", true},
      {4, "ListenFailed", false}, {5, "???", false},     {99, "???", false},
  };
  for (const auto& c : cases) {
    const auto s = static_cast<ServerState>(c.value);
    EXPECT_STREQ(ToString(s), c.text) << c.value;
    EXPECT_EQ(CheckIsRunning(s), c.running) << c.value;
  }
}

TEST(StateText, EnumerationsAreFourBytesWithTheDocumentedValues) {
  // A size change fails the build here rather than the test run.
  static_assert(sizeof(ConnectionState) == 4, "4-byte state");
  static_assert(sizeof(ServerState) == 4, "4-byte state");
  EXPECT_EQ(static_cast<int>(ConnectionState::Shutdown), 5);
  EXPECT_EQ(static_cast<int>(ServerState::ListenFailed), 4);
}

}  // namespace

#pragma once

#include <cstdint>

// State of a TCP client and of each accepted connection of a server.
enum class ConnectionState : int32_t {
  Closed = 0,
  Closing = 1,
  Connecting = 2,
  Connected = 3,
  ConnFailed = 4,
  Shutdown = 5,
};

// State of a listening TCP server.
enum class ServerState : int32_t {
  Closed = 0,
  Closing = 1,
  Listen = 2,
  Listening = 3,
  ListenFailed = 4,
};

// Constant texts; "???" for values outside the enumeration.
const char* ToString(ConnectionState s);
const char* ToString(ServerState s);

// Connecting/Connected, and Listen/Listening.
bool CheckIsRunning(ConnectionState s);
bool CheckIsRunning(ServerState s);

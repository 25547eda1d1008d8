/*
 * Names the connection and server states for logs and tells which of them count as running.
 */
#include "net/net_states.h"

const char* ToString(ConnectionState s) {
  switch (s) {
    case ConnectionState::Closed: return "Closed";
    case ConnectionState::Closing: return "Closing";
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::ConnFailed: return "ConnFailed";
    case ConnectionState::Shutdown: return "Shutdown";
  }
  // Reached only for a value outside the enumeration, such as one cast from an int32_t; the switch
  // has no default.
  return "???";
}

const char* ToString(ServerState s) {
  switch (s) {
    case ServerState::Closed: return "Closed";
    case ServerState::Closing: return "Closing";
    case ServerState::Listen: return "Listen";
    case ServerState::Listening: return "Listening";
    case ServerState::ListenFailed: return "ListenFailed";
  }
  return "???";
}

bool CheckIsRunning(ConnectionState s) {
  // Closing, ConnFailed and Shutdown do not count as running.
  return s == ConnectionState::Connecting || s == ConnectionState::Connected;
}

bool CheckIsRunning(ServerState s) { return s == ServerState::Listen || s == ServerState::Listening; }

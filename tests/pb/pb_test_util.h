#pragma once

// Small helpers for the message tests: bytes as hex text, hex text as bytes,
// capture of the protobuf library's log lines, and the JSON form of a
// message.

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "format/pb2json.h"

namespace pbtest {

// "08 ca 9a 0c" for the bytes 0x08 0xCA 0x9A 0x0C.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// The bytes of a text of blank-separated hex pairs ("08 ca 9a 0c").
inline std::string Bytes(const std::string& hex) {
  std::string out;
  std::string pair;
  for (char c : hex) {
    if (c == ' ') continue;
    pair += c;
    if (pair.size() == 2) {
      out += static_cast<char>(std::stoi(pair, nullptr, 16));
      pair.clear();
    }
  }
  return out;
}

// Collects what the protobuf library logs while it lives; restores the
// previous handler on destruction. One at a time per process.
class ProtobufLogCapture {
 public:
  ProtobufLogCapture() {
    Lines().clear();
    previous_ = google::protobuf::SetLogHandler(&ProtobufLogCapture::Handle);
  }
  ~ProtobufLogCapture() { google::protobuf::SetLogHandler(previous_); }
  ProtobufLogCapture(const ProtobufLogCapture&) = delete;
  ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

  std::string Text() const {
    std::lock_guard<std::mutex> lock(Mu());
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }

 private:
  static void Handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    std::lock_guard<std::mutex> lock(Mu());
    Lines().push_back(message);
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  google::protobuf::LogHandler* previous_;
};

// The JSON form the local answers use (enums as numbers).
inline pb2json::Json ToJson(const google::protobuf::Message& m) {
  pb2json::Json j;
  pb2json::Message2Json(m, j, false);
  return j;
}

}  // namespace pbtest

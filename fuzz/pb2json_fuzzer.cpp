// The JSON mapping of messages, on the gateway's real request classes,
// answers and envelopes.
//
// Input: byte 0 picks the message class, byte 1 holds flags (bit 0: enums of
// the top message by name; bit 1: also read the text as the list of one
// repeated field, chosen by byte 2), the rest is JSON text.
//
// Checks, besides the sanitizers:
//   - whatever a JSON text fills in, writing the message and reading that
//     back gives the same message (the writer's output is always accepted
//     in full), also through the dumped text;
//   - the local API's strict "params" check never accepts what the reader
//     then refuses.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QVLocalApi.h"
#include "format/pb2json.h"
#include "fuzz_check.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;
using Json = pb2json::Json;

std::vector<const Message*>& Prototypes() {
  static std::vector<const Message*> prototypes;
  return prototypes;
}

void AddPrototype(const char* name, bool required) {
  const Descriptor* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (d == nullptr) {
    if (required) {
      std::fprintf(stderr, "message class %s is not linked in\n", name);
      std::abort();
    }
    return;
  }
  Prototypes().push_back(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d));
}

// A repeated message element that serialises to nothing is written as null
// and a null element is skipped when read (the documented forms of both
// directions), so such elements do not survive a round trip; they are taken
// out before comparing.
void DropEmptyElements(Message& m) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      std::vector<std::unique_ptr<Message>> kept;
      const int n = r->FieldSize(m, f);
      for (int k = 0; k < n; ++k) {
        const Message& e = r->GetRepeatedMessage(m, f, k);
        if (e.ByteSizeLong() == 0) continue;
        std::unique_ptr<Message> copy(e.New());
        copy->CopyFrom(e);
        DropEmptyElements(*copy);
        kept.push_back(std::move(copy));
      }
      r->ClearField(&m, f);
      for (auto& e : kept) r->AddMessage(&m, f)->CopyFrom(*e);
    } else if (r->HasField(m, f)) {
      DropEmptyElements(*r->MutableMessage(&m, f));
    }
  }
}

// Same values, where an unset field equals one set to its default (the
// writer writes every scalar, and leaves out sub-messages without content).
bool SameMessage(const Message& a, const Message& b) {
  MessageDifferencer diff;
  diff.set_message_field_comparison(MessageDifferencer::EQUIVALENT);
  std::string report;
  diff.ReportDifferencesToString(&report);
  if (diff.Compare(a, b)) return true;
  std::fprintf(stderr, "messages differ:\n%s\n", report.c_str());
  return false;
}

void RoundTrip(const Message& first, bool byName) {
  Json written;
  pb2json::Message2Json(first, written, byName);

  std::unique_ptr<Message> second(first.New());
  FUZZ_CHECK(pb2json::Json2Message(written, *second, byName), "the writer's output is read in full");

  std::unique_ptr<Message> expected(first.New());
  expected->CopyFrom(first);
  DropEmptyElements(*expected);
  FUZZ_CHECK(SameMessage(*expected, *second), "JSON -> message -> JSON -> message keeps the message");

  // Compared with what the writer makes of the expected message: the null
  // placeholders of empty list elements are the one documented loss.
  Json rewritten;
  pb2json::Message2Json(*second, rewritten, byName);
  Json expectedJson;
  pb2json::Message2Json(*expected, expectedJson, byName);
  if (rewritten != expectedJson) {
    std::fprintf(stderr, "expected:  %s\nrewritten: %s\n",
                 expectedJson.dump(-1, ' ', false, Json::error_handler_t::replace).c_str(),
                 rewritten.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  }
  FUZZ_CHECK(rewritten == expectedJson, "writing the read-back message gives the same JSON");

  // Through text, as the answer travels. Strings came from parsed JSON text
  // and are valid UTF-8, so the strict dump must not throw.
  const std::string text = written.dump();
  const Json reparsed = Json::parse(text);
  std::unique_ptr<Message> third(first.New());
  FUZZ_CHECK(pb2json::Json2Message(reparsed, *third, byName), "the dumped text is read in full");
  FUZZ_CHECK(SameMessage(*second, *third), "the dumped text gives the same message");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietStdStreams();
  // Requests and envelopes of both families, and answers with nested and
  // repeated messages.
  for (const char* name : {"TradeEntrustRequest", "BasicQotRequest", "TradeLoginRequest", "PBRequest",
                           "PBResponse", "PBNotify", "qv.dq.PBRequest", "qv.dq.PBResponse", "qv.dq.PBNotify",
                           "OrderBookResponse", "TradeQueryHistoryCondOrderListResponse", "KLRequest"}) {
    AddPrototype(name, true);
  }
  for (const char* name : {"BasicQotResponse", "TradeBatchCancelEntrustRequest", "qv.dq.SocketInitRequest",
                           "qv.dq.PushsubscribeRequest", "TradeQueryHistoryEntrustListResponse"}) {
    AddPrototype(name, false);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const auto& prototypes = Prototypes();
  const Message& prototype = *prototypes[data[0] % prototypes.size()];
  const bool byName = (data[1] & 1) != 0;
  const bool asList = (data[1] & 2) != 0;
  const uint8_t fieldPick = data[2];
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);

  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;

  std::unique_ptr<Message> first(prototype.New());
  try {
    pb2json::Json2Message(json, *first, byName);
  } catch (const Json::type_error&) {
    // An enum value of the wrong JSON kind; the fields read so far stay.
  }
  RoundTrip(*first, byName);

  if (json.is_object()) {
    std::string err;
    if (DEVezoROR::localapi::CheckParams(json, prototype.GetDescriptor(), err)) {
      std::unique_ptr<Message> checked(prototype.New());
      FUZZ_CHECK(pb2json::Json2Message(json, *checked, false), "params the strict check accepts are read in full");
    } else {
      FUZZ_CHECK(err.rfind("[params", 0) == 0, "a refusal names the member");
    }
  }

  if (asList && json.is_array()) {
    const Descriptor* d = prototype.GetDescriptor();
    std::vector<const FieldDescriptor*> repeated;
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->is_repeated()) repeated.push_back(d->field(i));
    }
    if (!repeated.empty()) {
      const FieldDescriptor* field = repeated[fieldPick % repeated.size()];
      std::unique_ptr<Message> listed(prototype.New());
      try {
        pb2json::Json2RepeatedMessage(json, *listed, field, nullptr, byName);
      } catch (const Json::type_error&) {
      }
      Json list;
      pb2json::RepeatedMessage2Json(*listed, field, nullptr, list, byName);
      std::unique_ptr<Message> back(prototype.New());
      FUZZ_CHECK(pb2json::Json2RepeatedMessage(list, *back, field, nullptr, byName),
                 "a written list is read in full");
      DropEmptyElements(*listed);
      FUZZ_CHECK(SameMessage(*listed, *back), "list -> message -> list -> message keeps the elements");
      RoundTrip(*listed, byName);
    }
  }
  return 0;
}

// Every message of both schema families, filled in every field: it survives
// the wire, an Any payload and the JSON form unchanged, its JSON keys are its
// field names, and each of its text fields refuses invalid UTF-8 on parse.

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pb/pb_test_util.h"
#include "support/schema_conformance.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;
using Json = pb2json::Json;

const char kQuoteFamily[] =
#include "pb/data/quote_family_schemas.inc"
    ;

const char kPushFamily[] =
#include "pb/data/push_family_schemas.inc"
    ;

// The quote family comes first, then the push family. That fixed order gives each message a
// well-defined neighbour for the Any mismatch check. A table that fails to parse is recorded, and
// its partial names are still used.
std::vector<std::string> AllMessages() {
  std::vector<std::string> all;
  for (const char* text : {kQuoteFamily, kPushFamily}) {
    schema_conformance::Table table;
    std::string error;
    EXPECT_TRUE(schema_conformance::ParseTable(text, &table, &error)) << error;
    for (const auto& n : schema_conformance::MessageFullNames(table)) all.push_back(n);
  }
  return all;
}

// Returns null for a name the generated pool lacks. Otherwise the result is a new empty instance
// owned by the caller.
std::unique_ptr<Message> New(const std::string& fullName) {
  const Descriptor* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Sets every field of `m` to a value that is not its default, with values
// that stress the encoding: negative 32-bit integers (ten-byte varints),
// 64-bit values beyond 2^53, non-ASCII text, the highest enum number.
void Fill(Message* m, int depth) {
  // Reflection drives the fill, so the same code covers every class in both families.
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Repeated fields get two elements, so both order and element count go through each round
    // trip.
    const int count = f->is_repeated() ? 2 : 1;
    for (int e = 0; e < count; ++e) {
      // Gives a distinct value to each field and element. For example, the second element of field
      // index 3 gets k = 3*2+1+1 = 8.
      const int k = i * 2 + e + 1;
      const std::string text = f->name() + "-\xc3\xa9-" + std::to_string(k);
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          // Negative int32 values are stored as sign-extended varints, the longest encoding for
          // that type.
          f->is_repeated() ? r->AddInt32(m, f, -k) : r->SetInt32(m, f, -k);
          break;
        case FieldDescriptor::CPPTYPE_INT64: {
          // 2^60 + k cannot be held exactly by a double, so a JSON path that went through doubles
          // would alter it.
          const int64_t v = (int64_t{1} << 60) + k;
          f->is_repeated() ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT64: {
          // The top bit is set, so the value exceeds the int64 range.
          const uint64_t v = (uint64_t{1} << 63) + k;
          f->is_repeated() ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_DOUBLE:
          // k + 0.25 is exactly representable, so equality after the trips is exact.
          f->is_repeated() ? r->AddDouble(m, f, k + 0.25) : r->SetDouble(m, f, k + 0.25);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(m, f, true) : r->SetBool(m, f, true);
          break;
        case FieldDescriptor::CPPTYPE_STRING:
          f->is_repeated() ? r->AddString(m, f, text) : r->SetString(m, f, text);
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          // Takes the last declared value of the enum.
          const auto* ev = f->enum_type()->value(f->enum_type()->value_count() - 1);
          f->is_repeated() ? r->AddEnum(m, f, ev) : r->SetEnum(m, f, ev);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          // MutableMessage and AddMessage mark the sub-message as present even when depth stops
          // the recursion. The depth limit ends filling for messages that contain themselves.
          Message* sub = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
          if (depth < 3) Fill(sub, depth + 1);
          break;
        }
        default:
          // Reached for C++ types with no case above, such as 32-bit unsigned and float.
          ADD_FAILURE() << f->full_name() << " has a kind the schemas never use";
      }
    }
  }
}

// A set, so comparing it with the JSON keys ignores order.
std::set<std::string> FieldNames(const Descriptor* d) {
  std::set<std::string> names;
  for (int i = 0; i < d->field_count(); ++i) names.insert(d->field(i)->name());
  return names;
}

std::set<std::string> Keys(const Json& j) {
  std::set<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.insert(it.key());
  return keys;
}

TEST(EveryMessage, SurvivesTheWireAnAnyPayloadAndTheJsonForm) {
  const auto names = AllMessages();
  // Total message count: 38 from one family and 10 from the other.
  ASSERT_EQ(names.size(), 38u + 10u);
  for (size_t n = 0; n < names.size(); ++n) {
    SCOPED_TRACE(names[n]);
    auto full = New(names[n]);
    ASSERT_NE(full, nullptr);
    Fill(full.get(), 0);

    // Wire.
    const std::string bytes = full->SerializeAsString();
    auto parsed = New(names[n]);
    ASSERT_TRUE(parsed->ParseFromString(bytes));
    // Both semantic equality and byte-identical re-serialisation are required.
    EXPECT_TRUE(MessageDifferencer::Equals(*full, *parsed));
    EXPECT_EQ(parsed->SerializeAsString(), bytes);

    // Any payload: named by full name, unpacks into its own class only.
    google::protobuf::Any any;
    any.PackFrom(*full);
    EXPECT_EQ(any.type_url(), "type.googleapis.com/" + names[n]);
    auto unpacked = New(names[n]);
    ASSERT_TRUE(any.UnpackTo(unpacked.get()));
    EXPECT_TRUE(MessageDifferencer::Equals(*full, *unpacked));
    // The neighbour's class has a different full name, so UnpackTo must refuse the payload.
    auto other = New(names[(n + 1) % names.size()]);
    EXPECT_FALSE(any.UnpackTo(other.get()));

    // JSON: one key per field, and reading it back gives the same message.
    const Json j = pbtest::ToJson(*full);
    // Every field, including repeated and message ones, appears under its declared name, because
    // Fill set them all.
    EXPECT_EQ(Keys(j), FieldNames(full->GetDescriptor()));
    auto fromJson = New(names[n]);
    ASSERT_TRUE(pb2json::Json2Message(j, *fromJson, false));
    EXPECT_TRUE(MessageDifferencer::Equals(*full, *fromJson))
        << fromJson->DebugString() << "\nwant\n" << full->DebugString();
    // The text form survives a dump and a parse (no raw bytes in these schemas
    // outside Any values, which hold text here).
    EXPECT_EQ(Json::parse(j.dump()), j);
  }
}

TEST(EveryMessage, DefaultSerialisesToNothingAndRendersOnlyItsScalars) {
  for (const auto& name : AllMessages()) {
    SCOPED_TRACE(name);
    auto m = New(name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->SerializeAsString(), "");
    std::set<std::string> scalars;
    const Descriptor* d = m->GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // A default message renders only singular non-message fields; repeated fields and unset
      // sub-messages get no key.
      if (!f->is_repeated() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        scalars.insert(f->name());
      }
    }
    EXPECT_EQ(Keys(pbtest::ToJson(*m)), scalars);
  }
}

TEST(EveryMessage, EachTextFieldRejectsInvalidUtf8OnParseAndIsNamedInTheLog) {
  int checked = 0;
  for (const auto& name : AllMessages()) {
    auto probe = New(name);
    ASSERT_NE(probe, nullptr) << name;
    const Descriptor* d = probe->GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->type() != FieldDescriptor::TYPE_STRING) continue;
      SCOPED_TRACE(f->full_name());
      auto m = New(name);
      const Reflection* r = m->GetReflection();
      if (f->is_repeated()) {
        // The invalid text is the second element, so the check also covers elements after the
        // first.
        r->AddString(m.get(), f, "ok");
        r->AddString(m.get(), f, "\xff\xfe");
      } else {
        r->SetString(m.get(), f, "\xff\xfe");
      }
      std::string bytes;
      {
        pbtest::ProtobufLogCapture log;
        bytes = m->SerializeAsString();  // written anyway, with a log line
        EXPECT_NE(bytes.find("\xff\xfe"), std::string::npos);
        EXPECT_NE(log.Text().find("'" + f->full_name() + "'"), std::string::npos) << log.Text();
      }
      pbtest::ProtobufLogCapture log;
      auto back = New(name);
      // The same bytes that were written must be refused on parse, and the log must name the
      // field.
      EXPECT_FALSE(back->ParseFromString(bytes));
      EXPECT_NE(log.Text().find("'" + f->full_name() + "'"), std::string::npos) << log.Text();
      ++checked;
    }
  }
  // Text fields of the two families: 50 and 24.
  EXPECT_EQ(checked, 74);
}

}  // namespace

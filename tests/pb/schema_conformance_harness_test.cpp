// The schema conformance checker must notice every kind of drift between a
// table and a registered schema; here it runs against a small schema built
// in a private pool, once as written and once per deliberate change.

#include "support/schema_conformance.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptorProto;
using schema_conformance::CheckTable;
using schema_conformance::ParseTable;
using schema_conformance::Table;

// The demo file descriptor in text form, parsed afresh by DemoProto for every case. Fields are
// declared id, tags, kind, payload with numbers 1, 3, 2, 4, so declaration order differs from
// number order. The drift cases reach fields by declared position: mutable_field(1) is tags and
// mutable_field(3) is payload.
const char kDemoProto[] = R"pb(
  name: "demo/Thing.proto"
  package: "qv.demo"
  syntax: "proto3"
  dependency: "google/protobuf/any.proto"
  options { java_package: "com.example.demo" java_outer_classname: "ThingProto" }
  message_type {
    name: "Thing"
    field { name: "id" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field { name: "tags" number: 3 label: LABEL_REPEATED type: TYPE_STRING }
    field {
      name: "kind" number: 2 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".qv.demo.Kind"
    }
    field {
      name: "payload" number: 4 label: LABEL_OPTIONAL type: TYPE_MESSAGE
      type_name: ".google.protobuf.Any"
    }
  }
  enum_type {
    name: "Kind"
    value { name: "KindNone" number: 0 }
    value { name: "KindBig" number: 200010 }
  }
)pb";

// The table that matches kDemoProto exactly, with fields listed in the same declared order. The
// baseline test expects no mismatches, so the leading "#" line must be accepted and must not count
// as a statement.
const char kDemoTable[] = R"(
# a comment line
file demo/Thing.proto
syntax proto3
package qv.demo
option java_package com.example.demo
option java_outer_classname ThingProto
import google/protobuf/any.proto
message Thing
field id 1 int32
field tags 3 repeated string
field kind 2 enum qv.demo.Kind
field payload 4 message google.protobuf.Any
enum Kind
value KindNone 0
value KindBig 200010
)";

// Each call returns a new copy, so one case's change can never carry over into the next. A parse
// failure is recorded through EXPECT_TRUE, and whatever was parsed is still returned.
FileDescriptorProto DemoProto() {
  FileDescriptorProto proto;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(kDemoProto, &proto));
  return proto;
}

// Mismatches of `table` against a pool that holds `proto` (any.proto comes
// from the generated pool underneath).
std::vector<std::string> Check(const FileDescriptorProto& proto, const std::string& table) {
  // The pool is layered over the generated pool, so imports such as any.proto resolve there. It is
  // local to this call, so demo/Thing.proto is built again for each case without clashing with the
  // previous build.
  DescriptorPool pool(DescriptorPool::generated_pool());
  // BuildFile returns null when the changed proto is inconsistent. The drift cases avoid this: the
  // package case also retargets kind's type name for that reason. This sentinel and the parse
  // sentinel do not contain any expected text, so a case that hits them fails.
  if (pool.BuildFile(proto) == nullptr) return {"<demo schema does not build>"};
  Table parsed;
  std::string error;
  // A table that cannot be parsed becomes a single entry that carries the parser's error text.
  if (!ParseTable(table, &parsed, &error)) return {"<table does not parse: " + error + ">"};
  return CheckTable(parsed, pool);
}

// Used both as the failure message and as the text searched for a case's expected substring, so a
// match may come from any reported mismatch.
std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// Only the first occurrence of `from` is replaced. If it is absent, a failure is recorded and the
// text comes back unchanged.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The baseline must be clean; otherwise a drift case could pass on a mismatch that has nothing to
// do with its change.
TEST(SchemaConformanceHarness, AcceptsASchemaThatMatchesItsTable) {
  const auto out = Check(DemoProto(), kDemoTable);
  EXPECT_TRUE(out.empty()) << Joined(out);
}

// One deliberate change: `change` mutates a fresh copy of the demo proto before it is checked
// against the unchanged table.
struct SchemaDrift {
  const char* what;
  std::function<void(FileDescriptorProto&)> change;
  const char* expected;  // text that one of the reported mismatches holds
};

TEST(SchemaConformanceHarness, ReportsEachKindOfSchemaDrift) {
  // Each case changes one aspect and names a substring that must appear in the report.
  const std::vector<SchemaDrift> cases = {
      {"extra field",
       [](FileDescriptorProto& p) {
         // Number 9 is used by no other field, so the file still builds and only the extra name is
         // reported.
         auto* f = p.mutable_message_type(0)->add_field();
         f->set_name("extra");
         f->set_number(9);
         f->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
         f->set_type(FieldDescriptorProto::TYPE_STRING);
       },
       "field extra is not in the table"},
      {"missing field",
       [](FileDescriptorProto& p) { p.mutable_message_type(0)->mutable_field()->RemoveLast(); },
       "missing field payload"},
      {"other number",
       [](FileDescriptorProto& p) { p.mutable_message_type(0)->mutable_field(0)->set_number(7); },
       "(id): number 7, want 1"},
      {"other scalar type",
       [](FileDescriptorProto& p) {
         // Only the scalar type of id changes; its number and label stay as the table lists them.
         p.mutable_message_type(0)->mutable_field(0)->set_type(FieldDescriptorProto::TYPE_INT64);
       },
       "(id): type int64, want int32"},
      {"other message type",
       [](FileDescriptorProto& p) {
         // Field 3 is payload. It is pointed at Thing itself, a message the pool already has, so
         // the build succeeds and only the type name differs.
         p.mutable_message_type(0)->mutable_field(3)->set_type_name(".qv.demo.Thing");
       },
       "(payload): type name qv.demo.Thing, want google.protobuf.Any"},
      {"singular instead of repeated",
       [](FileDescriptorProto& p) {
         // Field 1 is tags; dropping LABEL_REPEATED makes it singular.
         p.mutable_message_type(0)->mutable_field(1)->set_label(
             FieldDescriptorProto::LABEL_OPTIONAL);
       },
       "(tags): label singular, want repeated"},
      {"declaration order",
       [](FileDescriptorProto& p) {
         // Swapping positions 1 and 2 leaves every number and type intact, so only the positional
         // check can catch it: table position 1 expects tags but finds kind.
         p.mutable_message_type(0)->mutable_field()->SwapElements(1, 2);
       },
       "field 1 (tags): name is kind"},
      {"enum value number",
       [](FileDescriptorProto& p) { p.mutable_enum_type(0)->mutable_value(1)->set_number(20010); },
       "(KindBig): number 20010, want 200010"},
      {"enum value order",
       [](FileDescriptorProto& p) {
         // Proto3 requires the first enum value to be zero. The numbers are therefore exchanged
         // before the values are swapped, leaving KindBig first with 0 so that BuildFile still
         // succeeds.
         p.mutable_enum_type(0)->mutable_value(0)->set_number(5);
         p.mutable_enum_type(0)->mutable_value(1)->set_number(0);
         p.mutable_enum_type(0)->mutable_value()->SwapElements(0, 1);
       },
       "value 0 (KindNone): name is KindBig"},
      {"extra enum value",
       [](FileDescriptorProto& p) {
         // Number 3 is unused by the other values, so the addition is the only difference.
         auto* v = p.mutable_enum_type(0)->add_value();
         v->set_name("KindMore");
         v->set_number(3);
       },
       "value KindMore is not in the table"},
      {"option value",
       [](FileDescriptorProto& p) {
         // Changes the value of an option that the table lists.
         p.mutable_options()->set_java_package("com.example.other");
       },
       "option java_package is com.example.other, want com.example.demo"},
      {"extra option",
       [](FileDescriptorProto& p) { p.mutable_options()->set_java_multiple_files(true); },
       "option java_multiple_files = true is not in the table"},
      {"missing option",
       [](FileDescriptorProto& p) { p.mutable_options()->clear_java_outer_classname(); },
       "option java_outer_classname not set"},
      {"extra import",
       [](FileDescriptorProto& p) { p.add_dependency("google/protobuf/timestamp.proto"); },
       "imports"},
      {"import order",
       [](FileDescriptorProto& p) {
         // The added import is moved to the front, so the reported list reads timestamp first,
         // then any.
         p.add_dependency("google/protobuf/timestamp.proto");
         p.mutable_dependency()->SwapElements(0, 1);
       },
       "imports [ google/protobuf/timestamp.proto google/protobuf/any.proto ]"},
      {"package",
       [](FileDescriptorProto& p) {
         // The kind field's type name must follow the new package, or the enum would not resolve
         // and the file would not build.
         p.set_package("qv.other");
         p.mutable_message_type(0)->mutable_field(2)->set_type_name(".qv.other.Kind");
       },
       "package \"qv.other\", want \"qv.demo\""},
      {"syntax", [](FileDescriptorProto& p) { p.set_syntax("proto2"); }, "syntax proto2"},
      {"nested message",
       [](FileDescriptorProto& p) { p.mutable_message_type(0)->add_nested_type()->set_name("In"); },
       "has nested messages"},
      {"json_name",
       [](FileDescriptorProto& p) {
         // A custom json_name is reported even though the field otherwise matches.
         p.mutable_message_type(0)->mutable_field(0)->set_json_name("identity");
       },
       "has json_name identity"},
      {"proto3 optional",
       [](FileDescriptorProto& p) {
         // Proto3 optional is a synthetic oneof whose name starts with an underscore. The oneof
         // declaration, the field's oneof_index and the proto3_optional flag must all be set for
         // the file to build.
         auto* m = p.mutable_message_type(0);
         m->add_oneof_decl()->set_name("_id");
         m->mutable_field(0)->set_oneof_index(0);
         m->mutable_field(0)->set_proto3_optional(true);
       },
       "(id): declared with optional"},
      {"field option",
       [](FileDescriptorProto& p) {
         // Setting any field option, here packed, counts as drift for tags.
         p.mutable_message_type(0)->mutable_field(1)->mutable_options()->set_packed(false);
       },
       "(tags): has field options"},
      {"extra top-level message",
       [](FileDescriptorProto& p) { p.add_message_type()->set_name("Other"); },
       "2 messages [ Thing Other ], want 1"},
      {"renamed message",
       [](FileDescriptorProto& p) { p.mutable_message_type(0)->set_name("Thin"); },
       "message 0 is Thin, want Thing"},
      {"file name",
       [](FileDescriptorProto& p) { p.set_name("demo/Other.proto"); },
       "demo/Thing.proto: not registered"},
  };
  // SCOPED_TRACE tags any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileDescriptorProto proto = DemoProto();
    c.change(proto);
    const auto out = Check(proto, kDemoTable);
    // Only requires that the expected text occurs; other mismatches may be reported alongside it.
    EXPECT_NE(Joined(out).find(c.expected), std::string::npos) << Joined(out);
  }
}

// A table edit: `from` is replaced by `to` in the demo table, and `expected` must appear in the
// report.
struct TableDrift {
  const char* what;
  const char* from;
  const char* to;
  const char* expected;
};

TEST(SchemaConformanceHarness, ReportsTableEntriesTheSchemaLacks) {
  // Three cases insert a line after an existing one. The last case turns the package into "-",
  // which the checker reads as an empty package, hence want "".
  const std::vector<TableDrift> cases = {
      {"field the schema lacks", "field payload 4 message google.protobuf.Any\n",
       "field payload 4 message google.protobuf.Any\nfield more 5 string\n", "missing field more"},
      {"value the schema lacks", "value KindBig 200010\n", "value KindBig 200010\nvalue KindX 9\n",
       "missing value KindX"},
      {"file listed twice", "file demo/Thing.proto\n",
       "file demo/Thing.proto\nsyntax proto3\npackage qv.demo\nfile demo/Thing.proto\n",
       "listed twice in the table"},
      {"no package", "package qv.demo\n", "package -\n", "package \"qv.demo\", want \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The schema is left unchanged; only the table differs from the baseline.
    const auto out = Check(DemoProto(), Replaced(kDemoTable, c.from, c.to));
    EXPECT_NE(Joined(out).find(c.expected), std::string::npos) << Joined(out);
  }
}

TEST(SchemaConformanceHarness, RejectsMalformedTablesNamingTheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file a.proto\nsyntax proto3\npackage -\nfield x 1 int32\n",
       "line 4: field outside a message"},
      {"file a.proto\nsyntax proto3\npackage -\nmessage M\nfield x one int32\n",
       "line 5: bad field number"},
      {"file a.proto\nsyntax proto3\npackage -\nmessage M\nfield x 1 int33\n",
       "line 5: unknown type int33"},
      {"file a.proto\nsyntax proto3\npackage -\nmessage M\nfield x 1 message\n",
       "line 5: message and enum fields name their type"},
      {"file a.proto\nsyntax proto3\npackage -\nmessage M\nfield x 1 int32 Extra\n",
       "line 5: trailing words"},
      {"file a.proto\nsyntax proto3\npackage -\nenum E\nvalue A\n",
       "line 5: value takes a name and a number"},
      {"syntax proto3\n", "line 1: statement before the first file"},
      {"file a.proto\npackage -\n", "needs a syntax and a package"},
      {"file a.proto\nsyntax proto3\npackage -\nmesage M\n", "line 4: unknown statement mesage"},
  };
  for (const auto& c : cases) {
    Table t;
    std::string error;
    // Parsing must fail, and the error must name both the line and the reason.
    EXPECT_FALSE(ParseTable(c.first, &t, &error)) << c.first;
    EXPECT_NE(error.find(c.second), std::string::npos) << error;
  }
}

TEST(SchemaConformanceHarness, ListsEveryMessageByFullName) {
  Table t;
  std::string error;
  // The second file's package "-" means no package, so its message's full name is just "Plain".
  // Names follow table order.
  ASSERT_TRUE(ParseTable(std::string(kDemoTable) +
                             "file b.proto\nsyntax proto3\npackage -\nmessage Plain\n",
                         &t, &error))
      << error;
  EXPECT_EQ(schema_conformance::MessageFullNames(t),
            (std::vector<std::string>{"qv.demo.Thing", "Plain"}));
}

}  // namespace

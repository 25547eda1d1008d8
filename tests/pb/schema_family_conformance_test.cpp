// The registered schemas of the trade/quote family and of the push-platform
// family are exactly those of their tables: file names, package, options,
// imports, messages, fields and enum values, in declaration order.

#include "support/schema_conformance.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char kQuoteFamily[] =
#include "pb/data/quote_family_schemas.inc"
    ;

const char kPushFamily[] =
#include "pb/data/push_family_schemas.inc"
    ;

schema_conformance::Table Parse(const char* text) {
  schema_conformance::Table table;
  std::string error;
  EXPECT_TRUE(schema_conformance::ParseTable(text, &table, &error)) << error;
  return table;
}

void ExpectConforms(const schema_conformance::Table& table) {
  for (const auto& file : table.files) {
    const auto out = schema_conformance::CheckFile(file);
    for (const auto& mismatch : out) ADD_FAILURE() << mismatch;
  }
}

TEST(SchemaFamilies, TradeQuoteFamilyMatchesItsTable) {
  const auto table = Parse(kQuoteFamily);
  EXPECT_EQ(table.files.size(), 41u);
  ExpectConforms(table);
}

TEST(SchemaFamilies, PushPlatformFamilyMatchesItsTable) {
  const auto table = Parse(kPushFamily);
  EXPECT_EQ(table.files.size(), 12u);
  ExpectConforms(table);
}

// Every listed message can be created by name from the generated factory, so
// UnpackTo and the JSON mapping find it without any registration call.
TEST(SchemaFamilies, EveryMessageHasAGeneratedClassFoundByName) {
  for (const char* text : {kQuoteFamily, kPushFamily}) {
    for (const auto& name : schema_conformance::MessageFullNames(Parse(text))) {
      const auto* desc =
          google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
      ASSERT_NE(desc, nullptr) << name;
      const google::protobuf::Message* prototype =
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
      ASSERT_NE(prototype, nullptr) << name;
      EXPECT_EQ(prototype->GetDescriptor(), desc) << name;
      EXPECT_EQ(prototype->GetTypeName(), name);
    }
  }
}

// The two families share message and enum names; the package keeps them
// apart, so both sets of full names exist side by side.
TEST(SchemaFamilies, NamesakesOfBothFamiliesLiveSideBySide) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name : {"PBRequest", "PBResponse", "PBNotify", "HeartBeat"}) {
    const auto* plain = pool->FindMessageTypeByName(name);
    const auto* dq = pool->FindMessageTypeByName(std::string("qv.dq.") + name);
    ASSERT_NE(plain, nullptr) << name;
    ASSERT_NE(dq, nullptr) << name;
    EXPECT_NE(plain, dq);
  }
  for (const char* name : {"RequestMsgType", "ResponseMsgType", "NotifyMsgType"}) {
    EXPECT_NE(pool->FindEnumTypeByName(name), nullptr) << name;
    EXPECT_NE(pool->FindEnumTypeByName(std::string("qv.dq.") + name), nullptr) << name;
  }
  // The same enumerator name with a different number in each family.
  EXPECT_EQ(pool->FindEnumValueByName("InitConnectRequestMsgType")->number(), 0);
  EXPECT_EQ(pool->FindEnumValueByName("qv.dq.InitConnectRequestMsgType")->number(), 300000);
  EXPECT_EQ(pool->FindEnumValueByName("ErrorResponseMsgType")->number(), 999);
  EXPECT_EQ(pool->FindEnumValueByName("qv.dq.ErrorResponseMsgType")->number(), 310001);
}

}  // namespace

// The trade schemas are the wire contract with the trade server and, through
// their field names, the JSON keys of the local trade routes. These tests
// hold the registered descriptors to the hand-kept table, cross-check the
// table against the totals the vocabulary is known to have, and pin the
// wire bytes where a number or a declaration order is easy to get wrong.

#include "support/schema_conformance.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "trade/request/TradeBatchCancelEntrustRequest.pb.h"
#include "trade/request/TradeQueryBeforeAndAfterSupportRequest.pb.h"
#include "trade/request/TradeQueryHoldsListRequest.pb.h"
#include "trade/request/TradeQueryStockShortInfoRequest.pb.h"
#include "trade/request/algo/AlgoAddOrderRequest.pb.h"
#include "trade/request/algo/AlgoChangeOrderRequest.pb.h"
#include "trade/response/TradeQueryMarginFundInfoResponse.pb.h"
#include "trade/response/algo/AlgoQuerySubEntrustListRequest.pb.h"
#include "trade/vo/MaxAvailableAssetVo.pb.h"
#include "trade/vo/OrderVo.pb.h"
#include "trade/vo/algo/AlgoOrderVo.pb.h"
#include "trade/vo/futures/FuturesOrderVo.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// The included file has to expand to a single string literal, because it is spliced in as the
// initialiser of this array and the semicolon closes the declaration.
const char kTradeFamily[] =
#include "pb/data/trade_family_schemas.inc"
    ;

// Descriptors come from the generated pool, where each compiled schema file registers itself, so
// these checks see exactly the schemas linked into this test binary.
const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

// A parse failure is only recorded with EXPECT, so the table is still returned and the calling
// test goes on with whatever it holds.
schema_conformance::Table ParsedTable() {
  schema_conformance::Table table;
  std::string error;
  EXPECT_TRUE(schema_conformance::ParseTable(kTradeFamily, &table, &error)) << error;
  return table;
}

// Every trade file that registered itself, found through the generated
// database (the pool itself cannot list files).
std::vector<std::string> RegisteredTradeFiles() {
  // The database fills the vector with every registered file name, not only trade ones, and the
  // order is unspecified.
  std::vector<std::string> all;
  DescriptorPool::internal_generated_database()->FindAllFileNames(&all);
  std::vector<std::string> trade;
  for (const std::string& name : all) {
    // rfind with start position 0 only matches at the beginning, so this is a starts-with test on
    // "trade/".
    if (name.rfind("trade/", 0) == 0) trade.push_back(name);
  }
  // Sorting gives a stable order, so the result can be compared with the sorted table list in
  // TableCoversEveryRegisteredTradeFileAndNoOther.
  std::sort(trade.begin(), trade.end());
  return trade;
}

std::vector<const FileDescriptor*> TradeFiles() {
  std::vector<const FileDescriptor*> files;
  for (const std::string& name : RegisteredTradeFiles()) {
    // A name the database lists but the pool cannot build is reported as a failure and skipped, so
    // callers get only usable descriptors.
    const FileDescriptor* f = Pool().FindFileByName(name);
    EXPECT_NE(f, nullptr) << name;
    if (f != nullptr) files.push_back(f);
  }
  return files;
}

// Keeps everything before the last slash, so "trade/vo/OrderVo.proto" gives "trade/vo"; a name
// with no slash comes back whole, because substr with npos takes the full string.
std::string Folder(const std::string& file) { return file.substr(0, file.rfind('/')); }

// Writes each byte as two upper-case hex digits separated by spaces, so "\x0A\x01K" becomes "0A 01
// 4B", which is the notation the expected strings use.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// Puts each problem on its own line so a failing check prints a readable list.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(TradeSchemas, RegisteredFilesMatchTheTableFileByFile) {
  const schema_conformance::Table table = ParsedTable();
  // ASSERT stops this test at once if the parsed table does not hold 74 files, since the per-file
  // check would say little about a truncated table.
  ASSERT_EQ(table.files.size(), 74u);
  const std::vector<std::string> problems = schema_conformance::CheckTable(table);
  EXPECT_TRUE(problems.empty()) << Joined(problems);
}

TEST(TradeSchemas, TableCoversEveryRegisteredTradeFileAndNoOther) {
  std::vector<std::string> listed;
  for (const auto& f : ParsedTable().files) listed.push_back(f.name);
  std::sort(listed.begin(), listed.end());
  // Both sides are sorted, so this fails on any file that is missing or extra on either side,
  // independent of listing order.
  EXPECT_EQ(RegisteredTradeFiles(), listed);
}

TEST(TradeSchemas, FoldersHoldTheirShareOfTheSeventyFourFiles) {
  std::map<std::string, int> perFolder;
  for (const FileDescriptor* f : TradeFiles()) perFolder[Folder(f->name())]++;
  // These counts add up to 74, so a file moved between folders fails here even when the overall
  // total still matches.
  const std::map<std::string, int> expected = {
      {"trade/request", 21},          {"trade/request/algo", 7}, {"trade/request/futures", 7},
      {"trade/notify", 1},            {"trade/response", 14},    {"trade/response/algo", 2},
      {"trade/response/futures", 8},  {"trade/vo", 8},           {"trade/vo/algo", 2},
      {"trade/vo/futures", 4},
  };
  EXPECT_EQ(perFolder, expected);
}

// The last word of a message name is its role, and each role lives in its
// own folder tree.
TEST(TradeSchemas, MessageRoleMatchesItsFolder) {
  const std::vector<std::pair<std::string, std::string>> roles = {
      {"Request", "trade/request"}, {"Response", "trade/response"},
      {"Vo", "trade/vo"},           {"Notify", "trade/notify"}};
  std::map<std::string, int> perRole;
  for (const FileDescriptor* f : TradeFiles()) {
    // Each trade file must declare exactly one message; the ASSERT ends the whole test on the
    // first file that does not.
    ASSERT_EQ(f->message_type_count(), 1) << f->name();
    const std::string& name = f->message_type(0)->name();
    bool matched = false;
    for (const auto& [suffix, tree] : roles) {
      // The strict size check keeps a message named only "Vo" from counting; no suffix here ends
      // another, so each name matches at most one role.
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        matched = true;
        perRole[suffix]++;
        // Appending the slash means "trade/request" does not also match a sibling folder whose
        // name only starts with it.
        EXPECT_EQ(f->name().rfind(tree + "/", 0), 0u) << name << " in " << f->name();
      }
    }
    EXPECT_TRUE(matched) << name;
  }
  // Request 35 is 21 + 7 + 7 from the three request folders, Response 24 is 14 + 2 + 8, Vo 14 is 8
  // + 2 + 4, and 35 + 24 + 14 + 1 gives 74.
  const std::map<std::string, int> expected = {
      {"Request", 35}, {"Response", 24}, {"Vo", 14}, {"Notify", 1}};
  EXPECT_EQ(perRole, expected);
}

TEST(TradeSchemas, FieldShapesAndImportsAddUpToTheVocabularyTotals) {
  std::map<std::string, int> shapes;
  int fields = 0, imports = 0, importing = 0;
  for (const FileDescriptor* f : TradeFiles()) {
    // Imports are counted per edge, and importing counts files, which is why the totals below
    // differ.
    imports += f->dependency_count();
    if (f->dependency_count() > 0) ++importing;
    for (int i = 0; i < f->dependency_count(); ++i) {
      // Only value objects are imported, and nothing from outside the tree.
      EXPECT_EQ(f->dependency(i)->name().rfind("trade/vo/", 0), 0u) << f->name();
    }
    const Descriptor* m = f->message_type(0);
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* fd = m->field(i);
      ++fields;
      std::string shape = fd->is_repeated() ? "repeated " : "";
      // All message-typed fields are folded into one "message" key, so the map counts shapes
      // rather than concrete message types; scalars keep names such as "string" or "int32".
      shape += fd->type() == FieldDescriptor::TYPE_MESSAGE ? "message" : fd->type_name();
      shapes[shape]++;
    }
  }
  EXPECT_EQ(fields, 457);
  // 379 + 44 + 4 + 7 + 18 + 5 = 457, matching the field total checked above.
  const std::map<std::string, int> expected = {
      {"string", 379},           {"int32", 44},          {"int64", 4},
      {"message", 7},            {"repeated message", 18}, {"repeated string", 5}};
  EXPECT_EQ(shapes, expected);
  EXPECT_EQ(imports, 25);
  EXPECT_EQ(importing, 24);
  // The futures holdings response is the one file that imports two value objects, and this
  // accounts for 25 imports across 24 importing files.
  EXPECT_EQ(Pool().FindFileByName(
                    "trade/response/futures/FuturesQueryHoldsListResponse.proto")
                ->dependency_count(),
            2);
}

// All but two schemas number their fields 1..N in declaration order; the two
// that do not keep their numbers because they are wire format.
TEST(TradeSchemas, OnlyTwoSchemasDepartFromDeclarationOrderNumbering) {
  std::map<std::string, std::vector<int>> departures;
  for (const FileDescriptor* f : TradeFiles()) {
    const Descriptor* m = f->message_type(0);
    std::vector<int> numbers;
    bool plain = true;
    for (int i = 0; i < m->field_count(); ++i) {
      numbers.push_back(m->field(i)->number());
      // A field breaks the plain numbering as soon as its number differs from its one-based
      // declaration position; one departure marks the whole message.
      if (m->field(i)->number() != i + 1) plain = false;
    }
    // The full number list is stored rather than just a flag, so the expectation pins both the
    // gaps and the out-of-order positions.
    if (!plain) departures[m->name()] = numbers;
  }
  // Declaration order, with 24 listed ahead of 22 and 23 and with 6, 16 and 19 absent.
  const std::vector<int> futuresOrder = {1,  2,  3,  4,  5,  7,  8,  9,  10, 11, 12, 13,
                                         14, 15, 17, 18, 20, 21, 24, 22, 23, 25, 26};
  // 11 + 4 + 13 = 28 fields: 1 to 11, then 30 to 33, then 40 to 52.
  std::vector<int> marginFund;
  for (int n = 1; n <= 11; ++n) marginFund.push_back(n);
  for (int n = 30; n <= 33; ++n) marginFund.push_back(n);
  for (int n = 40; n <= 52; ++n) marginFund.push_back(n);
  const std::map<std::string, std::vector<int>> expected = {
      {"FuturesOrderVo", futuresOrder}, {"TradeQueryMarginFundInfoResponse", marginFund}};
  EXPECT_EQ(departures, expected);
}

// Generated accessors carry the field name in lower case, and field names
// double as JSON keys: they must be plain lowerCamel and distinct ignoring
// case.
TEST(TradeSchemas, FieldNamesAreLowerCamelAndDistinctIgnoringCase) {
  for (const FileDescriptor* f : TradeFiles()) {
    const Descriptor* m = f->message_type(0);
    std::set<std::string> lowered;
    for (int i = 0; i < m->field_count(); ++i) {
      const std::string& name = m->field(i)->name();
      ASSERT_FALSE(name.empty());
      // The casts to unsigned char keep the character-class functions defined for bytes above 127.
      EXPECT_TRUE(std::islower(static_cast<unsigned char>(name[0]))) << m->name() << "." << name;
      EXPECT_TRUE(std::all_of(name.begin(), name.end(),
                              [](unsigned char c) { return std::isalnum(c) != 0; }))
          << m->name() << "." << name;
      // For a name with no underscores, protobuf derives a JSON name equal to the field name, so a
      // mismatch here means the name is not plain lowerCamel.
      EXPECT_EQ(m->field(i)->json_name(), name) << m->name() << "." << name;
      std::string low = name;
      for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // insert reports false for a repeat, so two names such as "iMargin" and "imargin" would
      // collide once lowered and fail here.
      EXPECT_TRUE(lowered.insert(low).second) << m->name() << "." << name;
    }
  }
}

// Each message is a full-runtime generated class found by its bare name, and
// packs under the bare name; the all-default message is zero bytes both ways.
TEST(TradeSchemas, EveryMessageHasAGeneratedClassFoundByItsBareName) {
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const FileDescriptor* f : TradeFiles()) {
    const Descriptor* d = f->message_type(0);
    // A full name equal to the bare name means the file declares no package, which is what lets
    // the pool and the Any type URL use the bare name.
    EXPECT_EQ(d->full_name(), d->name());
    EXPECT_EQ(Pool().FindMessageTypeByName(d->name()), d);
    const google::protobuf::Message* prototype = factory->GetPrototype(d);
    ASSERT_NE(prototype, nullptr) << d->name();
    // The prototype belongs to the factory, so a separate instance is created and owned here
    // before it is serialised and parsed.
    std::unique_ptr<google::protobuf::Message> m(prototype->New());
    EXPECT_EQ(m->GetDescriptor(), d);
    // In proto3, fields left at their defaults are not written, so a fresh message serialises to
    // nothing, and parsing nothing succeeds.
    EXPECT_EQ(m->SerializeAsString(), "") << d->name();
    EXPECT_TRUE(m->ParseFromString("")) << d->name();

    google::protobuf::Any any;
    ASSERT_TRUE(any.PackFrom(*m));
    // Without a package, the type URL is the default prefix followed directly by the message name.
    EXPECT_EQ(any.type_url(), "type.googleapis.com/" + d->name());
    std::unique_ptr<google::protobuf::Message> back(prototype->New());
    EXPECT_TRUE(any.UnpackTo(back.get())) << d->name();
  }
}

// The file that is not named after its message keeps its file name for
// registration and its message name for everything else.
TEST(TradeSchemas, EntrustIdListAnswerLivesInTheFileNamedAfterTheSubEntrustRequest) {
  // The generated class is named after the message, while the descriptor's file keeps the Request
  // file name.
  const Descriptor* d = AlgoQueryEntrustIdListResponse::descriptor();
  EXPECT_EQ(d->file()->name(), "trade/response/algo/AlgoQuerySubEntrustListRequest.proto");
  EXPECT_EQ(d->file()->options().java_outer_classname(), "AlgoQueryEntrustIdListResponseProto");
  // The file name is not a message name, so looking it up as a type finds nothing.
  EXPECT_EQ(Pool().FindMessageTypeByName("AlgoQuerySubEntrustListRequest"), nullptr);

  AlgoQueryEntrustIdListResponse answer;
  answer.add_entrustid("E1");
  google::protobuf::Any any;
  ASSERT_TRUE(any.PackFrom(answer));
  EXPECT_EQ(any.type_url(), "type.googleapis.com/AlgoQueryEntrustIdListResponse");
  // UnpackTo checks the URL's type name against the target descriptor, so a URL built from the
  // file name is rejected.
  any.set_type_url("type.googleapis.com/AlgoQuerySubEntrustListRequest");
  AlgoQueryEntrustIdListResponse back;
  EXPECT_FALSE(any.UnpackTo(&back));
}

// A named test case: bytes builds and serialises a message of any type, and expected is the hex
// that Hex must produce from the result.
struct WireCase {
  const char* what;
  std::function<std::string()> bytes;
  const char* expected;  // hex
};

// Bytes that follow from a field's number, type or declaration; each one
// would change if the schema drifted.
TEST(TradeSchemas, FieldNumbersGiveTheseWireBytes) {
  // Tags are computed as number times 8 plus the wire type, and written as a varint. For example,
  // number 24 as a varint is 192, which becomes C0 01, and number 22 as a string is 178, which
  // becomes B2 01.
  const std::vector<WireCase> cases = {
      {"keep-alive holdings query",
       [] {
         TradeQueryHoldsListRequest m;
         m.set_exchangetype("K");
         return m.SerializeAsString();
       },
       "0A 01 4B"},
      {"futures record writes 22 and 23 before 24 although 24 is declared first",
       [] {
         // The fields are set in the order 24, 23, 22, yet the output runs 22, 23, 24: the
         // serialiser writes in field-number order, and neither declaration order nor set order
         // matters.
         FuturesOrderVo m;
         m.set_canbeupdated(1);
         m.set_validtypedesc("b");
         m.set_validtype("a");
         return m.SerializeAsString();
       },
       "B2 01 01 61 BA 01 01 62 C0 01 01"},
      {"present empty fee breakdown",
       [] {
         OrderVo m;
         // Calling the mutable accessor makes the sub-message present, so it is written with
         // length 0 under tag 23 (186, which becomes BA 01), even though it is empty.
         m.mutable_farevo();
         return m.SerializeAsString();
       },
       "BA 01 00"},
      {"negative flag is a ten-byte varint",
       [] {
         OrderVo m;
         // An int32 of -1 is sign-extended to 64 bits before varint encoding, so it takes nine FF
         // bytes followed by 01.
         m.set_canbecanceled(-1);
         return m.SerializeAsString();
       },
       "88 01 FF FF FF FF FF FF FF FF FF 01"},
      {"present empty strategy parameters of the add request",
       [] {
         AlgoAddOrderRequest m;
         m.mutable_strategyparam();
         return m.SerializeAsString();
       },
       "4A 00"},
      {"present empty strategy parameters of the change request",
       [] {
         AlgoChangeOrderRequest m;
         m.mutable_strategyparam();
         return m.SerializeAsString();
       },
       "32 00"},
      {"present empty strategy parameters of an algorithmic order",
       [] {
         AlgoOrderVo m;
         m.mutable_strategyparam();
         return m.SerializeAsString();
       },
       "72 00"},
      {"algorithmic order fields above 15",
       [] {
         AlgoOrderVo m;
         // Set in reverse, but written 16, 17, 18; every tag from 16 upward needs two bytes (130
         // becomes 82 01).
         m.set_avgpx("c");
         m.set_sendingtime("a");
         m.set_transactiontime("b");
         return m.SerializeAsString();
       },
       "82 01 01 61 8A 01 01 62 92 01 01 63"},
      {"margin fund figures across the gaps",
       [] {
         TradeQueryMarginFundInfoResponse m;
         // Tags 11 (5A), 30 (F2 01), 33 (8A 02), 40 (C2 02) and 52 (A2 03) straddle both numbering
         // gaps; 52 times 8 plus 2 is 418, which becomes A2 03.
         m.set_buypowermoney("z");
         m.set_spentratio("s");
         m.set_currentcreditlimit("c");
         m.set_unitmaxcreditlimit("u");
         m.set_buypower("b");
         return m.SerializeAsString();
       },
       "5A 01 73 F2 01 01 63 8A 02 01 75 C2 02 01 62 A2 03 01 7A"},
      {"two-byte tags of the asset figures",
       [] {
         MaxAvailableAssetVo m;
         m.set_optionshortmarginamount("o");
         m.set_contractsize("c");
         return m.SerializeAsString();
       },
       "82 01 01 63 A2 01 01 6F"},
      {"empty id in a batch cancellation is still written",
       [] {
         TradeBatchCancelEntrustRequest m;
         // An element of a repeated field is written even when it is empty, unlike a singular
         // proto3 string.
         m.add_entrustid("");
         return m.SerializeAsString();
       },
       "12 00"},
      {"short-selling query numbers exchange type first",
       [] {
         // The two requests set the same values but number their fields the other way round, so
         // their bytes swap.
         TradeQueryStockShortInfoRequest m;
         m.set_exchangetype("K");
         m.set_stockcode("7");
         return m.SerializeAsString();
       },
       "0A 01 4B 12 01 37"},
      {"before-and-after query numbers stock code first",
       [] {
         TradeQueryBeforeAndAfterSupportRequest m;
         m.set_exchangetype("K");
         m.set_stockcode("7");
         return m.SerializeAsString();
       },
       "0A 01 37 12 01 4B"},
  };
  for (const WireCase& c : cases) {
    EXPECT_EQ(Hex(c.bytes()), c.expected) << c.what;
  }
}

// Values under numbers a schema leaves unassigned, or under an assigned
// number with the wrong wire type, are kept aside and written back.
TEST(TradeSchemas, ValuesOutsideTheSchemaSurviveAReserialisation) {
  // message points at one of the locals below, which outlive the loop, so each can be inspected
  // after parsing; each case parses into a different instance.
  struct Case {
    const char* what;
    google::protobuf::Message* message;
    std::string body;
  };
  FuturesOrderVo futures;
  TradeQueryMarginFundInfoResponse marginFund;
  TradeQueryMarginFundInfoResponse marginFund2;
  const std::vector<Case> cases = {
      // stockCode "A", then field 6 "x", 16 "y", 19 varint 5
      {"futures record, numbers 6, 16 and 19", &futures,
       std::string("\x0A\x01" "A" "\x32\x01" "x" "\x82\x01\x01" "y" "\x98\x01\x05")},
      // holdsBalance "h", then field 12 "a" and 39 "b"
      {"margin fund figures, numbers 12 and 39", &marginFund,
       std::string("\x0A\x01" "h" "\x62\x01" "a" "\xBA\x02\x01" "b")},
      // field 1 as the varint 7: holdsBalance is text, so this is not its value
      {"margin fund figures, varint under a text field", &marginFund2, std::string("\x08\x07")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.message->ParseFromString(c.body)) << c.what;
    // Unknown fields are written after the known ones and in the order they were read, so these
    // bodies, with their known field first, come back byte for byte.
    EXPECT_EQ(Hex(c.message->SerializeAsString()), Hex(c.body)) << c.what;
  }
  EXPECT_EQ(futures.stockcode(), "A");
  // Fields 6, 16 and 19 make three unknown entries; stockCode was parsed as a real field.
  EXPECT_EQ(futures.GetReflection()->GetUnknownFields(futures).field_count(), 3);
  EXPECT_EQ(marginFund.holdsbalance(), "h");
  // The varint under field 1 went to the unknown set because its wire type is not the string one,
  // so the typed field stays at its default.
  EXPECT_EQ(marginFund2.holdsbalance(), "");
}

}  // namespace

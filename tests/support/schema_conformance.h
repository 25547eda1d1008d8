#pragma once

// Checks registered schema files against a table kept as data, so that a
// schema family is verified by one table instead of one test per file.
//
// Table format: one statement per line, tokens separated by blanks; blank
// lines and lines whose first token starts with '#' are ignored.
//
//   file <registered file name>          starts a file ("common/msg/Request.proto")
//   syntax <proto3|proto2>
//   package <name>                       "-" for no package
//   option <FileOptions field> <value>   every option that is set; none other may be
//   import <file name>                   in declaration order
//   message <name>                       top-level message, in declaration order
//   field <name> <number> [repeated] <type> [<type full name>]
//                                        in declaration order; <type> is a protobuf
//                                        type name ("int32", "string", "message",
//                                        "enum", ...); message and enum fields name
//                                        their type in full ("google.protobuf.Any",
//                                        "qv.dq.RequestMsgType", "Security")
//   enum <name>                          top-level enum, in declaration order
//   value <name> <number>                in declaration order
//
// For every listed file the check demands exactly what the table lists: the
// syntax, the package, the set of file options and their values, the imports
// in order, the top-level messages and enums in order, each message's fields
// (name, number, label, type, type name, declaration position) and each
// enum's values (name, number, position). It also rejects what the schemas
// of this gateway never use: nested types, oneofs (also the hidden ones of
// proto3 optional), extensions, services, reserved ranges or names, public or
// weak imports, message, field, enum and value options, explicit json_name
// and default values.
//
// Thread contract: plain functions over caller-owned data; the descriptor
// pool is only read. Safe to call from any thread.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace schema_conformance {

struct FieldSpec {
  std::string name;
  int number = 0;
  bool repeated = false;
  std::string type;      // protobuf type name, as FieldDescriptor::TypeName gives it
  std::string typeName;  // full name of the message or enum type; empty for scalars
  int line = 0;          // line in the table, for messages
};

struct MessageSpec {
  std::string name;
  std::vector<FieldSpec> fields;
  int line = 0;
};

struct EnumValueSpec {
  std::string name;
  int number = 0;
  int line = 0;
};

struct EnumSpec {
  std::string name;
  std::vector<EnumValueSpec> values;
  int line = 0;
};

struct FileSpec {
  std::string name;
  std::string syntax;
  bool hasSyntax = false;
  std::string package;  // empty for none
  bool hasPackage = false;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> imports;
  std::vector<MessageSpec> messages;
  std::vector<EnumSpec> enums;
  int line = 0;
};

struct Table {
  std::vector<FileSpec> files;
};

namespace detail {

inline bool IsKnownType(const std::string& type) {
  for (int t = 1; t <= google::protobuf::FieldDescriptor::MAX_TYPE; ++t) {
    if (type == google::protobuf::FieldDescriptor::TypeName(
                    static_cast<google::protobuf::FieldDescriptor::Type>(t))) {
      return true;
    }
  }
  return false;
}

inline bool ParseInt(const std::string& text, int* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

inline std::string Where(const std::string& file, const std::string& what) {
  return file + ": " + what;
}

// Text of one set file option, in the form the table writes it.
inline std::string OptionText(const google::protobuf::Message& options,
                              const google::protobuf::FieldDescriptor* f) {
  const google::protobuf::Reflection* r = options.GetReflection();
  using FD = google::protobuf::FieldDescriptor;
  if (f->is_repeated()) return "<repeated option>";
  switch (f->cpp_type()) {
    case FD::CPPTYPE_STRING: return r->GetString(options, f);
    case FD::CPPTYPE_BOOL: return r->GetBool(options, f) ? "true" : "false";
    case FD::CPPTYPE_ENUM: return r->GetEnum(options, f)->name();
    case FD::CPPTYPE_INT32: return std::to_string(r->GetInt32(options, f));
    case FD::CPPTYPE_INT64: return std::to_string(r->GetInt64(options, f));
    case FD::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(options, f));
    case FD::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(options, f));
    default: return "<option of kind " + std::string(f->cpp_type_name()) + ">";
  }
}

inline bool HasNoOptions(const google::protobuf::Message& options) {
  return options.ByteSizeLong() == 0;
}

inline void CheckField(const std::string& where, const FieldSpec& want,
                       const google::protobuf::FieldDescriptor* got, int index,
                       std::vector<std::string>* out) {
  using FD = google::protobuf::FieldDescriptor;
  const std::string at = where + " field " + std::to_string(index) + " (" + want.name + ")";
  if (got->name() != want.name) {
    out->push_back(at + ": name is " + got->name());
    return;  // the rest would only repeat the same misplacement
  }
  if (got->number() != want.number) {
    out->push_back(at + ": number " + std::to_string(got->number()) + ", want " +
                   std::to_string(want.number));
  }
  const bool repeated = got->label() == FD::LABEL_REPEATED;
  if (repeated != want.repeated) {
    out->push_back(at + ": label " + std::string(repeated ? "repeated" : "singular") +
                   ", want " + (want.repeated ? "repeated" : "singular"));
  }
  if (got->label() == FD::LABEL_REQUIRED) out->push_back(at + ": label required");
  if (want.type != FD::TypeName(got->type())) {
    out->push_back(at + ": type " + std::string(FD::TypeName(got->type())) + ", want " +
                   want.type);
  } else {
    std::string typeName;
    if (got->type() == FD::TYPE_MESSAGE || got->type() == FD::TYPE_GROUP) {
      typeName = got->message_type()->full_name();
    } else if (got->type() == FD::TYPE_ENUM) {
      typeName = got->enum_type()->full_name();
    }
    if (typeName != want.typeName) {
      out->push_back(at + ": type name " + typeName + ", want " + want.typeName);
    }
  }
  if (got->has_optional_keyword()) out->push_back(at + ": declared with optional");
  if (got->has_json_name()) out->push_back(at + ": has json_name " + got->json_name());
  if (got->has_default_value()) out->push_back(at + ": has a default value");
  if (!HasNoOptions(got->options())) out->push_back(at + ": has field options");
}

inline void CheckMessage(const std::string& file, const std::string& package,
                         const MessageSpec& want, const google::protobuf::Descriptor* got,
                         std::vector<std::string>* out) {
  const std::string fullName = package.empty() ? want.name : package + "." + want.name;
  const std::string where = Where(file, "message " + want.name);
  if (got->full_name() != fullName) {
    out->push_back(where + ": full name " + got->full_name() + ", want " + fullName);
    return;
  }
  if (got->field_count() != static_cast<int>(want.fields.size())) {
    out->push_back(where + ": " + std::to_string(got->field_count()) + " fields, want " +
                   std::to_string(want.fields.size()));
  }
  // Names the table lists that the schema lacks, and the other way round, so a
  // missing or extra field is reported by name and not only as a count.
  std::map<std::string, int> wanted;
  for (const FieldSpec& f : want.fields) wanted[f.name]++;
  for (const auto& w : wanted) {
    if (w.second > 1) out->push_back(where + ": table lists field " + w.first + " twice");
    if (got->FindFieldByName(w.first) == nullptr) {
      out->push_back(where + ": missing field " + w.first);
    }
  }
  for (int i = 0; i < got->field_count(); ++i) {
    if (wanted.count(got->field(i)->name()) == 0) {
      out->push_back(where + ": field " + got->field(i)->name() + " is not in the table");
    }
  }
  const int n = std::min<int>(got->field_count(), static_cast<int>(want.fields.size()));
  for (int i = 0; i < n; ++i) CheckField(where, want.fields[i], got->field(i), i, out);

  if (got->nested_type_count() != 0) out->push_back(where + ": has nested messages");
  if (got->enum_type_count() != 0) out->push_back(where + ": has nested enums");
  if (got->oneof_decl_count() != 0) out->push_back(where + ": has oneofs");
  if (got->extension_count() != 0) out->push_back(where + ": declares extensions");
  if (got->extension_range_count() != 0) out->push_back(where + ": has extension ranges");
  if (got->reserved_range_count() != 0 || got->reserved_name_count() != 0) {
    out->push_back(where + ": has reserved numbers or names");
  }
  if (!HasNoOptions(got->options())) out->push_back(where + ": has message options");
}

inline void CheckEnum(const std::string& file, const std::string& package,
                      const EnumSpec& want, const google::protobuf::EnumDescriptor* got,
                      std::vector<std::string>* out) {
  const std::string fullName = package.empty() ? want.name : package + "." + want.name;
  const std::string where = Where(file, "enum " + want.name);
  if (got->full_name() != fullName) {
    out->push_back(where + ": full name " + got->full_name() + ", want " + fullName);
    return;
  }
  if (got->value_count() != static_cast<int>(want.values.size())) {
    out->push_back(where + ": " + std::to_string(got->value_count()) + " values, want " +
                   std::to_string(want.values.size()));
  }
  std::map<std::string, int> wanted;
  for (const EnumValueSpec& v : want.values) wanted[v.name]++;
  for (const auto& w : wanted) {
    if (w.second > 1) out->push_back(where + ": table lists value " + w.first + " twice");
    if (got->FindValueByName(w.first) == nullptr) {
      out->push_back(where + ": missing value " + w.first);
    }
  }
  for (int i = 0; i < got->value_count(); ++i) {
    if (wanted.count(got->value(i)->name()) == 0) {
      out->push_back(where + ": value " + got->value(i)->name() + " is not in the table");
    }
  }
  const int n = std::min<int>(got->value_count(), static_cast<int>(want.values.size()));
  for (int i = 0; i < n; ++i) {
    const EnumValueSpec& w = want.values[i];
    const google::protobuf::EnumValueDescriptor* v = got->value(i);
    const std::string at = where + " value " + std::to_string(i) + " (" + w.name + ")";
    if (v->name() != w.name) {
      out->push_back(at + ": name is " + v->name());
      continue;
    }
    if (v->number() != w.number) {
      out->push_back(at + ": number " + std::to_string(v->number()) + ", want " +
                     std::to_string(w.number));
    }
    if (!HasNoOptions(v->options())) out->push_back(at + ": has value options");
  }
  if (got->reserved_range_count() != 0 || got->reserved_name_count() != 0) {
    out->push_back(where + ": has reserved numbers or names");
  }
  if (!HasNoOptions(got->options())) out->push_back(where + ": has enum options");
}

}  // namespace detail

// Parses `text` into `table`. On the first malformed statement returns false
// and sets `error` to "line N: ..." (lines counted from 1 in `text`).
inline bool ParseTable(const std::string& text, Table* table, std::string* error) {
  table->files.clear();
  std::istringstream in(text);
  std::string raw;
  int line = 0;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(line) + ": " + why + " [" + raw + "]";
    return false;
  };
  enum class Open { kNone, kMessage, kEnum } open = Open::kNone;
  while (std::getline(in, raw)) {
    ++line;
    std::istringstream words(raw);
    std::vector<std::string> tok;
    for (std::string w; words >> w;) tok.push_back(w);
    if (tok.empty() || tok[0][0] == '#') continue;
    const std::string& kw = tok[0];
    if (kw == "file") {
      if (tok.size() != 2) return fail("file takes one name");
      FileSpec f;
      f.name = tok[1];
      f.line = line;
      table->files.push_back(std::move(f));
      open = Open::kNone;
      continue;
    }
    if (table->files.empty()) return fail("statement before the first file");
    FileSpec& file = table->files.back();
    if (kw == "syntax") {
      if (tok.size() != 2 || file.hasSyntax) return fail("one syntax per file");
      file.syntax = tok[1];
      file.hasSyntax = true;
    } else if (kw == "package") {
      if (tok.size() != 2 || file.hasPackage) return fail("one package per file");
      file.package = tok[1] == "-" ? "" : tok[1];
      file.hasPackage = true;
    } else if (kw == "option") {
      if (tok.size() != 3) return fail("option takes a name and a value");
      file.options.emplace_back(tok[1], tok[2]);
    } else if (kw == "import") {
      if (tok.size() != 2) return fail("import takes one file name");
      file.imports.push_back(tok[1]);
    } else if (kw == "message") {
      if (tok.size() != 2) return fail("message takes one name");
      MessageSpec m;
      m.name = tok[1];
      m.line = line;
      file.messages.push_back(std::move(m));
      open = Open::kMessage;
    } else if (kw == "enum") {
      if (tok.size() != 2) return fail("enum takes one name");
      EnumSpec e;
      e.name = tok[1];
      e.line = line;
      file.enums.push_back(std::move(e));
      open = Open::kEnum;
    } else if (kw == "field") {
      if (open != Open::kMessage) return fail("field outside a message");
      FieldSpec f;
      f.line = line;
      size_t i = 1;
      if (tok.size() < 4) return fail("field takes a name, a number and a type");
      f.name = tok[i++];
      if (!detail::ParseInt(tok[i++], &f.number) || f.number <= 0) {
        return fail("bad field number");
      }
      if (tok[i] == "repeated") {
        f.repeated = true;
        ++i;
      }
      if (i >= tok.size()) return fail("field without type");
      f.type = tok[i++];
      if (!detail::IsKnownType(f.type)) return fail("unknown type " + f.type);
      const bool named = f.type == "message" || f.type == "enum";
      if (named) {
        if (i >= tok.size()) return fail("message and enum fields name their type");
        f.typeName = tok[i++];
      }
      if (i != tok.size()) return fail("trailing words");
      file.messages.back().fields.push_back(std::move(f));
    } else if (kw == "value") {
      if (open != Open::kEnum) return fail("value outside an enum");
      if (tok.size() != 3) return fail("value takes a name and a number");
      EnumValueSpec v;
      v.name = tok[1];
      v.line = line;
      if (!detail::ParseInt(tok[2], &v.number)) return fail("bad value number");
      file.enums.back().values.push_back(std::move(v));
    } else {
      return fail("unknown statement " + kw);
    }
  }
  for (const FileSpec& f : table->files) {
    if (!f.hasSyntax || !f.hasPackage) {
      *error = "file " + f.name + " (line " + std::to_string(f.line) +
               ") needs a syntax and a package statement";
      return false;
    }
  }
  return true;
}

// Every difference between one listed file and its registration in `pool`,
// one text each, each naming the file; empty when the file conforms.
inline std::vector<std::string> CheckFile(
    const FileSpec& want,
    const google::protobuf::DescriptorPool& pool =
        *google::protobuf::DescriptorPool::generated_pool()) {
  std::vector<std::string> out;
  const google::protobuf::FileDescriptor* got = pool.FindFileByName(want.name);
  if (got == nullptr) {
    out.push_back(detail::Where(want.name, "not registered"));
    return out;
  }
  const std::string syntax = google::protobuf::FileDescriptor::SyntaxName(got->syntax());
  if (syntax != want.syntax) {
    out.push_back(detail::Where(want.name, "syntax " + syntax + ", want " + want.syntax));
  }
  if (got->package() != want.package) {
    out.push_back(detail::Where(want.name, "package \"" + got->package() + "\", want \"" +
                                               want.package + "\""));
  }

  // File options: exactly the listed ones, with the listed values.
  std::map<std::string, std::string> gotOptions;
  {
    const google::protobuf::Message& opts = got->options();
    std::vector<const google::protobuf::FieldDescriptor*> set;
    opts.GetReflection()->ListFields(opts, &set);
    for (const auto* f : set) gotOptions[f->name()] = detail::OptionText(opts, f);
    if (opts.GetReflection()->GetUnknownFields(opts).field_count() != 0) {
      out.push_back(detail::Where(want.name, "has unknown file options"));
    }
  }
  std::map<std::string, std::string> wantOptions;
  for (const auto& o : want.options) {
    if (!wantOptions.emplace(o.first, o.second).second) {
      out.push_back(detail::Where(want.name, "table lists option " + o.first + " twice"));
    }
  }
  for (const auto& o : wantOptions) {
    auto it = gotOptions.find(o.first);
    if (it == gotOptions.end()) {
      out.push_back(detail::Where(want.name, "option " + o.first + " not set"));
    } else if (it->second != o.second) {
      out.push_back(detail::Where(want.name, "option " + o.first + " is " + it->second +
                                                 ", want " + o.second));
    }
  }
  for (const auto& o : gotOptions) {
    if (wantOptions.count(o.first) == 0) {
      out.push_back(detail::Where(want.name, "option " + o.first + " = " + o.second +
                                                 " is not in the table"));
    }
  }

  // Imports, in order.
  std::vector<std::string> imports;
  for (int i = 0; i < got->dependency_count(); ++i) imports.push_back(got->dependency(i)->name());
  if (imports != want.imports) {
    std::string g, w;
    for (const auto& s : imports) g += " " + s;
    for (const auto& s : want.imports) w += " " + s;
    out.push_back(detail::Where(want.name, "imports [" + g + " ], want [" + w + " ]"));
  }
  if (got->public_dependency_count() != 0 || got->weak_dependency_count() != 0) {
    out.push_back(detail::Where(want.name, "has public or weak imports"));
  }
  if (got->service_count() != 0) out.push_back(detail::Where(want.name, "declares services"));
  if (got->extension_count() != 0) {
    out.push_back(detail::Where(want.name, "declares extensions"));
  }

  // Top-level messages and enums: exactly the listed ones, in order.
  if (got->message_type_count() != static_cast<int>(want.messages.size())) {
    std::string names;
    for (int i = 0; i < got->message_type_count(); ++i) names += " " + got->message_type(i)->name();
    out.push_back(detail::Where(want.name, std::to_string(got->message_type_count()) +
                                               " messages [" + names + " ], want " +
                                               std::to_string(want.messages.size())));
  }
  if (got->enum_type_count() != static_cast<int>(want.enums.size())) {
    std::string names;
    for (int i = 0; i < got->enum_type_count(); ++i) names += " " + got->enum_type(i)->name();
    out.push_back(detail::Where(want.name, std::to_string(got->enum_type_count()) +
                                               " enums [" + names + " ], want " +
                                               std::to_string(want.enums.size())));
  }
  const int messages =
      std::min<int>(got->message_type_count(), static_cast<int>(want.messages.size()));
  for (int i = 0; i < messages; ++i) {
    if (got->message_type(i)->name() != want.messages[i].name) {
      out.push_back(detail::Where(want.name, "message " + std::to_string(i) + " is " +
                                                 got->message_type(i)->name() + ", want " +
                                                 want.messages[i].name));
      continue;
    }
    detail::CheckMessage(want.name, want.package, want.messages[i], got->message_type(i), &out);
  }
  const int enums = std::min<int>(got->enum_type_count(), static_cast<int>(want.enums.size()));
  for (int i = 0; i < enums; ++i) {
    if (got->enum_type(i)->name() != want.enums[i].name) {
      out.push_back(detail::Where(want.name, "enum " + std::to_string(i) + " is " +
                                                 got->enum_type(i)->name() + ", want " +
                                                 want.enums[i].name));
      continue;
    }
    detail::CheckEnum(want.name, want.package, want.enums[i], got->enum_type(i), &out);
  }
  return out;
}

// CheckFile over every file of the table, plus a table that lists one file
// twice.
inline std::vector<std::string> CheckTable(
    const Table& table,
    const google::protobuf::DescriptorPool& pool =
        *google::protobuf::DescriptorPool::generated_pool()) {
  std::vector<std::string> out;
  std::map<std::string, int> seen;
  for (const FileSpec& f : table.files) {
    if (seen[f.name]++ == 1) out.push_back(detail::Where(f.name, "listed twice in the table"));
    std::vector<std::string> one = CheckFile(f, pool);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// All messages of a table (every file), by full name; handy for tests that
// walk every message of a family (round trips, JSON rendering).
inline std::vector<std::string> MessageFullNames(const Table& table) {
  std::vector<std::string> names;
  for (const FileSpec& f : table.files) {
    for (const MessageSpec& m : f.messages) {
      names.push_back(f.package.empty() ? m.name : f.package + "." + m.name);
    }
  }
  return names;
}

}  // namespace schema_conformance

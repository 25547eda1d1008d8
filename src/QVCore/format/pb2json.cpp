#include "format/pb2json.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace {

using Json = pb2json::Json;
using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Nested objects are read recursively, one stack frame per level. A schema
// that refers to itself would let a hostile body nest as deep as its size
// allows, so reading stops at the depth protobuf's own parser accepts.
constexpr int kMaxReadDepth = 100;

// The smallest magnitude that no longer rounds to FLT_MAX but to infinity:
// FLT_MAX plus half a unit in its last place.
constexpr double kFloatOverflow = 0x1.ffffffp127;

enum class Group {
  kDouble,
  kFloat,
  kSigned64,
  kUnsigned64,
  kSigned32,
  kUnsigned32,
  kBool,
  kText,
  kMessage,
  kEnum,
  kUnsupported,
};

Group GroupOf(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE: return Group::kDouble;
    case FieldDescriptor::TYPE_FLOAT: return Group::kFloat;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_SINT64: return Group::kSigned64;
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64: return Group::kUnsigned64;
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_SINT32: return Group::kSigned32;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32: return Group::kUnsigned32;
    case FieldDescriptor::TYPE_BOOL: return Group::kBool;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: return Group::kText;
    case FieldDescriptor::TYPE_MESSAGE: return Group::kMessage;
    case FieldDescriptor::TYPE_ENUM: return Group::kEnum;
    default: return Group::kUnsupported;  // groups
  }
}

// What reading one value gave.
enum class Read {
  kValue,   // a value to store
  kSkip,    // the JSON kind is not taken: leave the field (or skip the element)
  kRefuse,  // the value does not fit the field: the whole conversion fails
};

// A sign and a magnitude into T, refusing anything T cannot hold exactly.
// Wrapping 4294967297 to 1 or -1 to 4294967295 would silently put a different
// number (a different quantity, price or id) into a request.
template <typename T>
bool FitInteger(bool negative, uint64_t magnitude, T& out) {
  static_assert(std::is_integral_v<T>, "integer targets only");
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (!negative || magnitude == 0) {
    if (magnitude > kMax) return false;
    out = static_cast<T>(magnitude);
    return true;
  }
  if constexpr (std::is_unsigned_v<T>) {
    return false;
  } else {
    // |min| is max + 1 for two's complement types.
    if (magnitude > kMax + 1) return false;
    out = magnitude == kMax + 1 ? std::numeric_limits<T>::min()
                                : static_cast<T>(-static_cast<T>(magnitude));
    return true;
  }
}

// A JSON number into an integer field. Whole numbers in range only: a
// fraction, NaN, an infinity or anything beyond the type's range is refused.
template <typename T>
bool NumberToInteger(const Json& v, T& out) {
  if (v.is_number_unsigned()) return FitInteger(false, v.get<uint64_t>(), out);
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    const bool negative = i < 0;
    const uint64_t magnitude =
        negative ? uint64_t{0} - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    return FitInteger(negative, magnitude, out);
  }
  const double d = v.get<double>();
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  const double magnitude = std::fabs(d);
  if (magnitude >= 0x1p64) return false;
  return FitInteger(d < 0, static_cast<uint64_t>(magnitude), out);
}

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Base-10 text into an integer field, read the way the C library reads it:
// leading white space and a sign are accepted and whatever follows the digits
// is ignored; a text that holds no number gives 0. A number the field cannot
// hold (including a negative one for an unsigned field) is refused.
template <typename T>
Read TextToInteger(const std::string& s, T& out) {
  size_t i = 0;
  while (i < s.size() && IsCSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i >= s.size() || s[i] < '0' || s[i] > '9') {
    out = 0;
    return Read::kValue;
  }
  uint64_t magnitude = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return Read::kRefuse;
    magnitude = magnitude * 10 + digit;
  }
  return FitInteger(negative, magnitude, out) ? Read::kValue : Read::kRefuse;
}

// A singular integer field: a number, or numeric text.
template <typename T>
Read ReadInteger(const Json& v, T& out) {
  if (v.is_number()) return NumberToInteger(v, out) ? Read::kValue : Read::kRefuse;
  if (v.is_string()) return TextToInteger(v.get_ref<const std::string&>(), out);
  return Read::kSkip;
}

// A JSON number into a float field. Precision is lost as usual; a finite
// number that would turn into an infinity is refused.
bool NumberToFloat(const Json& v, float& out) {
  const double d = v.get<double>();
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    if (std::fabs(d) >= kFloatOverflow) return false;
    out = d > 0 ? FLT_MAX : -FLT_MAX;
    return true;
  }
  out = static_cast<float>(d);
  return true;
}

// A JSON integer as a bool: any value but zero is true.
bool IntegerToBool(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  return v.get<int64_t>() != 0;
}

std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Read ReadSingularBool(const Json& v, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return Read::kValue;
  }
  if (v.is_number_integer()) {  // also true for unsigned integers
    out = IntegerToBool(v);
    return Read::kValue;
  }
  if (v.is_string()) {
    const std::string text = AsciiLower(v.get<std::string>());
    if (text == "true" || text == "1") {
      out = true;
      return Read::kValue;
    }
    if (text == "false" || text == "0") {
      out = false;
      return Read::kValue;
    }
  }
  return Read::kSkip;
}

Read ReadRepeatedBool(const Json& v, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return Read::kValue;
  }
  if (v.is_number_integer()) {
    out = IntegerToBool(v);
    return Read::kValue;
  }
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    if (text == "true" || text == "false") {
      out = text == "true";
      return Read::kValue;
    }
  }
  return Read::kSkip;
}

[[noreturn]] void ThrowWrongKind(const Json& v, const char* expected) {
  throw Json::type_error::create(
      302, std::string("type must be ") + expected + ", but is " + v.type_name(), &v);
}

// An enum value by name (by_name) or by number. A name or number the enum
// does not declare is skipped; a value of the wrong JSON kind throws.
Read ReadEnum(const Json& v, const EnumDescriptor* type, bool by_name,
              const EnumValueDescriptor*& out) {
  if (by_name) {
    if (!v.is_string()) ThrowWrongKind(v, "string");
    out = type->FindValueByName(v.get_ref<const std::string&>());
    return out != nullptr ? Read::kValue : Read::kSkip;
  }
  int32_t number = 0;
  if (v.is_boolean()) {
    number = v.get<bool>() ? 1 : 0;
  } else if (v.is_number()) {
    if (!NumberToInteger(v, number)) return Read::kRefuse;
  } else {
    ThrowWrongKind(v, "number");
  }
  out = type->FindValueByNumber(number);
  return out != nullptr ? Read::kValue : Read::kSkip;
}

bool ReadMessage(const Json& json, Message& message, bool str2enum, int depth);

// Stores one singular value. False when the conversion has to stop.
bool ReadSingular(const Json& v, Message& message, const FieldDescriptor* field,
                  const Reflection* reflection, bool str2enum, int depth) {
  switch (GroupOf(field)) {
    case Group::kDouble:
      if (v.is_number()) reflection->SetDouble(&message, field, v.get<double>());
      return true;
    case Group::kFloat: {
      if (!v.is_number()) return true;
      float f = 0;
      if (!NumberToFloat(v, f)) return false;
      reflection->SetFloat(&message, field, f);
      return true;
    }
    case Group::kSigned64: {
      int64_t x = 0;
      const Read r = ReadInteger(v, x);
      if (r == Read::kValue) reflection->SetInt64(&message, field, x);
      return r != Read::kRefuse;
    }
    case Group::kUnsigned64: {
      uint64_t x = 0;
      const Read r = ReadInteger(v, x);
      if (r == Read::kValue) reflection->SetUInt64(&message, field, x);
      return r != Read::kRefuse;
    }
    case Group::kSigned32: {
      int32_t x = 0;
      const Read r = ReadInteger(v, x);
      if (r == Read::kValue) reflection->SetInt32(&message, field, x);
      return r != Read::kRefuse;
    }
    case Group::kUnsigned32: {
      uint32_t x = 0;
      const Read r = ReadInteger(v, x);
      if (r == Read::kValue) reflection->SetUInt32(&message, field, x);
      return r != Read::kRefuse;
    }
    case Group::kBool: {
      bool b = false;
      if (ReadSingularBool(v, b) == Read::kValue) reflection->SetBool(&message, field, b);
      return true;
    }
    case Group::kText:
      if (v.is_string()) {
        reflection->SetString(&message, field, v.get<std::string>());
      } else if (v.is_number()) {
        reflection->SetString(&message, field, v.dump());
      }
      return true;
    case Group::kMessage:
      if (!v.is_object()) return true;
      return ReadMessage(v, *reflection->MutableMessage(&message, field), false, depth + 1);
    case Group::kEnum: {
      const EnumValueDescriptor* value = nullptr;
      const Read r = ReadEnum(v, field->enum_type(), str2enum, value);
      if (r == Read::kValue) reflection->SetEnum(&message, field, value);
      return r != Read::kRefuse;
    }
    case Group::kUnsupported: break;
  }
  return false;
}

// Appends the elements of a JSON array. False when the conversion has to stop.
bool ReadRepeated(const Json& array, Message& message, const FieldDescriptor* field,
                  const Reflection* reflection, bool str2enum, int depth) {
  const Group group = GroupOf(field);
  if (group == Group::kUnsupported) return false;
  for (const Json& v : array) {
    switch (group) {
      case Group::kDouble:
        if (v.is_number()) reflection->AddDouble(&message, field, v.get<double>());
        break;
      case Group::kFloat: {
        if (!v.is_number()) break;
        float f = 0;
        if (!NumberToFloat(v, f)) return false;
        reflection->AddFloat(&message, field, f);
        break;
      }
      case Group::kSigned64: {
        if (!v.is_number()) break;
        int64_t x = 0;
        if (!NumberToInteger(v, x)) return false;
        reflection->AddInt64(&message, field, x);
        break;
      }
      case Group::kUnsigned64: {
        if (!v.is_number()) break;
        uint64_t x = 0;
        if (!NumberToInteger(v, x)) return false;
        reflection->AddUInt64(&message, field, x);
        break;
      }
      case Group::kSigned32: {
        if (!v.is_number()) break;
        int32_t x = 0;
        if (!NumberToInteger(v, x)) return false;
        reflection->AddInt32(&message, field, x);
        break;
      }
      case Group::kUnsigned32: {
        if (!v.is_number()) break;
        uint32_t x = 0;
        if (!NumberToInteger(v, x)) return false;
        reflection->AddUInt32(&message, field, x);
        break;
      }
      case Group::kBool: {
        bool b = false;
        if (ReadRepeatedBool(v, b) == Read::kValue) reflection->AddBool(&message, field, b);
        break;
      }
      case Group::kText:
        if (v.is_string()) reflection->AddString(&message, field, v.get<std::string>());
        break;
      case Group::kMessage:
        if (!v.is_object()) break;
        if (!ReadMessage(v, *reflection->AddMessage(&message, field), false, depth + 1)) {
          return false;
        }
        break;
      case Group::kEnum: {
        const EnumValueDescriptor* value = nullptr;
        const Read r = ReadEnum(v, field->enum_type(), str2enum, value);
        if (r == Read::kRefuse) return false;
        if (r == Read::kValue) reflection->AddEnum(&message, field, value);
        break;
      }
      case Group::kUnsupported: return false;
    }
  }
  return true;
}

bool ReadMessage(const Json& json, Message& message, bool str2enum, int depth) {
  if (depth > kMaxReadDepth) return false;
  if (!json.is_object()) return true;  // nothing to look up
  const Descriptor* descriptor = message.GetDescriptor();
  const Reflection* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    const auto it = json.find(field->name());
    if (it == json.end() || it->is_null()) continue;
    if (field->is_repeated()) {
      if (!it->is_array()) return false;
      if (!ReadRepeated(*it, message, field, reflection, str2enum, depth)) return false;
    } else if (!ReadSingular(*it, message, field, reflection, str2enum, depth)) {
      return false;
    }
  }
  return true;
}

Json EnumToJson(int number, const EnumDescriptor* type, bool enum2str) {
  if (enum2str) {
    if (const EnumValueDescriptor* value = type->FindValueByNumber(number)) {
      return Json(value->name());
    }
  }
  return Json(number);
}

// One singular scalar (any group but message and unsupported).
Json SingularScalar(const Message& message, const FieldDescriptor* field,
                    const Reflection* reflection, bool enum2str) {
  switch (GroupOf(field)) {
    case Group::kDouble: return Json(reflection->GetDouble(message, field));
    case Group::kFloat: return Json(static_cast<double>(reflection->GetFloat(message, field)));
    case Group::kSigned64: return Json(reflection->GetInt64(message, field));
    case Group::kUnsigned64: return Json(reflection->GetUInt64(message, field));
    case Group::kSigned32: return Json(reflection->GetInt32(message, field));
    case Group::kUnsigned32: return Json(reflection->GetUInt32(message, field));
    case Group::kBool: return Json(reflection->GetBool(message, field));
    case Group::kText: return Json(reflection->GetString(message, field));
    case Group::kEnum:
      return EnumToJson(reflection->GetEnumValue(message, field), field->enum_type(), enum2str);
    case Group::kMessage:
    case Group::kUnsupported: break;
  }
  return Json();
}

void WriteRepeated(const Message& message, const FieldDescriptor* field,
                   const Reflection* reflection, Json& json, bool enum2str) {
  const Group group = GroupOf(field);
  if (group == Group::kUnsupported) return;
  if (json.is_null()) json = Json::array();
  const int size = reflection->FieldSize(message, field);
  for (int i = 0; i < size; ++i) {
    switch (group) {
      case Group::kDouble:
        json.push_back(reflection->GetRepeatedDouble(message, field, i));
        break;
      case Group::kFloat:
        json.push_back(static_cast<double>(reflection->GetRepeatedFloat(message, field, i)));
        break;
      case Group::kSigned64:
        json.push_back(reflection->GetRepeatedInt64(message, field, i));
        break;
      case Group::kUnsigned64:
        json.push_back(reflection->GetRepeatedUInt64(message, field, i));
        break;
      case Group::kSigned32:
        json.push_back(reflection->GetRepeatedInt32(message, field, i));
        break;
      case Group::kUnsigned32:
        json.push_back(reflection->GetRepeatedUInt32(message, field, i));
        break;
      case Group::kBool:
        json.push_back(reflection->GetRepeatedBool(message, field, i));
        break;
      case Group::kText:
        json.push_back(reflection->GetRepeatedString(message, field, i));
        break;
      case Group::kMessage: {
        // An element that serialises to nothing stays in the list as null, so
        // that positions match between the message and its JSON form.
        const Message& element = reflection->GetRepeatedMessage(message, field, i);
        Json value;
        if (element.ByteSizeLong() != 0) pb2json::Message2Json(element, value, false);
        json.push_back(std::move(value));
        break;
      }
      case Group::kEnum:
        json.push_back(EnumToJson(reflection->GetRepeatedEnumValue(message, field, i),
                                  field->enum_type(), enum2str));
        break;
      case Group::kUnsupported: return;
    }
  }
}

bool IsRepeatedFieldOf(const Message& message, const FieldDescriptor* field) {
  return field != nullptr && field->is_repeated() &&
         field->containing_type() == message.GetDescriptor();
}

}  // namespace

bool pb2json::Json2Message(const Json& json, ProtobufMsg& message, bool str2enum) {
  return ReadMessage(json, message, str2enum, 0);
}

bool pb2json::Json2RepeatedMessage(const Json& json, ProtobufMsg& message,
                                   const ProtobufFieldDescriptor* field,
                                   const ProtobufReflection* reflection, bool str2enum) {
  if (!json.is_array() || !IsRepeatedFieldOf(message, field)) return false;
  if (reflection == nullptr) reflection = message.GetReflection();
  return ReadRepeated(json, message, field, reflection, str2enum, 0);
}

void pb2json::Message2Json(const ProtobufMsg& message, Json& json, bool enum2str) {
  if (json.is_null()) json = Json::object();
  const Descriptor* descriptor = message.GetDescriptor();
  const Reflection* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    const Group group = GroupOf(field);
    if (group == Group::kUnsupported) continue;
    if (field->is_repeated()) {
      if (reflection->FieldSize(message, field) == 0) continue;
      Json list = Json::array();
      WriteRepeated(message, field, reflection, list, enum2str);
      json[field->name()] = std::move(list);
    } else if (group == Group::kMessage) {
      // Unset and all-default sub-messages alike serialise to nothing and are
      // left out.
      const Message& sub = reflection->GetMessage(message, field);
      if (sub.ByteSizeLong() == 0) continue;
      Json object = Json::object();
      Message2Json(sub, object, false);
      json[field->name()] = std::move(object);
    } else {
      json[field->name()] = SingularScalar(message, field, reflection, enum2str);
    }
  }
}

void pb2json::RepeatedMessage2Json(const ProtobufMsg& message,
                                   const ProtobufFieldDescriptor* field,
                                   const ProtobufReflection* reflection, Json& json,
                                   bool enum2str) {
  if (!IsRepeatedFieldOf(message, field)) return;
  if (reflection == nullptr) reflection = message.GetReflection();
  WriteRepeated(message, field, reflection, json, enum2str);
}

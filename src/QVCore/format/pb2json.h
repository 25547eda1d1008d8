#pragma once

// Converts between any generated protobuf message and its JSON form, by
// reflection. The form is this gateway's own, not protobuf's canonical JSON
// mapping:
//   - keys are the proto field names as declared; a JSON text written from a
//     converted message lists them in byte order (the JSON objects keep their
//     keys sorted);
//   - 64-bit integers are JSON numbers, never strings;
//   - enums are numbers unless a flag asks for value names;
//   - every singular scalar is written, default values included; sub-messages
//     that serialise to nothing and empty repeated fields are left out; an
//     element of a repeated message field that serialises to nothing is
//     written as null so that the list keeps its length;
//   - bytes travel as the raw bytes of a JSON string (no Base64).
//
// Thread contract: the class holds no state. Any number of conversions may
// run at once on any threads, each on a message and a JSON value that its
// caller owns and nobody else touches during the call. Nothing blocks.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>

class pb2json {
 public:
  using Json = nlohmann::json;
  using ProtobufMsg = google::protobuf::Message;
  using ProtobufFieldDescriptor = google::protobuf::FieldDescriptor;
  using ProtobufReflection = google::protobuf::Reflection;

  // Fills `message` from the JSON object `json`, field by field in
  // declaration order. Keys that match no field are ignored; an absent key or
  // a JSON null leaves its field unchanged; a value of a kind the field does
  // not take is skipped. With `str2enum` the enum fields of `message` itself
  // are read by value name, otherwise by number; nested messages always read
  // enums by number.
  //
  // Returns false, at once, leaving the fields before the failing one filled
  // and the later ones unchanged, when:
  //   - a repeated field's value is not an array;
  //   - a number (or numeric text) does not fit the integer field it is meant
  //     for, or is not a whole number (never wrapped, cut or rounded);
  //   - a finite number lies beyond the range of a float field;
  //   - a field of an unsupported kind (groups) is met;
  //   - sub-messages nest deeper than the reader allows (a guard against
  //     hostile input for self-referencing schemas);
  //   - any of the above happens inside a nested message.
  // An enum value of the wrong JSON kind (a string when reading by number,
  // anything but a string when reading by name) throws the JSON library's
  // type_error out of the call; nothing is caught here.
  static bool Json2Message(const Json& json, ProtobufMsg& message, bool str2enum);

  // Appends the elements of the JSON array `json` to the repeated `field` of
  // `message` (not cleared first). Elements of a kind the field does not
  // take are skipped. Returns false at once, keeping what was appended so
  // far, on the failures listed above for Json2Message; true otherwise. A
  // `json` that is not an array, or a `field` that is not a repeated field of
  // `message`, appends nothing and gives false.
  static bool Json2RepeatedMessage(const Json& json, ProtobufMsg& message,
                                   const ProtobufFieldDescriptor* field,
                                   const ProtobufReflection* reflection, bool str2enum);

  // Writes `message` into `json`, which becomes an object if it is null (any
  // other kind but an object makes the JSON library throw). Keys already in
  // `json` that the message does not write stay; a key it writes is
  // replaced. With `enum2str` the enum fields of `message` itself are written
  // as value names (a number the enum does not declare stays a number);
  // nested messages always write numbers. Fields of an unsupported kind are
  // left out.
  //
  // Note: bytes fields (and string fields set by hand) may hold text that is
  // not UTF-8; dumping such a value needs an error handler other than the
  // JSON library's default, which throws.
  static void Message2Json(const ProtobufMsg& message, Json& json, bool enum2str);

  // Appends the elements of the repeated `field` of `message` to the JSON
  // array `json` (a null `json` becomes an array). A `field` that is not a
  // repeated field of `message` writes nothing.
  static void RepeatedMessage2Json(const ProtobufMsg& message,
                                   const ProtobufFieldDescriptor* field,
                                   const ProtobufReflection* reflection, Json& json,
                                   bool enum2str);
};

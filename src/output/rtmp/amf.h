// AMF0 encoding and decoding, and the AMF3 decoding that AMF0 embeds (type
// 0x11) and AMF3 command messages carry: the in-memory object model, the
// encoders and decoders with their bounds, property lookup and the debug
// dump. Numbers are big-endian IEEE 754 doubles on the wire.
//
// Decoded texts do not own their bytes: they point into the buffer they were
// decoded from, which must outlive them. Every decoder checks the size it is
// given and never reads past it; nesting is limited to kAmfMaxDepth levels so
// that hostile input cannot exhaust the stack.
#ifndef OUTPUT_RTMP_AMF_H_
#define OUTPUT_RTMP_AMF_H_

#include <stdint.h>
#include <string.h>

#include <vector>

namespace avcore {

enum AMFDataType : uint8_t {
  AMF_NUMBER = 0,
  AMF_BOOLEAN,
  AMF_STRING,
  AMF_OBJECT,
  AMF_MOVIECLIP,  // reserved
  AMF_NULL,
  AMF_UNDEFINED,
  AMF_REFERENCE,
  AMF_ECMA_ARRAY,
  AMF_OBJECT_END,
  AMF_STRICT_ARRAY,
  AMF_DATE,
  AMF_LONG_STRING,
  AMF_UNSUPPORTED,
  AMF_RECORDSET,  // reserved
  AMF_XML_DOC,
  AMF_TYPED_OBJECT,
  AMF_AVMPLUS,  // an AMF3 value follows
  AMF_INVALID = 0xff
};

enum AMF3DataType : uint8_t {
  AMF3_UNDEFINED = 0,
  AMF3_NULL,
  AMF3_FALSE,
  AMF3_TRUE,
  AMF3_INTEGER,
  AMF3_DOUBLE,
  AMF3_STRING,
  AMF3_XML_DOC,
  AMF3_DATE,
  AMF3_ARRAY,
  AMF3_OBJECT,
  AMF3_XML,
  AMF3_BYTE_ARRAY
};

// Deeper containers are refused by the decoders.
inline constexpr int kAmfMaxDepth = 64;

// A text as pointer and length; does not own its bytes.
struct AVal {
  const char* av_val = nullptr;
  int av_len = 0;
};

// An AVal for a string literal.
template <size_t N>
constexpr AVal AVC(const char (&text)[N]) {
  return AVal{text, static_cast<int>(N - 1)};
}

inline bool AVMATCH(const AVal& a, const AVal& b) {
  return a.av_len == b.av_len &&
         (a.av_len == 0 || memcmp(a.av_val, b.av_val, a.av_len) == 0);
}

struct AMFObjectProperty;

// An ordered list of properties; owns them and, recursively, their objects.
struct AMFObject {
  int o_num() const;
  std::vector<AMFObjectProperty> o_props;
};

struct AMFObjectProperty {
  AVal p_name;  // empty for array elements and unnamed values
  AMFDataType p_type = AMF_INVALID;
  double p_number = 0;  // numbers, booleans (0/1) and dates
  AVal p_aval;          // strings
  AMFObject p_object;   // objects, ECMA and strict arrays
  int16_t p_UTCoffset = 0;
};

inline int AMFObject::o_num() const {
  return static_cast<int>(o_props.size());
}

// The class definition of AMF3 traits.
struct AMF3ClassDef {
  AVal cd_name;
  bool cd_externalizable = false;
  bool cd_dynamic = false;
  int cd_num = 0;
  std::vector<AVal> cd_props;
};

// Encoders write between `output` and `outend` and return the position after
// what they wrote, or null when the item does not fit.
char* AMF_EncodeInt16(char* output, char* outend, uint16_t value);
char* AMF_EncodeInt24(char* output, char* outend, uint32_t value);
char* AMF_EncodeInt32(char* output, char* outend, uint32_t value);
char* AMF_EncodeString(char* output, char* outend, const AVal& text);
char* AMF_EncodeNumber(char* output, char* outend, double value);
char* AMF_EncodeBoolean(char* output, char* outend, bool value);
char* AMF_EncodeNamedString(char* output,
                            char* outend,
                            const AVal& name,
                            const AVal& value);
char* AMF_EncodeNamedNumber(char* output,
                            char* outend,
                            const AVal& name,
                            double value);
char* AMF_EncodeNamedBoolean(char* output,
                             char* outend,
                             const AVal& name,
                             bool value);
char* AMFProp_Encode(const AMFObjectProperty& prop, char* output, char* outend);
char* AMF_Encode(const AMFObject& obj, char* output, char* outend);
char* AMF_EncodeEcmaArray(const AMFObject& obj, char* output, char* outend);
char* AMF_EncodeStrictArray(const AMFObject& obj, char* output, char* outend);

// Fixed-size readers: the caller guarantees the bytes are there.
uint16_t AMF_DecodeInt16(const char* data);
uint32_t AMF_DecodeInt24(const char* data);
uint32_t AMF_DecodeInt32(const char* data);
double AMF_DecodeNumber(const char* data);
bool AMF_DecodeBoolean(const char* data);
// A 16-bit length and the text (no type byte). A length of 0 gives a null
// pointer; the caller guarantees 2 + length bytes.
void AMF_DecodeString(const char* data, AVal* text);
// A 32-bit length and the text.
void AMF_DecodeLongString(const char* data, AVal* text);

// Decoders return the bytes used, or -1 on malformed or short input. An
// object that failed may hold the properties decoded before the failure.
int AMFProp_Decode(AMFObjectProperty* prop,
                   const char* buffer,
                   int size,
                   bool decode_name);
int AMF_DecodeObject(AMFObject* obj,
                     const char* buffer,
                     int size,
                     bool decode_names);
int AMF_DecodeStrictArray(AMFObject* obj,
                          const char* buffer,
                          int size,
                          int count,
                          bool decode_names);

// The AMF3 29-bit integer: bytes used (1 to 4), or -1 when `size` is short.
int AMF3ReadInteger(const char* data, int size, int32_t* value);
// An inline AMF3 string or a reference (not supported: the text is left
// empty). Bytes used, or -1 when `size` is short.
int AMF3ReadString(const char* data, int size, AVal* text);
int AMF3Prop_Decode(AMFObjectProperty* prop,
                    const char* buffer,
                    int size,
                    bool decode_name);
// `amf3_marker`: the object is embedded in AMF0 and begins with 0x0A.
int AMF3_Decode(AMFObject* obj, const char* buffer, int size, bool amf3_marker);

// Copies `prop` in.
void AMF_AddProp(AMFObject* obj, const AMFObjectProperty& prop);
// With index >= 0 the property at that index, else the first property named
// `name`; the invalid property (type 0xFF) when there is none, never null.
const AMFObjectProperty* AMF_GetProp(const AMFObject& obj,
                                     const AVal* name,
                                     int index);
double AMFProp_GetNumber(const AMFObjectProperty& prop);
void AMFProp_GetString(const AMFObjectProperty& prop, AVal* text);
void AMFProp_GetObject(const AMFObjectProperty& prop, AMFObject* obj);
bool AMFProp_IsValid(const AMFObjectProperty& prop);
void AMFProp_SetName(AMFObjectProperty* prop, const AVal& name);
// Frees the object's properties; every remaining reference sees none.
void AMF_Reset(AMFObject* obj);
void AMFProp_Reset(AMFObjectProperty* prop);

// Debug output through RTMP_Log.
void AMF_Dump(const AMFObject& obj);
void AMFProp_Dump(const AMFObjectProperty& prop);

}  // namespace avcore

#endif  // OUTPUT_RTMP_AMF_H_

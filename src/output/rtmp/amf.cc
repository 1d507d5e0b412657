/*
 * Converts between AMF bytes and a tree of AMFObjectProperty values: it reads AMF0 and AMF3 and
 * writes AMF0. The public decoders are thin wrappers that start the nesting depth at 0; the
 * internal ones read a property, recurse into containers with depth + 1, and return the bytes used
 * so that the caller can advance. Encoders thread a write position through their calls, and the
 * basic ones accept a null position and return null, so a failure early in a chain reaches its
 * end. The only shared state is one constant invalid property that lookups return.
 */
#include "output/rtmp/amf.h"

#include <stdio.h>

#include "output/rtmp/rtmp_log.h"

namespace avcore {
namespace {

// Static lifetime matters here: AMF_GetProp hands out its address as the "not found" result. Its
// type is AMF_INVALID, its number 0 and its texts empty.
const AMFObjectProperty kInvalidProperty;

// Declared ahead because the decoders are mutually recursive: a property can hold a container, and
// a container holds properties. The depth travels along unchanged from container to property and
// grows by one from property to container.
int PropDecode(AMFObjectProperty* prop,
               const char* buffer,
               int size,
               bool decode_name,
               int depth);
int DecodeObject(AMFObject* obj,
                 const char* buffer,
                 int size,
                 bool decode_names,
                 int depth);
int DecodeStrictArray(AMFObject* obj,
                      const char* buffer,
                      int size,
                      int count,
                      bool decode_names,
                      int depth);
int Amf3PropDecode(AMFObjectProperty* prop,
                   const char* buffer,
                   int size,
                   bool decode_name,
                   int depth);
int Amf3Decode(AMFObject* obj,
               const char* buffer,
               int size,
               bool amf3_marker,
               int depth);

// Writes the properties in order without a count or end marker, which the calling container
// encoder adds. A property that fails stops the loop, and the position after the last one written
// is returned rather than null.
char* EncodeContainerProps(const AMFObject& obj, char* output, char* outend) {
  for (int i = 0; i < obj.o_num(); ++i) {
    char* res = AMFProp_Encode(obj.o_props[i], output, outend);
    if (!res) {
      RTMP_Log(RTMP_LOGERROR,
               "AMF_Encode - failed to encode property in index %d", i);
      break;
    }
    output = res;
  }
  return output;
}

char* EncodeObjectEnd(char* output, char* outend) {
  // Asks for one byte more than the three it writes, so the marker fits only when a byte is left
  // over behind it.
  if (output + 3 >= outend)
    return nullptr;
  return AMF_EncodeInt24(output, outend, AMF_OBJECT_END);
}

// Reads an optional name, one type byte and the value. `used` counts from the start of the name:
// the name "ab" with a number takes 2 + 2 + 1 + 8 = 13 bytes.
int PropDecode(AMFObjectProperty* prop,
               const char* buffer,
               int size,
               bool decode_name,
               int depth) {
  *prop = AMFObjectProperty();
  if (size <= 0 || !buffer) {
    RTMP_Log(RTMP_LOGDEBUG, "%s: Empty buffer/no buffer pointer!",
             "AMFProp_Decode");
    return -1;
  }
  if (depth > kAmfMaxDepth)
    return -1;
  int used = 0;
  if (decode_name) {
    if (size < 4) {
      RTMP_Log(RTMP_LOGDEBUG,
               "%s: Not enough data for decoding with name, less than 4 "
               "bytes!",
               "AMFProp_Decode");
      return -1;
    }
    int name_size = AMF_DecodeInt16(buffer);
    // The two length bytes are already part of `size`, hence the - 2. This must come before
    // AMF_DecodeString, which does not know the buffer's size.
    if (name_size > size - 2) {
      RTMP_Log(RTMP_LOGDEBUG,
               "%s: Name size out of range: namesize (%d) > len (%d) - 2",
               "AMFProp_Decode", name_size, size);
      return -1;
    }
    AMF_DecodeString(buffer, &prop->p_name);
    buffer += 2 + name_size;
    size -= 2 + name_size;
    used += 2 + name_size;
    // The name may fill the buffer exactly, which leaves no type byte to read below.
    if (size == 0)
      return -1;
  }

  const uint8_t type = static_cast<uint8_t>(*buffer);
  ++buffer;
  --size;
  ++used;
  switch (type) {
    case AMF_NUMBER:
      if (size < 8)
        return -1;
      prop->p_number = AMF_DecodeNumber(buffer);
      used += 8;
      break;
    case AMF_BOOLEAN:
      if (size < 1)
        return -1;
      prop->p_number = AMF_DecodeBoolean(buffer) ? 1.0 : 0.0;
      used += 1;
      break;
    case AMF_STRING: {
      if (size < 2)
        return -1;
      int len = AMF_DecodeInt16(buffer);
      if (size < 2 + len)
        return -1;
      AMF_DecodeString(buffer, &prop->p_aval);
      used += 2 + len;
      break;
    }
    case AMF_LONG_STRING:
    case AMF_XML_DOC: {
      if (size < 4)
        return -1;
      // Kept unsigned so that a length with the top bit set is not taken for a negative number.
      // The sum in the check is done in 64 bits because 4 + 0x7FFFFFFF would overflow an int.
      uint32_t len = AMF_DecodeInt32(buffer);
      // A length with the top bit set cannot be present in any buffer.
      if (len > 0x7FFFFFFFu || static_cast<int64_t>(size) < 4 + int64_t{len})
        return -1;
      AMF_DecodeLongString(buffer, &prop->p_aval);
      used += 4 + static_cast<int>(len);
      break;
    }
    case AMF_OBJECT: {
      // The type byte is already consumed, so the object starts directly with its first name or
      // with its end marker.
      int res = DecodeObject(&prop->p_object, buffer, size, true, depth + 1);
      if (res == -1)
        return -1;
      used += res;
      break;
    }
    case AMF_ECMA_ARRAY: {
      if (size < 4)
        return -1;
      // The four count bytes are stepped over unread; the end marker, not the count, decides where
      // the array ends.
      int res =
          DecodeObject(&prop->p_object, buffer + 4, size - 4, true, depth + 1);
      if (res == -1)
        return -1;
      used += 4 + res;
      break;
    }
    case AMF_STRICT_ARRAY: {
      if (size < 4)
        return -1;
      uint32_t count = AMF_DecodeInt32(buffer);
      // A larger count would turn negative in the cast to int, and the element loop would then not
      // run at all.
      if (count > 0x7FFFFFFFu)
        return -1;
      // Elements carry no names, so each starts at its type byte. An array of two booleans uses 1
      // type byte, 4 count bytes and 2 * 2 element bytes, 9 in all.
      int res = DecodeStrictArray(&prop->p_object, buffer + 4, size - 4,
                                  static_cast<int>(count), false, depth + 1);
      if (res == -1)
        return -1;
      used += 4 + res;
      break;
    }
    case AMF_DATE:
      RTMP_Log(RTMP_LOGDEBUG, "AMF_DATE");
      if (size < 10)
        return -1;
      prop->p_number = AMF_DecodeNumber(buffer);
      // The offset is signed on the wire: FF C4 reads as 65476 and becomes -60 through the cast.
      prop->p_UTCoffset = static_cast<int16_t>(AMF_DecodeInt16(buffer + 8));
      used += 10;
      break;
    case AMF_NULL:
    case AMF_UNDEFINED:
    case AMF_UNSUPPORTED:
      // All three are stored as AMF_NULL, and the early return keeps the assignment after the
      // switch from putting the wire type back.
      prop->p_type = AMF_NULL;
      return used;
    case AMF_AVMPLUS: {
      int res = Amf3Decode(&prop->p_object, buffer, size, true, depth + 1);
      if (res == -1)
        return -1;
      used += res;
      // Stored as a plain object, so lookup and dump need no AMF3 case, and encoding it again
      // writes AMF0.
      prop->p_type = AMF_OBJECT;
      return used;
    }
    case AMF_MOVIECLIP:
      RTMP_Log(RTMP_LOGERROR, "AMF_MOVIECLIP reserved!");
      return -1;
    case AMF_REFERENCE:
      RTMP_Log(RTMP_LOGERROR, "AMF_REFERENCE not supported!");
      return -1;
    case AMF_RECORDSET:
      RTMP_Log(RTMP_LOGERROR, "AMF_RECORDSET reserved!");
      return -1;
    case AMF_TYPED_OBJECT:
      RTMP_Log(RTMP_LOGERROR, "AMF_TYPED_OBJECT not supported!");
      return -1;
    // Inside an object the three-byte end marker is caught before a property is decoded, so this
    // type byte here is out of place.
    case AMF_OBJECT_END:
      return -1;
    default:
      RTMP_Log(RTMP_LOGDEBUG, "%s - unknown datatype 0x%02x, @%p",
               "AMFProp_Decode", type, static_cast<const void*>(buffer - 1));
      return -1;
  }
  // Both string forms become AMF_STRING; AMF_EncodeString picks the form again from the length. An
  // XML document keeps its own type, which AMFProp_Encode refuses.
  prop->p_type =
      type == AMF_LONG_STRING ? AMF_STRING : static_cast<AMFDataType>(type);
  return used;
}

// Decodes properties until the end marker or the end of the data. After a bad property it scans
// byte by byte for the next end marker; if one is found, the object counts as decoded with the
// properties read so far.
int DecodeObject(AMFObject* obj,
                 const char* buffer,
                 int size,
                 bool decode_names,
                 int depth) {
  AMF_Reset(obj);
  if (depth > kAmfMaxDepth)
    return -1;
  const int original_size = size;
  bool error = false;
  bool skipping = false;
  while (size > 0) {
    // Tested before the error state so that the same check ends both normal decoding and skipping.
    // The marker's three bytes, 00 00 09, count as used.
    if (size >= 3 && AMF_DecodeInt24(buffer) == AMF_OBJECT_END) {
      size -= 3;
      error = false;
      return original_size - size;
    }
    if (error) {
      // Once per run of skipped bytes: a line per byte would let a hostile
      // peer flood the log.
      if (!skipping) {
        RTMP_Log(RTMP_LOGERROR,
                 "DECODING ERROR, IGNORING BYTES UNTIL NEXT KNOWN PATTERN!");
        skipping = true;
      }
      --size;
      ++buffer;
      continue;
    }
    AMFObjectProperty prop;
    int res = PropDecode(&prop, buffer, size, decode_names, depth);
    if (res == -1) {
      // Neither `buffer` nor `size` has moved, so the scan for the marker starts at the first byte
      // of the property that failed.
      error = true;
      continue;
    }
    size -= res;
    buffer += res;
    obj->o_props.push_back(std::move(prop));
  }
  // Data that runs out right after a complete property is accepted without an end marker, and an
  // empty buffer gives 0. Only a scan that found no marker fails.
  return error ? -1 : original_size - size;
}

int DecodeStrictArray(AMFObject* obj,
                      const char* buffer,
                      int size,
                      int count,
                      bool decode_names,
                      int depth) {
  AMF_Reset(obj);
  const int original_size = size;
  // Every element takes at least one byte, so a failure ends the array
  // long before an absurd announced count could.
  for (int i = 0; i < count; ++i) {
    AMFObjectProperty prop;
    int res = PropDecode(&prop, buffer, size, decode_names, depth);
    // There is no end marker to search for in a strict array, so a bad element fails the whole
    // array instead of being skipped as in DecodeObject. Running out of data also ends here, since
    // PropDecode refuses an empty buffer.
    if (res == -1)
      return -1;
    size -= res;
    buffer += res;
    obj->o_props.push_back(std::move(prop));
  }
  return original_size - size;
}

// The AMF3 counterpart of PropDecode. It maps AMF3 types onto the AMF0 ones, so integers and
// doubles both become AMF_NUMBER and the two boolean markers, which have no value bytes, become 0
// or 1.
int Amf3PropDecode(AMFObjectProperty* prop,
                   const char* buffer,
                   int size,
                   bool decode_name,
                   int depth) {
  *prop = AMFObjectProperty();
  if (!buffer || size <= 0) {
    RTMP_Log(RTMP_LOGDEBUG, "empty buffer/no buffer pointer!");
    return -1;
  }
  if (depth > kAmfMaxDepth)
    return -1;
  int used = 0;
  if (decode_name) {
    // Read into a local so that `prop` stays at its defaults when the name is empty. Amf3Decode
    // recognizes the end of the list by that empty name.
    AVal name;
    int n = AMF3ReadString(buffer, size, &name);
    if (n < 0)
      return -1;
    if (name.av_len <= 0)
      return n;  // the end of a dynamic member list
    prop->p_name = name;
    buffer += n;
    size -= n;
    used += n;
  }
  if (size < 1)
    return -1;
  const uint8_t type = static_cast<uint8_t>(*buffer);
  ++buffer;
  --size;
  ++used;
  switch (type) {
    case AMF3_UNDEFINED:
    case AMF3_NULL:
      prop->p_type = AMF_NULL;
      break;
    case AMF3_FALSE:
      prop->p_type = AMF_BOOLEAN;
      prop->p_number = 0.0;
      break;
    case AMF3_TRUE:
      prop->p_type = AMF_BOOLEAN;
      prop->p_number = 1.0;
      break;
    case AMF3_INTEGER: {
      int32_t value;
      int n = AMF3ReadInteger(buffer, size, &value);
      if (n < 0)
        return -1;
      prop->p_type = AMF_NUMBER;
      // The value has at most 29 bits, so a double holds it exactly.
      prop->p_number = value;
      used += n;
      break;
    }
    case AMF3_DOUBLE:
      if (size < 8)
        return -1;
      prop->p_type = AMF_NUMBER;
      prop->p_number = AMF_DecodeNumber(buffer);
      used += 8;
      break;
    case AMF3_STRING:
    case AMF3_XML_DOC:
    case AMF3_XML: {
      // XML uses the same length-and-text layout as a string, so all three share one reader and
      // lose their distinction.
      int n = AMF3ReadString(buffer, size, &prop->p_aval);
      if (n < 0)
        return -1;
      prop->p_type = AMF_STRING;
      used += n;
      break;
    }
    case AMF3_DATE: {
      int32_t ref;
      int n = AMF3ReadInteger(buffer, size, &ref);
      if (n < 0)
        return -1;
      // Added before the reference test so that a reference still reports the bytes it took and
      // the next property starts at the right place.
      used += n;
      if ((ref & 0x1) == 0) {
        // A reference into a table this decoder does not keep: no value.
        RTMP_Log(RTMP_LOGDEBUG, "AMF3_DATE reference: %d, not supported!",
                 ref >> 1);
        prop->p_type = AMF_NULL;
        break;
      }
      // `size` and `buffer` have not been advanced past the integer yet, which is why n appears
      // both here and in the read below.
      if (size - n < 8)
        return -1;
      prop->p_type = AMF_NUMBER;
      prop->p_number = AMF_DecodeNumber(buffer + n);
      used += 8;
      break;
    }
    case AMF3_OBJECT: {
      // Passes false for the marker because the type byte was consumed above; decoding resumes at
      // the object's header integer.
      int n = Amf3Decode(&prop->p_object, buffer, size, false, depth + 1);
      if (n == -1)
        return -1;
      prop->p_type = AMF_OBJECT;
      used += n;
      break;
    }
    default:
      RTMP_Log(RTMP_LOGDEBUG,
               "%s - AMF3 unknown/unsupported datatype 0x%02x, @%p",
               "AMF3Prop_Decode", size > 0 ? static_cast<uint8_t>(*buffer) : 0,
               static_cast<const void*>(buffer));
      return -1;
  }
  return used;
}

// The header integer packs flags from the low bit up: inline object, inline class, externalizable,
// dynamic, then the member count. For 0x2B (43) the first shift gives 21, an inline class, and the
// second gives 10: not externalizable, dynamic, and 10 >> 2 = 2 members.
int Amf3Decode(AMFObject* obj,
               const char* buffer,
               int size,
               bool amf3_marker,
               int depth) {
  AMF_Reset(obj);
  if (depth > kAmfMaxDepth)
    return -1;
  const int original_size = size;
  if (amf3_marker) {
    if (size < 1)
      return -1;
    if (*buffer != AMF3_OBJECT) {
      RTMP_Log(RTMP_LOGERROR,
               "AMF3 Object encapsulated in AMF stream does not start with "
               "AMF3_OBJECT!");
    }
    ++buffer;
    --size;
  }

  int32_t ref;
  int n = AMF3ReadInteger(buffer, size, &ref);
  if (n < 0)
    return -1;
  buffer += n;
  size -= n;
  // A reference has no body of its own, so the call succeeds with an empty object and reports only
  // the header bytes.
  if ((ref & 1) == 0) {
    RTMP_Log(RTMP_LOGDEBUG, "Object reference, index: %d", ref >> 1);
    return original_size - size;
  }

  AMF3ClassDef cd;
  const int32_t class_ref = ref >> 1;
  if ((class_ref & 0x1) == 0) {
    RTMP_Log(RTMP_LOGDEBUG, "Class reference: %d", class_ref >> 1);
  } else {
    const int32_t ext = class_ref >> 1;
    cd.cd_externalizable = (ext & 0x1) == 1;
    cd.cd_dynamic = ((ext >> 1) & 0x1) == 1;
    const int members = ext >> 2;
    n = AMF3ReadString(buffer, size, &cd.cd_name);
    if (n < 0)
      return -1;
    buffer += n;
    size -= n;
    RTMP_Log(RTMP_LOGDEBUG,
             "Class name: %.*s, externalizable: %d, dynamic: %d, "
             "classMembers: %d",
             cd.cd_name.av_len, cd.cd_name.av_val ? cd.cd_name.av_val : "",
             cd.cd_externalizable, cd.cd_dynamic, members);
    // Each name takes at least one byte: a negative or absurd count fails
    // on the bytes long before it could loop for long.
    for (int i = 0; i < members; ++i) {
      AVal member;
      n = AMF3ReadString(buffer, size, &member);
      if (n < 0)
        return -1;
      RTMP_Log(RTMP_LOGDEBUG, "Member: %.*s", member.av_len,
               member.av_val ? member.av_val : "");
      // Names are collected first because the values follow only after the complete name list;
      // `cd_num` must stay equal to the size of `cd_props`, which is indexed by it below.
      cd.cd_props.push_back(member);
      ++cd.cd_num;
      buffer += n;
      size -= n;
    }
  }

  if (cd.cd_externalizable) {
    RTMP_Log(RTMP_LOGDEBUG, "Externalizable, TODO check");
    AMFObjectProperty prop;
    // The depth is passed on unchanged here and in the loops below; Amf3PropDecode adds one itself
    // when the value is an object.
    n = Amf3PropDecode(&prop, buffer, size, false, depth);
    if (n == -1) {
      RTMP_Log(RTMP_LOGDEBUG, "%s, failed to decode AMF3 property!",
               "AMF3_Decode");
      return -1;
    }
    buffer += n;
    size -= n;
    // The name points at a string literal, so unlike decoded names it does not depend on the input
    // buffer.
    prop.p_name = AVC("DEFAULT_ATTRIBUTE");
    obj->o_props.push_back(std::move(prop));
  } else {
    for (int i = 0; i < cd.cd_num; ++i) {
      AMFObjectProperty prop;
      // Values come without names, in the order of the class's member list, so index i pairs each
      // value with its name.
      n = Amf3PropDecode(&prop, buffer, size, false, depth);
      if (n == -1) {
        RTMP_Log(RTMP_LOGDEBUG, "%s, failed to decode AMF3 property!",
                 "AMF3_Decode");
        return -1;
      }
      prop.p_name = cd.cd_props[i];
      obj->o_props.push_back(std::move(prop));
      buffer += n;
      size -= n;
    }
    if (cd.cd_dynamic) {
      // Name and value pairs follow until an empty name. Each pass uses at least one byte or
      // fails, so the loop cannot run past the data.
      while (true) {
        AMFObjectProperty prop;
        n = Amf3PropDecode(&prop, buffer, size, true, depth);
        if (n == -1)
          return -1;
        buffer += n;
        size -= n;
        // Taken before the move so that nothing is read from the moved-from property. The
        // terminating entry is stored too, with an empty name and type AMF_INVALID.
        const bool last = prop.p_name.av_len <= 0;
        obj->o_props.push_back(std::move(prop));
        if (last)
          break;
      }
    }
  }
  RTMP_Log(RTMP_LOGDEBUG, "class object!");
  return original_size - size;
}

}  // namespace

// Big-endian, high byte first: 500 is written as 01 F4. An exact fit is accepted, here and in the
// two wider versions.
char* AMF_EncodeInt16(char* output, char* outend, uint16_t value) {
  if (!output || output + 2 > outend)
    return nullptr;
  output[0] = static_cast<char>(value >> 8);
  output[1] = static_cast<char>(value);
  return output + 2;
}

char* AMF_EncodeInt24(char* output, char* outend, uint32_t value) {
  if (!output || output + 3 > outend)
    return nullptr;
  output[0] = static_cast<char>(value >> 16);
  output[1] = static_cast<char>(value >> 8);
  output[2] = static_cast<char>(value);
  return output + 3;
}

char* AMF_EncodeInt32(char* output, char* outend, uint32_t value) {
  if (!output || output + 4 > outend)
    return nullptr;
  output[0] = static_cast<char>(value >> 24);
  output[1] = static_cast<char>(value >> 16);
  output[2] = static_cast<char>(value >> 8);
  output[3] = static_cast<char>(value);
  return output + 4;
}

char* AMF_EncodeString(char* output, char* outend, const AVal& text) {
  // The room check asks for the long form's header in either case.
  if (!output || text.av_len < 0 || output + 5 + text.av_len > outend)
    return nullptr;
  // 65535 is the largest length the 16-bit field can hold; from 65536 on the 32-bit form is
  // needed.
  if (text.av_len < 65536) {
    *output++ = AMF_STRING;
    output =
        AMF_EncodeInt16(output, outend, static_cast<uint16_t>(text.av_len));
  } else {
    *output++ = AMF_LONG_STRING;
    output =
        AMF_EncodeInt32(output, outend, static_cast<uint32_t>(text.av_len));
  }
  // An empty text may have a null pointer, which memcpy must not be given even for zero bytes.
  if (text.av_len > 0)
    memcpy(output, text.av_val, text.av_len);
  return output + text.av_len;
}

// Writes the type byte and the eight bytes of the double, most significant first, so 1.0 becomes
// 00 3F F0 and six zero bytes. The memcpy gets at the bits without breaking the aliasing rules.
char* AMF_EncodeNumber(char* output, char* outend, double value) {
  if (!output || output + 9 > outend)
    return nullptr;
  *output++ = AMF_NUMBER;
  uint64_t bits;
  memcpy(&bits, &value, sizeof(bits));
  for (int i = 7; i >= 0; --i)
    *output++ = static_cast<char>(bits >> (i * 8));
  return output;
}

char* AMF_EncodeBoolean(char* output, char* outend, bool value) {
  if (!output || output + 2 > outend)
    return nullptr;
  *output++ = AMF_BOOLEAN;
  *output++ = value ? 0x01 : 0x00;
  return output;
}

namespace {
// A property name has a 16-bit length and the text but no type byte, which is what sets it apart
// from AMF_EncodeString.
char* EncodeName(char* output, char* outend, const AVal& name) {
  if (!output || name.av_len < 0 || output + 2 + name.av_len > outend)
    return nullptr;
  output = AMF_EncodeInt16(output, outend, static_cast<uint16_t>(name.av_len));
  if (name.av_len > 0)
    memcpy(output, name.av_val, name.av_len);
  return output + name.av_len;
}
}  // namespace

char* AMF_EncodeNamedString(char* output,
                            char* outend,
                            const AVal& name,
                            const AVal& value) {
  // A name that does not fit gives null, which the value encoder checks first and returns. The
  // name may already be written when the value fails, so after null the output must be treated as
  // incomplete.
  return AMF_EncodeString(EncodeName(output, outend, name), outend, value);
}

char* AMF_EncodeNamedNumber(char* output,
                            char* outend,
                            const AVal& name,
                            double value) {
  return AMF_EncodeNumber(EncodeName(output, outend, name), outend, value);
}

char* AMF_EncodeNamedBoolean(char* output,
                             char* outend,
                             const AVal& name,
                             bool value) {
  return AMF_EncodeBoolean(EncodeName(output, outend, name), outend, value);
}

// Writes the name, if there is one, and then the value by type. Array elements have an empty name
// and so start directly with their type byte. Null means nothing usable was written for this
// property.
char* AMFProp_Encode(const AMFObjectProperty& prop,
                     char* output,
                     char* outend) {
  if (prop.p_type == AMF_INVALID || !output)
    return nullptr;
  if (prop.p_type != AMF_NULL) {
    // Room for the name, its two length bytes and a type byte, with one byte to spare; the value
    // encoders check their own needs again.
    if (output + prop.p_name.av_len + 2 + 1 >= outend)
      return nullptr;
    if (prop.p_name.av_len > 0) {
      output = EncodeName(output, outend, prop.p_name);
      if (!output)
        return nullptr;
    }
  }
  switch (prop.p_type) {
    case AMF_NUMBER:
      return AMF_EncodeNumber(output, outend, prop.p_number);
    case AMF_BOOLEAN:
      return AMF_EncodeBoolean(output, outend, prop.p_number != 0.0);
    case AMF_STRING:
      return AMF_EncodeString(output, outend, prop.p_aval);
    case AMF_NULL:
      if (output + 1 >= outend)
        return nullptr;
      *output++ = AMF_NULL;
      return output;
    case AMF_OBJECT:
      return AMF_Encode(prop.p_object, output, outend);
    case AMF_ECMA_ARRAY:
      return AMF_EncodeEcmaArray(prop.p_object, output, outend);
    case AMF_STRICT_ARRAY:
      return AMF_EncodeStrictArray(prop.p_object, output, outend);
    default:
      RTMP_Log(RTMP_LOGERROR, "%s, invalid type. %d", "AMFProp_Encode",
               prop.p_type);
      return nullptr;
  }
}

// An empty object is four bytes, 03 00 00 09, yet needs five bytes of room because both this check
// and the one for the end marker want a spare byte.
char* AMF_Encode(const AMFObject& obj, char* output, char* outend) {
  if (!output || output + 4 >= outend)
    return nullptr;
  *output++ = AMF_OBJECT;
  output = EncodeContainerProps(obj, output, outend);
  return EncodeObjectEnd(output, outend);
}

char* AMF_EncodeEcmaArray(const AMFObject& obj, char* output, char* outend) {
  if (!output || output + 4 >= outend)
    return nullptr;
  *output++ = AMF_ECMA_ARRAY;
  // The count is written ahead of the properties, from the object's size. The end marker still
  // follows, and it is what DecodeObject relies on.
  output = AMF_EncodeInt32(output, outend, static_cast<uint32_t>(obj.o_num()));
  if (!output)
    return nullptr;
  output = EncodeContainerProps(obj, output, outend);
  return EncodeObjectEnd(output, outend);
}

char* AMF_EncodeStrictArray(const AMFObject& obj, char* output, char* outend) {
  if (!output || output + 4 >= outend)
    return nullptr;
  *output++ = AMF_STRICT_ARRAY;
  output = AMF_EncodeInt32(output, outend, static_cast<uint32_t>(obj.o_num()));
  if (!output)
    return nullptr;
  // No end marker: the count is all that tells a reader where a strict array stops.
  return EncodeContainerProps(obj, output, outend);
}

uint16_t AMF_DecodeInt16(const char* data) {
  // Read as unsigned bytes, since a signed char of 0x80 or more would extend its sign over the
  // higher bits. The other readers do the same.
  const uint8_t* c = reinterpret_cast<const uint8_t*>(data);
  return static_cast<uint16_t>((c[0] << 8) | c[1]);
}

uint32_t AMF_DecodeInt24(const char* data) {
  const uint8_t* c = reinterpret_cast<const uint8_t*>(data);
  return (uint32_t{c[0]} << 16) | (uint32_t{c[1]} << 8) | c[2];
}

uint32_t AMF_DecodeInt32(const char* data) {
  const uint8_t* c = reinterpret_cast<const uint8_t*>(data);
  // Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more is not
  // shifted into the sign bit of an int.
  return (uint32_t{c[0]} << 24) | (uint32_t{c[1]} << 16) |
         (uint32_t{c[2]} << 8) | c[3];
}

double AMF_DecodeNumber(const char* data) {
  const uint8_t* c = reinterpret_cast<const uint8_t*>(data);
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i)
    bits = (bits << 8) | c[i];
  double value;
  memcpy(&value, &bits, sizeof(value));
  return value;
}

bool AMF_DecodeBoolean(const char* data) {
  return *data != 0;
}

void AMF_DecodeString(const char* data, AVal* text) {
  text->av_len = AMF_DecodeInt16(data);
  text->av_val = text->av_len > 0 ? data + 2 : nullptr;
}

void AMF_DecodeLongString(const char* data, AVal* text) {
  uint32_t len = AMF_DecodeInt32(data);
  // Such a length does not fit the signed `av_len`, so the text comes back empty. PropDecode has
  // refused it before getting here.
  if (len > 0x7FFFFFFFu) {
    *text = AVal();
    return;
  }
  text->av_len = static_cast<int>(len);
  text->av_val = len > 0 ? data + 4 : nullptr;
}

int AMFProp_Decode(AMFObjectProperty* prop,
                   const char* buffer,
                   int size,
                   bool decode_name) {
  return PropDecode(prop, buffer, size, decode_name, 0);
}

int AMF_DecodeObject(AMFObject* obj,
                     const char* buffer,
                     int size,
                     bool decode_names) {
  return DecodeObject(obj, buffer, size, decode_names, 0);
}

int AMF_DecodeStrictArray(AMFObject* obj,
                          const char* buffer,
                          int size,
                          int count,
                          bool decode_names) {
  return DecodeStrictArray(obj, buffer, size, count, decode_names, 0);
}

// Up to three bytes give 7 bits each, with the high bit meaning "more follows"; a fourth byte
// gives all its 8 bits. For 81 00 the first byte leaves v = 1, the second makes it 1 << 7 = 128,
// and 2 bytes are used.
int AMF3ReadInteger(const char* data, int size, int32_t* value) {
  const uint8_t* c = reinterpret_cast<const uint8_t*>(data);
  int i = 0;
  uint32_t v = 0;
  while (i <= 2) {
    if (i >= size)
      return -1;
    if ((c[i] & 0x80) == 0)
      break;
    v = (v << 7) | (c[i] & 0x7f);
    ++i;
  }
  if (i > 2) {
    if (size < 4)
      return -1;
    v = (v << 8) | c[3];
    int32_t result = static_cast<int32_t>(v);
    // Values above 0x0FFFFFFF have the 29th bit, the sign, set. FF FF FF FF gives v = 0x1FFFFFFF,
    // and subtracting 1 << 29 makes it -1.
    if (v > 0x0FFFFFFF)
      result = static_cast<int32_t>(v) - (1 << 29);
    *value = result;
    return 4;
  }
  v = (v << 7) | c[i];
  *value = static_cast<int32_t>(v);
  return i + 1;
}

int AMF3ReadString(const char* data, int size, AVal* text) {
  *text = AVal();
  int32_t ref = 0;
  int len = AMF3ReadInteger(data, size, &ref);
  if (len < 0)
    return -1;
  // The low bit tells inline text from a reference and the rest is the length or index. The byte
  // 07 means inline with 7 >> 1 = 3 bytes of text, so 4 bytes are used.
  if ((ref & 0x1) == 0) {
    RTMP_Log(RTMP_LOGDEBUG,
             "%s, string reference, index: %d, not supported, ignoring!",
             "AMF3ReadString", ref >> 1);
    return len;
  }
  const int32_t text_len = ref >> 1;
  // The integer can be negative, so both ends of the range are checked before the text is pointed
  // at.
  if (text_len < 0 || text_len > size - len)
    return -1;
  text->av_val = text_len > 0 ? data + len : nullptr;
  text->av_len = text_len;
  return len + text_len;
}

int AMF3Prop_Decode(AMFObjectProperty* prop,
                    const char* buffer,
                    int size,
                    bool decode_name) {
  return Amf3PropDecode(prop, buffer, size, decode_name, 0);
}

int AMF3_Decode(AMFObject* obj,
                const char* buffer,
                int size,
                bool amf3_marker) {
  return Amf3Decode(obj, buffer, size, amf3_marker, 0);
}

void AMF_AddProp(AMFObject* obj, const AMFObjectProperty& prop) {
  // Grow in steps of 16 entries.
  if (obj->o_props.size() == obj->o_props.capacity())
    obj->o_props.reserve(obj->o_props.size() + 16);
  // `prop` must not be an element of the same object, because the reserve above can move the
  // storage before the copy is made. Growth also invalidates pointers obtained from AMF_GetProp.
  obj->o_props.push_back(prop);
}

const AMFObjectProperty* AMF_GetProp(const AMFObject& obj,
                                     const AVal* name,
                                     int index) {
  // The index takes precedence, so a lookup by name has to pass a negative one. An index past the
  // end does not fall back to the name.
  if (index >= 0) {
    if (index < obj.o_num())
      return &obj.o_props[index];
    return &kInvalidProperty;
  }
  if (!name)
    return &kInvalidProperty;
  for (const AMFObjectProperty& prop : obj.o_props) {
    // An empty `name` matches the first unnamed property, as two texts of length 0 compare equal.
    if (AVMATCH(prop.p_name, *name))
      return &prop;
  }
  return &kInvalidProperty;
}

double AMFProp_GetNumber(const AMFObjectProperty& prop) {
  // The type is not checked: a property that never had a number, including the invalid one from a
  // failed lookup, gives 0.
  return prop.p_number;
}

void AMFProp_GetString(const AMFObjectProperty& prop, AVal* text) {
  *text = prop.p_aval;
}

void AMFProp_GetObject(const AMFObjectProperty& prop, AMFObject* obj) {
  *obj = prop.p_object;
}

bool AMFProp_IsValid(const AMFObjectProperty& prop) {
  return prop.p_type != AMF_INVALID;
}

void AMFProp_SetName(AMFObjectProperty* prop, const AVal& name) {
  prop->p_name = name;
}

// Recurses with AMFProp_Reset through the nested objects before dropping the list. The decoders
// call it first, so an object can be reused for another decode.
void AMF_Reset(AMFObject* obj) {
  for (AMFObjectProperty& prop : obj->o_props)
    AMFProp_Reset(&prop);
  obj->o_props.clear();
  obj->o_props.shrink_to_fit();
}

void AMFProp_Reset(AMFObjectProperty* prop) {
  // Name, number and UTC offset keep their values; the type AMF_INVALID is what marks the property
  // as empty.
  AMF_Reset(&prop->p_object);
  prop->p_type = AMF_INVALID;
  prop->p_aval = AVal();
}

void AMF_Dump(const AMFObject& obj) {
  RTMP_Log(RTMP_LOGDEBUG, "(object begin)");
  for (const AMFObjectProperty& prop : obj.o_props)
    AMFProp_Dump(prop);
  RTMP_Log(RTMP_LOGDEBUG, "(object end)");
}

void AMFProp_Dump(const AMFObjectProperty& prop) {
  if (prop.p_type == AMF_INVALID) {
    RTMP_Log(RTMP_LOGDEBUG, "Property: INVALID");
    return;
  }
  if (prop.p_type == AMF_NULL) {
    RTMP_Log(RTMP_LOGDEBUG, "Property: NULL");
    return;
  }
  // A copy, so shortening it to 18 characters for the log leaves the property's own name whole.
  AVal name = prop.p_name;
  if (name.av_len > 0) {
    if (name.av_len > 18)
      name.av_len = 18;
  } else {
    name = AVC("no-name.");
  }
  char name_part[256];
  // The precision is required because names have no terminating zero; the width pads short names
  // so that the values line up.
  snprintf(name_part, 255, "Name: %18.*s, ", name.av_len, name.av_val);

  if (prop.p_type == AMF_OBJECT || prop.p_type == AMF_ECMA_ARRAY ||
      prop.p_type == AMF_STRICT_ARRAY) {
    const char* kind = prop.p_type == AMF_OBJECT       ? "OBJECT"
                       : prop.p_type == AMF_ECMA_ARRAY ? "ECMA_ARRAY"
                                                       : "STRICT_ARRAY";
    RTMP_Log(RTMP_LOGDEBUG, "Property: <%s%s>", name_part, kind);
    // Nested properties are logged on lines of their own between the begin and end lines, so the
    // container's line carries only its kind.
    AMF_Dump(prop.p_object);
    return;
  }

  char value[256];
  switch (prop.p_type) {
    case AMF_NUMBER:
      snprintf(value, 255, "NUMBER:\t%.2f", prop.p_number);
      break;
    case AMF_BOOLEAN:
      snprintf(value, 255, "BOOLEAN:\t%s",
               prop.p_number != 0.0 ? "TRUE" : "FALSE");
      break;
    case AMF_STRING:
      // Long texts are cut to what the local buffer holds; the precision again bounds a text
      // without a terminating zero.
      snprintf(value, 255, "STRING:\t%.*s", prop.p_aval.av_len,
               prop.p_aval.av_val ? prop.p_aval.av_val : "");
      break;
    case AMF_DATE:
      snprintf(value, 255, "DATE:\ttimestamp: %.2f, UTC offset: %d",
               prop.p_number, prop.p_UTCoffset);
      break;
    default:
      snprintf(value, 255, "INVALID TYPE 0x%02x", prop.p_type);
  }
  RTMP_Log(RTMP_LOGDEBUG, "Property: <%s%s>", name_part, value);
}

}  // namespace avcore

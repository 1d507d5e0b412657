/*
 * Checks the AMF0 and AMF3 encoders and decoders, property lookup and the hex dump line against
 * byte sequences written out by hand. Bytes() builds the input or the expected output, and the
 * return values are checked as well: encoders give the position after the last byte written or
 * null, decoders the number of bytes used or -1. Tests that depend on a logged message hold a
 * ClientLog, which redirects the process-wide log callback while it is in scope.
 */
#include "output/rtmp/amf.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "output/rtmp/rtmp_log.h"

namespace avcore {
namespace {

// Goes through int so that values such as 0xF0 can be listed without narrowing errors. The result
// may hold zero bytes, so callers must pass its size along with data().
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes)
    s.push_back(static_cast<char>(b));
  return s;
}

// Collects the client's log lines for the lifetime of the object.
class ClientLog {
 public:
  // The callback is a plain function without a context argument, so it finds the current object
  // through the static lines_. Only one ClientLog may exist at a time, as a second one would take
  // over the pointer.
  ClientLog() {
    lines_ = &storage_;
    RTMP_SetLogCallback(&Collect);
  }
  ~ClientLog() {
    // The callback is removed before the pointer is cleared, and both happen before storage_ is
    // destroyed, so no later log line reaches a dead vector.
    RTMP_SetLogCallback(nullptr);
    lines_ = nullptr;
  }
  int Count(const std::string& text) const {
    int n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds one.
    for (const std::string& l : storage_)
      n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  static void Collect(int, const char* format, va_list args) {
    char buf[2048];
    vsnprintf(buf, sizeof(buf), format, args);
    if (lines_)
      lines_->push_back(buf);
  }
  static std::vector<std::string>* lines_;
  std::vector<std::string> storage_;
};
std::vector<std::string>* ClientLog::lines_ = nullptr;

TEST(AmfTest, StringEncodingSwitchesToLongAt65536AndNeedsFivePlusLength) {
  // 65535 is the largest length that fits the 16-bit field of the short form; 65536 needs the
  // 32-bit field.
  for (int len : {65535, 65536}) {
    SCOPED_TRACE(len);
    std::string text(len, 'x');
    AVal v{text.data(), len};
    // The long form takes exactly this much: one type byte, four length bytes and the text. The
    // short form uses two bytes less, yet the encoder asks for the same room, which the last check
    // of the loop relies on.
    std::vector<char> buf(len + 5);
    char* end = AMF_EncodeString(buf.data(), buf.data() + buf.size(), v);
    ASSERT_NE(nullptr, end);
    if (len < 65536) {
      EXPECT_EQ(AMF_STRING, buf[0]);
      EXPECT_EQ(65535, AMF_DecodeInt16(&buf[1]));
      EXPECT_EQ(buf.data() + 3 + len, end);
    } else {
      EXPECT_EQ(AMF_LONG_STRING, buf[0]);
      EXPECT_EQ(65536u, AMF_DecodeInt32(&buf[1]));
      EXPECT_EQ(buf.data() + 5 + len, end);
    }
    // One byte less room is refused, also for the short form.
    EXPECT_EQ(nullptr,
              AMF_EncodeString(buf.data(), buf.data() + buf.size() - 1, v));
  }
}

TEST(AmfTest, ObjectWithFailingPropertyIsStillClosed) {
  ClientLog log;
  AMFObject obj;
  AMFObjectProperty ok;
  ok.p_name = AVC("a");
  ok.p_type = AMF_NUMBER;
  ok.p_number = 1;
  AMFObjectProperty bad;
  bad.p_name = AVC("b");
  bad.p_type = AMF_DATE;  // dates are never encoded
  AMF_AddProp(&obj, ok);
  AMF_AddProp(&obj, bad);
  char buf[64];
  char* end = AMF_Encode(obj, buf, buf + sizeof(buf));
  ASSERT_NE(nullptr, end);
  EXPECT_EQ(1, log.Count("AMF_Encode - failed to encode property in index 1"));
  // 03, "a" number (2 + 1 + 9 bytes), then 00 00 09.
  ASSERT_EQ(1 + 12 + 3, end - buf);
  // The fifth byte is the number's type marker 00, which follows the name length 00 01 and the
  // name itself.
  EXPECT_EQ(Bytes({0x03, 0x00, 0x01, 'a', 0x00}), std::string(buf, 5));
  // The end marker is an empty name, 00 00, followed by type 09.
  EXPECT_EQ(Bytes({0, 0, 9}), std::string(end - 3, 3));

  // Without room for the end marker the object is refused.
  EXPECT_EQ(nullptr, AMF_Encode(obj, buf, buf + 1 + 12 + 2));
}

TEST(AmfTest, EncodedCommandDecodesBack) {
  AMFObject obj;
  AMFObjectProperty p;
  p.p_type = AMF_STRING;
  p.p_aval = AVC("connect");
  AMF_AddProp(&obj, p);
  AMFObjectProperty n;
  n.p_type = AMF_NULL;
  n.p_name = AVC("ignored");  // a null is written without its name
  AMF_AddProp(&obj, n);
  AMFObjectProperty b;
  b.p_type = AMF_BOOLEAN;
  // Any nonzero value would do: the boolean is written as 01 and comes back as 1.0, not as 5.
  b.p_number = 5;
  AMF_AddProp(&obj, b);
  char buf[64];
  char* end = buf;
  // Each call returns where the next property starts, while the limit stays at the end of the
  // buffer.
  for (const auto& prop : obj.o_props)
    end = AMFProp_Encode(prop, end, buf + sizeof(buf));
  ASSERT_NE(nullptr, end);
  EXPECT_EQ(
      Bytes({0x02, 0, 7, 'c', 'o', 'n', 'n', 'e', 'c', 't', 0x05, 0x01, 0x01}),
      std::string(buf, end));

  AMFObject back;
  // With names switched off, the properties simply run to the end of the data and no 00 00 09 is
  // needed. Named decoding does need it, as the bad property test shows.
  ASSERT_EQ(end - buf, AMF_DecodeObject(&back, buf, end - buf, false));
  ASSERT_EQ(3, back.o_num());
  EXPECT_EQ(std::string("connect"), std::string(back.o_props[0].p_aval.av_val,
                                                back.o_props[0].p_aval.av_len));
  EXPECT_EQ(AMF_NULL, back.o_props[1].p_type);
  EXPECT_EQ(1.0, back.o_props[2].p_number);
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  bool with_name;
  int expected;  // bytes used, or -1
};

TEST(AmfTest, PropertyDecodeBounds) {
  // The expected counts include the type marker. The good strict array uses 1 marker, 4 count
  // bytes, 1 for the null and 2 for the boolean, 8 in all. The ECMA array uses 1 + 4, then 3 for
  // the name, 1 for the null and 3 for the end marker, 12 in all.
  const DecodeCase kCases[] = {
      {"empty string", Bytes({0x02, 0, 0}), false, 3},
      {"boolean needs its byte", Bytes({0x01}), false, -1},
      {"boolean", Bytes({0x01, 0x01}), false, 2},
      {"short number", Bytes({0x00, 1, 2, 3, 4, 5, 6, 7}), false, -1},
      {"string longer than data", Bytes({0x02, 0, 5, 'a'}), false, -1},
      {"long string", Bytes({0x0C, 0, 0, 0, 1, 'z'}), false, 6},
      {"long string with top bit", Bytes({0x0C, 0x80, 0, 0, 1, 'z'}), false,
       -1},
      {"name longer than data", Bytes({0, 9, 'a', 0x05}), true, -1},
      {"name and nothing after", Bytes({0, 2, 'a', 'b'}), true, -1},
      {"named null", Bytes({0, 1, 'a', 0x05}), true, 4},
      {"undefined is null", Bytes({0x06}), false, 1},
      {"date", Bytes({0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false, 11},
      {"short date", Bytes({0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false, -1},
      {"reference", Bytes({0x07, 0, 1}), false, -1},
      {"object end alone", Bytes({0x09}), false, -1},
      {"unknown type", Bytes({0x42}), false, -1},
      {"strict array announcing 2^31 elements", Bytes({0x0A, 0x80, 0, 0, 0}),
       false, -1},
      {"strict array with one bad element",
       Bytes({0x0A, 0, 0, 0, 2, 0x05, 0x42, 0x05}), false, -1},
      {"strict array", Bytes({0x0A, 0, 0, 0, 2, 0x05, 0x01, 0x00}), false, 8},
      {"ECMA array", Bytes({0x08, 0, 0, 0, 1, 0, 1, 'k', 0x05, 0, 0, 9}), false,
       12},
      {"AMF3 integer in AVM+", Bytes({0x11, 0x0A, 0x01}), false, 3},
  };
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    AMFObjectProperty prop;
    EXPECT_EQ(c.expected,
              AMFProp_Decode(&prop, c.bytes.data(),
                             static_cast<int>(c.bytes.size()), c.with_name));
  }
  AMFObjectProperty empty;
  // The literal contains zero bytes, so its length is given explicitly. An empty string must give
  // a null pointer with length 0, and users of p_aval have to cope with that.
  ASSERT_EQ(3, AMFProp_Decode(&empty, "\x02\x00\x00", 3, false));
  EXPECT_EQ(AMF_STRING, empty.p_type);
  EXPECT_EQ(nullptr, empty.p_aval.av_val);
  EXPECT_EQ(0, empty.p_aval.av_len);
}

TEST(AmfTest, ObjectSkipsABadPropertyUntilTheEndMarker) {
  ClientLog log;
  // "a": 1.0, then a property of unknown type, junk, and the end marker.
  std::string body = Bytes({0, 1, 'a', 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
  // Type 42 is unknown, so the decoder cannot tell how long the value is and has to search for 00
  // 00 09. All 21 bytes count as used, but only "a" is kept.
  body += Bytes({0, 1, 'b', 0x42, 7, 7, 0, 0, 9});
  AMFObject obj;
  EXPECT_EQ(static_cast<int>(body.size()),
            AMF_DecodeObject(&obj, body.data(), body.size(), true));
  ASSERT_EQ(1, obj.o_num());
  EXPECT_EQ(1.0, obj.o_props[0].p_number);
  EXPECT_GT(
      log.Count("DECODING ERROR, IGNORING BYTES UNTIL NEXT KNOWN PATTERN!"), 0);

  // Without the end marker the object fails.
  body.resize(body.size() - 3);
  EXPECT_EQ(-1, AMF_DecodeObject(&obj, body.data(), body.size(), true));
}

TEST(AmfTest, DeepNestingIsRefused) {
  ClientLog log;
  // Objects nested far past the limit, as a hostile peer could send.
  std::string body;
  // Each round adds the name "o" and the object marker 03, so every object is the value of a
  // property in the one around it: 40,000 bytes for 10,000 levels.
  for (int i = 0; i < 10000; ++i)
    body += Bytes({0, 1, 'o', 0x03});
  AMFObject obj;
  EXPECT_EQ(-1, AMF_DecodeObject(&obj, body.data(), body.size(), true));
}

TEST(AmfTest, Amf3Integers) {
  // The first three bytes carry 7 bits each, with the top bit meaning that another byte follows; a
  // fourth byte carries all 8. So 81 00 is 1 * 128 + 0, and 80 80 80 80 is 128 from the last byte
  // alone. Bit 28 is the sign: four FF bytes give -1, while BF clears that bit and leaves the
  // largest positive value.
  const struct {
    std::string bytes;
    int used;
    int32_t value;
  } kCases[] = {
      {Bytes({0x7F}), 1, 127},
      {Bytes({0x81, 0x00}), 2, 128},
      {Bytes({0x80, 0x80, 0x80, 0x80}), 4, 128},
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 4, -1},
      {Bytes({0xBF, 0xFF, 0xFF, 0xFF}), 4, 0x0FFFFFFF},
      {Bytes({0x80, 0x80, 0x80}), -1, 0},  // the fourth byte is missing
      {Bytes({0x81}), -1, 0},
  };
  for (const auto& c : kCases) {
    int32_t value = 0;
    EXPECT_EQ(c.used,
              AMF3ReadInteger(c.bytes.data(), static_cast<int>(c.bytes.size()),
                              &value));
    if (c.used > 0) {
      EXPECT_EQ(c.value, value);
    }
  }
  // Starts with other content so that a decoder which leaves the output untouched is noticed.
  AVal text{"garbage", 7};
  // A string reference leaves the text empty rather than stale.
  EXPECT_EQ(1, AMF3ReadString("\x02", 1, &text));
  EXPECT_EQ(nullptr, text.av_val);
  // 0B is binary 1011: the low bit marks inline text and the rest is the length 5, but only one
  // byte follows.
  EXPECT_EQ(-1, AMF3ReadString("\x0B\x61", 2, &text));  // 5 bytes announced
}

TEST(AmfTest, Amf3SealedClassMembersAndDynamicValues) {
  // Object marker, traits 0x2B = inline, dynamic, 2 sealed members; class
  // name "C"; members "x", "y"; values 5 and "hi"; dynamic "z" = true; end.
  std::string body = Bytes({0x0A, 0x2B, 0x03, 'C', 0x03, 'x', 0x03, 'y', 0x04,
                            0x05, 0x06, 0x05, 'h', 'i', 0x03, 'z', 0x03, 0x01});
  AMFObject obj;
  ASSERT_EQ(static_cast<int>(body.size()),
            AMF3_Decode(&obj, body.data(), body.size(), true));
  // A lower bound is enough, because the values are then looked up by name; index -1 selects that
  // kind of lookup.
  ASSERT_GE(obj.o_num(), 3);
  const AVal x = AVC("x"), y = AVC("y"), z = AVC("z");
  EXPECT_EQ(5.0, AMF_GetProp(obj, &x, -1)->p_number);
  const AMFObjectProperty* py = AMF_GetProp(obj, &y, -1);
  ASSERT_EQ(AMF_STRING, py->p_type);
  EXPECT_EQ("hi", std::string(py->p_aval.av_val, py->p_aval.av_len));
  EXPECT_EQ(1.0, AMF_GetProp(obj, &z, -1)->p_number);

  // A sealed member whose value cannot be read fails the object.
  std::string truncated = body.substr(0, 10) + Bytes({0x05, 1, 2});
  EXPECT_EQ(-1, AMF3_Decode(&obj, truncated.data(), truncated.size(), true));
}

TEST(AmfTest, LookupOfUnknownNameOrIndexGivesTheInvalidProperty) {
  AMFObject obj;
  AMFObjectProperty p;
  p.p_name = AVC("code");
  p.p_type = AMF_STRING;
  AMF_AddProp(&obj, p);
  const AVal unknown = AVC("level");
  const AVal prefix = AVC("cod");
  // A failed lookup gives a property of type AMF_INVALID and never null, so callers can read the
  // result directly. "cod" must not match "code", and index 1 is just past the only property.
  for (const AMFObjectProperty* found :
       {AMF_GetProp(obj, &unknown, -1), AMF_GetProp(obj, &prefix, -1),
        AMF_GetProp(obj, nullptr, 1)}) {
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(AMF_INVALID, found->p_type);
  }
  const AVal code = AVC("code");
  EXPECT_EQ(AMF_STRING, AMF_GetProp(obj, &code, -1)->p_type);
}

TEST(AmfTest, HexDumpLineLayout) {
  // One byte more than a line shows, so the first call must stop after 16 of them.
  uint8_t data[17];
  for (int i = 0; i < 17; ++i)
    data[i] = static_cast<uint8_t>('A' + i);
  data[1] = 0x01;
  // 78 characters and the terminating zero.
  char line[79];
  RTMP_FormatHexLine(data, 17, 0, line);
  EXPECT_EQ(78u, strlen(line));
  EXPECT_EQ(
      " 0000:  41 01 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50   "
      "A.CDEFGHIJKLMNOP",
      std::string(line).substr(0, 75));
  // The offset is 0x10000, which the four-digit column shows as 0001. The byte is the 17th, 'Q' or
  // 51, which the first line left out.
  RTMP_FormatHexLine(data + 16, 1, 65536, line);
  EXPECT_EQ(" 0001:  51", std::string(line).substr(0, 10));
}

}  // namespace
}  // namespace avcore

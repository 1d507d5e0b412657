/*
 * Checks that audio and video frames survive being written and read back in both property-list
 * formats, and that the reader turns away damaged or misplaced input. Audio() and Video() supply
 * the good frames that the tests start from. One test sends them through real files, one alters a
 * single entry with libplist and parses the result, one cuts or replaces the bytes, and the last
 * puts unsuitable things at the path. Mutated() works on binary lists, so the mutation test
 * serializes its good frames in that format.
 */
#include "api/pusher/screenshare/zeph_frame_file.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace tavo::screenshare::test_frame_file {

// Two channels of 16-bit samples take 4 bytes per step in time, so these 8 bytes hold two whole
// steps and agree with size.
ZephAudioFrameFile Audio() {
  ZephAudioFrameFile f;
  f.channels = 2;
  f.sampleRate = 48000;
  f.data = {1, 2, 3, 4, 5, 6, 7, 8};
  f.size = 8;
  return f;
}

// The numeric fields all differ, so two swapped fields would show up in the comparison. The
// timestamps do not fit in 32 bits, so a narrowing on the way would show too.
ZephVideoFrameFile Video() {
  ZephVideoFrameFile f;
  f.data = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  f.length = 7;
  f.width = 592;
  f.height = 1280;
  f.pts = 1234567890123;
  f.dts = 1234567890100;
  f.frameType = 1;
  f.screenWidth = 1170;
  f.screenHeght = 2532;
  return f;
}

const ZephPlistFormat kFormats[] = {ZephPlistFormat::kBinary,
                                    ZephPlistFormat::kXml};

TEST(ZephFrameFileTest, BothFormatsCarryEveryField) {
  test::ScopedTempDir dir;
  // The second pass writes over the files of the first at the same paths, so four writes must end
  // in just two files.
  for (ZephPlistFormat format : kFormats) {
    SCOPED_TRACE(format == ZephPlistFormat::kXml ? "xml" : "binary");
    const std::string audio_path = dir.path() + "/" + kZephAudioFrameFileName;
    const std::string video_path = dir.path() + "/" + kZephVideoFrameFileName;
    ASSERT_TRUE(ZephWriteAudioFrameFile(audio_path, Audio(), format));
    ASSERT_TRUE(ZephWriteVideoFrameFile(video_path, Video(), format));
    auto a = ZephReadAudioFrameFile(audio_path);
    ASSERT_TRUE(a);
    EXPECT_EQ(2, a->channels);
    EXPECT_EQ(48000, a->sampleRate);
    EXPECT_EQ(8, a->size);
    EXPECT_EQ(Audio().data, a->data);
    auto v = ZephReadVideoFrameFile(video_path);
    ASSERT_TRUE(v);
    const ZephVideoFrameFile w = Video();
    EXPECT_EQ(w.data, v->data);
    EXPECT_EQ(w.length, v->length);
    EXPECT_EQ(w.width, v->width);
    EXPECT_EQ(w.height, v->height);
    EXPECT_EQ(w.pts, v->pts);
    EXPECT_EQ(w.dts, v->dts);
    EXPECT_EQ(w.frameType, v->frameType);
    EXPECT_EQ(w.screenWidth, v->screenWidth);
    EXPECT_EQ(w.screenHeght, v->screenHeght);
  }
  // Each write replaced the file through a rename: no temporary is left.
  EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator(dir.path()),
                             std::filesystem::directory_iterator()));
}

// A well-formed property list whose one entry lies: the reader refuses it
// instead of trusting the declared length over the bytes there.
struct Mutation {
  const char* name;
  const char* key;
  // The dictionary takes ownership in Mutated() and frees the node with itself, so each Mutation
  // can be applied only once.
  plist_t value;  // nullptr removes the key
};

// Parses a good binary list into a tree, sets or removes one entry and serializes it again. The
// result is still a valid property list, so a refusal comes from the rules for frames and not from
// broken syntax.
std::vector<uint8_t> Mutated(const std::vector<uint8_t>& good,
                             const Mutation& m) {
  plist_t dict = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(good.data()),
                 static_cast<uint32_t>(good.size()), &dict);
  if (m.value)
    plist_dict_set_item(dict, m.key, m.value);
  else
    plist_dict_remove_item(dict, m.key);
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &out, &length);
  // Copied before the release below, because libplist owns the buffer behind out.
  std::vector<uint8_t> bytes(out, out + length);
  plist_to_bin_free(out);
  plist_free(dict);
  return bytes;
}

TEST(ZephFrameFileTest, RefusesEntriesThatDisagreeOrOverflow) {
  const std::vector<uint8_t> audio =
      ZephSerializeAudioFrame(Audio(), ZephPlistFormat::kBinary);
  const std::vector<uint8_t> video =
      ZephSerializeVideoFrame(Video(), ZephPlistFormat::kBinary);
  // The unchanged frames must parse first; otherwise the refusals below would prove nothing about
  // the mutations.
  ASSERT_TRUE(ZephParseAudioFrame(audio.data(), audio.size()));
  ASSERT_TRUE(ZephParseVideoFrame(video.data(), video.size()));
  // The good frame has 8 bytes, so a size of 9 claims too much and 4 too little: the reader has to
  // insist on equality, not just on an upper bound. ~0ull has every bit set and reads as -1 in an
  // int64_t.
  const Mutation kAudio[] = {
      {"size past data", "size", plist_new_uint(9)},
      {"size short of data", "size", plist_new_uint(4)},
      {"size negative", "size", plist_new_uint(~0ull)},
      {"half a sample", "data", plist_new_data("\1\2\3\4\5\6", 6)},
      {"no channels", "channels", plist_new_uint(0)},
      {"no rate", "sampleRate", plist_new_uint(0)},
      {"data missing", "data", nullptr},
      {"size as text", "size", plist_new_string("8")},
  };
  for (const Mutation& m : kAudio) {
    SCOPED_TRACE(m.name);
    const std::vector<uint8_t> bad = Mutated(audio, m);
    EXPECT_FALSE(ZephParseAudioFrame(bad.data(), bad.size()));
  }
  // The good frame has 7 bytes, so a length of 8 is one too many. The limit cases sit one past the
  // edge: 67108865 for the length and 16385 for the width.
  const Mutation kVideo[] = {
      {"length past data", "length", plist_new_uint(8)},
      {"length above the limit", "length",
       plist_new_uint(kZephFrameFileMaxData + 1)},
      {"empty frame", "data", plist_new_data("", 0)},
      {"screen width 0", "screenWidth", plist_new_uint(0)},
      {"screen height 0", "screenHeght", plist_new_uint(0)},
      {"width above the limit", "width",
       plist_new_uint(kZephFrameFileMaxSide + 1)},
      {"pts missing", "pts", nullptr},
  };
  for (const Mutation& m : kVideo) {
    SCOPED_TRACE(m.name);
    const std::vector<uint8_t> bad = Mutated(video, m);
    EXPECT_FALSE(ZephParseVideoFrame(bad.data(), bad.size()));
  }
}

TEST(ZephFrameFileTest, RefusesCutOrForeignBytes) {
  for (ZephPlistFormat format : kFormats) {
    const std::vector<uint8_t> good = ZephSerializeVideoFrame(Video(), format);
    // Every cut of a whole frame: the copy is exactly as long as the cut, so
    // a read past it is caught by the sanitizer. XML without its closing
    // tags may still hold the whole dictionary; never a part of a frame.
    for (size_t n = 0; n < good.size(); ++n) {
      // At n = 0 the vector is empty and data() may be null, so the parser must cope with a null
      // pointer of size 0.
      const std::vector<uint8_t> cut(good.begin(), good.begin() + n);
      auto v = ZephParseVideoFrame(cut.data(), cut.size());
      if (v) {
        // A binary property list ends in a trailer that locates its objects, so no cut of one may
        // be accepted.
        EXPECT_EQ(ZephPlistFormat::kXml, format) << n;
        EXPECT_EQ(Video().data, v->data) << n;
        EXPECT_EQ(Video().screenHeght, v->screenHeght) << n;
      }
    }
  }
  // The first entry is a bare binary header, and the second is a valid list whose root is an array
  // instead of a dictionary. The zero bytes need the count constructor, since a literal would end
  // at the first one.
  const std::string kForeign[] = {"bplist00", "<plist><array/></plist>",
                                  "not a property list", std::string(4, '\0')};
  for (const std::string& s : kForeign) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(ZephParseAudioFrame(reinterpret_cast<const uint8_t*>(s.data()),
                                     s.size()));
  }
  // The writer refuses what the reader would refuse.
  ZephAudioFrameFile lying = Audio();
  // Claims 16 bytes while data still holds 8.
  lying.size = 16;
  EXPECT_TRUE(ZephSerializeAudioFrame(lying, ZephPlistFormat::kXml).empty());
}

TEST(ZephFrameFileTest, ReadRefusesMissingOversizedAndNonRegularFiles) {
  test::ScopedTempDir dir;
  EXPECT_FALSE(ZephReadVideoFrameFile(dir.path() + "/absent"));
  EXPECT_FALSE(ZephReadVideoFrameFile(dir.path()));
  // Sparse, so the test costs no disk: refused from its size, unread.
  const std::string big = dir.path() + "/" + kZephVideoFrameFileName;
  const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The limit is 67108864 / 3 * 4 + 8388608 = 97867092 bytes with integer division, so this file
  // is one byte too long.
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(kZephFrameFileMaxBytes + 1)));
  close(fd);
  EXPECT_FALSE(ZephReadVideoFrameFile(big));

  // A link at the frame's name is not followed, even to a whole frame, and
  // a FIFO there does not hold the reader.
  const std::string real = dir.path() + "/real";
  ASSERT_TRUE(ZephWriteVideoFrameFile(real, Video(), kFormats[0]));
  // Reading the target by its own name succeeds, so the refusal below can only be due to the link.
  ASSERT_TRUE(ZephReadVideoFrameFile(real));
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
  EXPECT_FALSE(ZephReadVideoFrameFile(link));
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Nothing opens the FIFO for writing, so a plain blocking open in the reader would hang the test
  // here.
  EXPECT_FALSE(ZephReadVideoFrameFile(fifo));
}

}  // namespace tavo::screenshare::test_frame_file

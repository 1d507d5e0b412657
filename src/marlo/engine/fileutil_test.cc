/*
 * Tests the file utility, the mesh text readers, the blend mode names, the planar image check and
 * the platform folders. The FileUtilTest cases write real files into a temporary folder and read
 * them back through the utility of a test entry, often with the log captured to check how a
 * failure is reported. Encoded files come from EncodeResource when they should be valid, and from
 * SealResourcePayload around Gzip output when one part has to be wrong. The platform tests
 * override the shared resource root and must lift that again for the tests that follow.
 */
#include "marlo/engine/fileutil.h"

#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/common.h"
#include "marlo/engine/encoded_resource.h"
#include "marlo/engine/fileutil_apple.h"
#include "marlo/engine/testing/test_entry.h"
#include "platform/foundation/app_info.h"
#include "platform/foundation/resource_root.h"
#include "platform/foundation/user_dirs.h"
#include "testing/temp_dir.h"

namespace marlo {
namespace {

// A file utility in an engine context stand-in, searching <tmp>/app/res
// first and then <tmp>/lib/res.
class FileUtilTest : public ::testing::Test {
 protected:
  // mkdir makes one level at a time, so each parent comes before its child. A failed ASSERT here
  // makes the framework skip the test body.
  void SetUp() override {
    search_ = dir_.path() + "/app/res";
    root_ = dir_.path() + "/lib/res";
    ASSERT_EQ(0, mkdir((dir_.path() + "/app").c_str(), 0755));
    ASSERT_EQ(0, mkdir(search_.c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir_.path() + "/lib").c_str(), 0755));
    ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
    util()->SetSearchPath(search_);
    util()->SetDefaultRoot(root_);
  }
  FileUtil* util() { return entry_.file_util(); }
  // ASSERT_TRUE leaves only this helper; the calling test goes on after a failed write.
  void Write(const std::string& path, const std::string& content) {
    ASSERT_TRUE(test::WriteStringToFile(path, content)) << path;
  }

  // Declared before `entry_` and so destroyed after it: the folder outlives the utility that reads
  // from it.
  test::ScopedTempDir dir_;
  TestEntry entry_;
  std::string search_;
  std::string root_;
};

TEST_F(FileUtilTest, PathRules) {
  Write(search_ + "/a.txt", "a");
  Write(root_ + "/a.txt", "shadowed");
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case kCases[] = {
      {"/data/x.png", "/data/x.png"},
      {"a.txt", search_ + "/a.txt"},  // search path first
      {"b.txt", root_ + "/b.txt"},    // root, existence not tested
      {"sub/c.txt", root_ + "/sub/c.txt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, util()->GetFullPath(c.name));
  }

  FileUtil bare;
  struct DirCase {
    const char* given;
    const char* search;
    const char* root;
  };
  const DirCase kDirs[] = {
      {"/app/res/", "/app/res//", "/app/res/"},
      {"/lib/res", "/lib/res/", "/lib/res/"},
  };
  for (const DirCase& c : kDirs) {
    bare.SetSearchPath(c.given);
    EXPECT_EQ(c.search, bare.search_path());
    bare.SetDefaultRoot(c.given);
    EXPECT_EQ(c.root, bare.default_root());
  }

  MarloLogCapture log;
  FileUtil unset;
  EXPECT_EQ("x.png", unset.GetFullPath("x.png"));
  EXPECT_EQ(1, log.Count(5, "Assert failed: must set file path"));
  // An absolute name returns before the folders are looked at, so the log still holds just the one
  // line from "x.png".
  EXPECT_EQ("/x.png", unset.GetFullPath("/x.png"));
  EXPECT_EQ(1u, log.size());
  EXPECT_TRUE(unset.IsAbsolutePath("/x"));
  EXPECT_FALSE(unset.IsAbsolutePath(""));
  EXPECT_EQ("marlo", GetFileExtension("shaders/a.vert.marlo"));
  EXPECT_EQ("noext", GetFileExtension("noext"));
}

TEST_F(FileUtilTest, ReadsBytesAndText) {
  Write(search_ + "/empty.bin", "");
  Write(root_ + "/text.txt", "line 1\nline 2\n");
  UniqueDataPtr<unsigned char> bytes;
  EXPECT_TRUE(util()->ReadFileData(&bytes, "empty.bin"));
  EXPECT_EQ(0u, bytes.count());
  // Two lines of six characters and a newline each: 2 * 7 = 14 bytes.
  EXPECT_EQ(14u, util()->ReadFileBytes("text.txt").count());
  EXPECT_EQ("line 1\nline 2\n", util()->ReadText("text.txt"));
  SharedRef<FileStream> stream = util()->OpenFileStream("text.txt");
  ASSERT_TRUE(stream);
  EXPECT_EQ("", stream->ReadAll());  // not open yet
  EXPECT_TRUE(stream->Open(std::ios::in));
  // The second Open is a no-op that reports success; the full text read next shows that it did not
  // disturb the stream.
  EXPECT_TRUE(stream->Open(std::ios::in));
  EXPECT_EQ("line 1\nline 2\n", stream->ReadAll());
  stream->Close();
  EXPECT_FALSE(stream->IsOpen());

  MarloLogCapture log;
  EXPECT_FALSE(util()->ReadFileData(&bytes, "missing.bin"));
  // Counted before the ReadFileBytes call below, which logs the same line again for the same name.
  // The path is under the root because a name missing from the search path falls back there
  // untested.
  EXPECT_EQ(1, log.Count(5, "can not open file " + root_ + "/missing.bin!"));
  EXPECT_EQ(0u, util()->ReadFileBytes("missing.bin").count());
  EXPECT_EQ("", util()->ReadText("missing.txt"));
  EXPECT_EQ(1, log.Count(5, "file not exist:missing.txt \n " + root_ +
                                "/missing.txt"));
  EXPECT_FALSE(util()->OpenFileStream("missing.txt"));
  EXPECT_EQ(nullptr, util()->OpenInputStream("missing.txt", std::ios::in));
  // A folder exists but is no file to read.
  EXPECT_FALSE(util()->ReadFileData(&bytes, search_));
}

std::string Gzip(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(Z_OK, deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY));
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH has room to
  // reach Z_STREAM_END. The window bits of 31 are 15 for a 32 KB window plus 16 for the gzip
  // wrapper.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

constexpr unsigned char kIv[16] = {1, 2,  3,  4,  5,  6,  7,  8,
                                   9, 10, 11, 12, 13, 14, 15, 16};

TEST_F(FileUtilTest, EncodedTextRoundTrips) {
  std::string binary;
  // 7919 is odd, so 256 steps in a row give each byte value once (i = 1 gives 7919 & 0xff = 239).
  // The text therefore holds zero bytes and newlines, which must not end the decoding early.
  for (int i = 0; i < 3000; ++i)
    binary += static_cast<char>((i * 7919) & 0xff);
  const std::string kTexts[] = {"", "x", "precision mediump float;\n",
                                std::string(70000, 'a'), binary};
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text.size());
    const std::string packed = EncodeResource(text);
    // ReadEncodedText also answers a failure with the empty text, so for the empty case the read
    // below proves little without this check.
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(0u, packed.size() % 16);
    EXPECT_EQ(packed, EncodeResource(text));  // reproducible builds
    Write(search_ + "/t.marlo", packed);
    EXPECT_EQ(text, util()->ReadEncodedText("t.marlo"));
  }
}

// Damaged or misannounced files give the empty text and one log line, never
// unwritten bytes as text.
TEST_F(FileUtilTest, EncodedTextRefusesBadFiles) {
  // 15 bytes long, which makes "15\n" the right announcement in the cases below and 14 and 16
  // wrong by one.
  const std::string text = "void main() {}\n";
  const std::string gz = Gzip(text);
  std::string corrupt_gz = gz;
  // The gzip header written by Gzip takes 10 bytes, so these two lie in the compressed data and
  // the header stays intact.
  corrupt_gz[12] ^= 0x55;
  corrupt_gz[13] ^= 0x55;
  const std::string packed = EncodeResource(text);
  const std::string kLayout = "Assert failed: marlo file error";
  const std::string kStream = "gzip uncompress data error!! filename f.marlo";
  struct Case {
    const char* what;
    std::string file;
    int level;
    std::string line;
  };
  // Level 5 marks a file refused for its layout, level 6 one whose layout passed but whose stream
  // did not. Nine digits are a layout error even though 000000015 has the right value, while the
  // eight digits of 16777217 (2^24 + 1) pass the layout and fail later.
  const Case kCases[] = {
      {"17 bytes", std::string(17, 'x'), 5, kLayout},
      {"one block", std::string(16, 'x'), 5, kLayout},
      {"truncated to whole blocks", packed.substr(0, packed.size() - 16), 5,
       kLayout},
      {"wrong key or damage", std::string(64, '\x5a'), 5, kLayout},
      {"no digits", SealResourcePayload("\n" + gz, kIv), 5, kLayout},
      {"not digits", SealResourcePayload("1x\n" + gz, kIv), 5, kLayout},
      {"no newline", SealResourcePayload("15", kIv), 5, kLayout},
      {"nine digits", SealResourcePayload("000000015\n" + gz, kIv), 5, kLayout},
      {"announces more than it holds", SealResourcePayload("16\n" + gz, kIv), 6,
       kStream},
      {"announces less than it holds", SealResourcePayload("14\n" + gz, kIv), 6,
       kStream},
      {"announces over the cap", SealResourcePayload("16777217\n" + gz, kIv), 6,
       kStream},
      {"corrupt gzip", SealResourcePayload("15\n" + corrupt_gz, kIv), 6,
       kStream},
      {"gzip cut short",
       SealResourcePayload("15\n" + gz.substr(0, gz.size() / 2), kIv), 6,
       kStream},
      {"raw deflate, no gzip wrapper",
       SealResourcePayload("15\n" + gz.substr(10), kIv), 6, kStream},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Write(search_ + "/f.marlo", c.file);
    // A new capture for each case, so the total of one line below covers this read alone.
    MarloLogCapture log;
    EXPECT_EQ("", util()->ReadEncodedText("f.marlo"));
    EXPECT_EQ(1, log.Count(c.level, c.line));
    EXPECT_EQ(1u, log.size());
  }
  // The exact announcement passes.
  Write(search_ + "/f.marlo", SealResourcePayload("15\n" + gz, kIv));
  // The control for the table: the same helpers with the right length decode, so the refusals
  // above come from the altered part.
  EXPECT_EQ(text, util()->ReadEncodedText("f.marlo"));
  // Missing and empty files: empty text.
  EXPECT_EQ("", util()->ReadEncodedText("none.marlo"));
  Write(search_ + "/empty.marlo", "");
  // The file exists but has no bytes, so the read returns before the decoder is called.
  EXPECT_EQ("", util()->ReadEncodedText("empty.marlo"));
}

TEST_F(FileUtilTest, MeshReaders) {
  struct FloatCase {
    const char* content;
    std::vector<Vec4> expected;
  };
  // The first line announces a count, each later line gives one vertex, and w is 1. A field that
  // cannot be read keeps its value from the line before: after "1 2 3", "none" repeats 1 2 3 and
  // "7 8" gives 7 8 3. A count beyond the file's end stops at the end.
  const FloatCase kFloats[] = {
      {"2\n1 2 3\n4 5 6\n", {{1, 2, 3, 1}, {4, 5, 6, 1}}},
      {"5\n1 2 3\n4 5 6\n", {{1, 2, 3, 1}, {4, 5, 6, 1}}},  // count too large
      {"3\n1 2 3\nnone\n7 8\n", {{1, 2, 3, 1}, {1, 2, 3, 1}, {7, 8, 3, 1}}},
      {"x\n1 2 3\n", {}},
      {"-4\n1 2 3\n", {}},
      {"99999999999999\n0.5 0.25 1e3\n", {{0.5f, 0.25f, 1000, 1}}},
      {"", {}},
  };
  for (const FloatCase& c : kFloats) {
    SCOPED_TRACE(c.content);
    Write(search_ + "/v.txt", c.content);
    std::vector<Vec4> list;
    EXPECT_EQ(c.expected.size(), LoadFloat3List(util(), "v.txt", &list));
    // Fatal, because the loop below indexes both lists with the same `i`.
    ASSERT_EQ(c.expected.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i)
      EXPECT_TRUE(c.expected[i].Equals(list[i])) << i;
  }
  struct IntCase {
    const char* content;
    std::vector<uint16_t> expected;
  };
  // Values are cut to 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. The low 16 bits of
  // 99999999999 are 59391, so the expected 65535 needs the number to be limited before it is cut.
  // In "0 1" the missing third value is 0, as there is no earlier line to take it from.
  const IntCase kInts[] = {
      {"1\n0 1 2\n", {0, 1, 2}},
      {"2\n0 1 2\nbad\n", {0, 1, 2, 0, 1, 2}},
      {"2\n0 1\n", {0, 1, 0}},
      {"1\n70000 -1 99999999999\n", {4464, 65535, 65535}},
      {"4\n3 4 5\n", {3, 4, 5}},
  };
  for (const IntCase& c : kInts) {
    SCOPED_TRACE(c.content);
    Write(search_ + "/t.txt", c.content);
    std::vector<uint16_t> list;
    EXPECT_EQ(c.expected.size(), LoadInt3List(util(), "t.txt", &list));
    EXPECT_EQ(c.expected, list);
  }
  // Both append to what the list holds.
  std::vector<uint16_t> list = {9};
  Write(search_ + "/t.txt", "1\n0 1 2\n");
  // The result is the size of the whole list, 1 old + 3 new = 4, not the number added.
  EXPECT_EQ(4u, LoadInt3List(util(), "t.txt", &list));
  // A line longer than the reader's 255 characters ends the read.
  Write(search_ + "/v.txt", "2\n1 2 3" + std::string(300, ' ') + "\n4 5 6\n");
  std::vector<Vec4> vertices;
  // At most one, since "4 5 6" must not be reached; whether the overlong line itself yields a
  // vertex is left open.
  EXPECT_LE(LoadFloat3List(util(), "v.txt", &vertices), 1u);

  MarloLogCapture log;
  // Zero is expected whatever `vertices` kept from the read above.
  EXPECT_EQ(0u, LoadFloat3List(util(), "none.txt", &vertices));
  EXPECT_EQ(1, log.Count(5, "can not open file " + root_ + "/none.txt!"));
}

TEST(BlendModeNameTest, Names) {
  struct Case {
    int code;
    const char* name;
  };
  // Checks the edges: 31 has a name and 32 has none, 999 has one and 998 has none. An unknown code
  // must give an empty string rather than null, which EXPECT_STREQ tells apart.
  const Case kCases[] = {{0, "BlendNormal"}, {15, "BlendColorDodge"},
                         {30, "BlendCurve"}, {31, "BlendLabMix"},
                         {999, "BlendMax"},  {32, ""},
                         {-1, ""},           {998, ""}};
  for (const Case& c : kCases)
    EXPECT_STREQ(c.name, BlendModeName(c.code)) << c.code;
}

TEST(CheckYUV420BufferTest, Cases) {
  uint8_t buffer[16] = {};
  MarloLogCapture log;

  PlanarImage i420;
  i420.planes[0] = buffer;
  i420.width = 4;
  i420.height = 2;
  i420.format = kPlanarI420;
  EXPECT_TRUE(CheckYUV420Buffer(&i420));
  // 4 x 2 luma takes 8 bytes, so the second plane starts at 8; it holds 2 x 1 = 2 bytes, so the
  // third starts at 10.
  EXPECT_EQ(buffer + 8, i420.planes[1]);
  EXPECT_EQ(buffer + 10, i420.planes[2]);

  PlanarImage nv12 = i420;
  // The copy carries the planes filled in above; clearing them makes the check work them out again
  // for the interleaved layout, which leaves the third null.
  nv12.planes[1] = nv12.planes[2] = nullptr;
  nv12.format = kPlanarNV12;
  EXPECT_TRUE(CheckYUV420Buffer(&nv12));
  EXPECT_EQ(buffer + 8, nv12.planes[1]);
  EXPECT_EQ(nullptr, nv12.planes[2]);

  PlanarImage odd = nv12;
  odd.planes[1] = nullptr;
  odd.width = 3;
  EXPECT_FALSE(CheckYUV420Buffer(&odd));
  EXPECT_EQ(1, log.Count(5, "Assert failed: error YUV420 buffer"));

  // Still has the odd width and the null second plane, so passing shows that the format is looked
  // at before the size.
  PlanarImage other = odd;
  other.format = 2;  // not 4:2:0: passes untouched
  EXPECT_TRUE(CheckYUV420Buffer(&other));
  EXPECT_EQ(nullptr, other.planes[1]);

  PlanarImage empty = i420;
  empty.height = 0;
  EXPECT_FALSE(CheckYUV420Buffer(&empty));
  EXPECT_FALSE(CheckYUV420Buffer(nullptr));
  PlanarImage no_luma = nv12;
  no_luma.planes[0] = no_luma.planes[1] = nullptr;
  EXPECT_FALSE(CheckYUV420Buffer(&no_luma));
  // Only the odd width was logged; zero height, a null image and missing luma are refused
  // silently.
  EXPECT_EQ(1u, log.size());
}

TEST(FileUtilAppleTest, FoldersOfThePlatform) {
  EXPECT_EQ("/a/b", FileUtilApple::DirectoryOf("/a/b/App"));
  EXPECT_EQ("App", FileUtilApple::DirectoryOf("App"));
  SharedRef<FileUtil> util = FileUtilApple::Create();
  const std::string exe = platform::ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.substr(0, exe.rfind('/')), util->GetDefaultDirectory());
  EXPECT_EQ(platform::ModuleFolder() + "/marlo-ios.Bundle/",
            util->default_root());
  // The tests link the engine statically: the module is the executable.
  EXPECT_EQ(util->GetDefaultDirectory(), platform::ModuleFolder());

  platform::SetResourceRootFolder("/opt/res");
  EXPECT_EQ("/opt/res/", FileUtilApple::Create()->default_root());
  platform::SetResourceRootFolder("");
  // `util` was made before the override and still holds the first root, so the match shows that
  // the override is gone.
  EXPECT_EQ(util->default_root(), FileUtilApple::Create()->default_root());
  EXPECT_EQ(platform::UserCacheDir(), GetRootCacheDirectory());
}

// The build packs the built-in shader pair into the resource folder; it
// reads back as its source.
TEST(FileUtilAppleTest, BuiltInShadersReadBack) {
  platform::SetResourceRootFolder(TAVO_MARLO_RESOURCES);
  // The utility takes its root while it is constructed, so the override can be lifted right after
  // this line and before the first lookup.
  TestEntry entry(FileUtilApple::Create());
  platform::SetResourceRootFolder("");
  for (const char* name : {"TexturePositionMVP.vert", "TexturePosition.frag"}) {
    SCOPED_TRACE(name);
    const std::string packed =
        std::string("marlo_res/shaders/") + name + ".marlo";
    const std::string path = entry.file_util()->GetFullPath(packed);
    // GetFullPath does not test the default root, so this tells a missing packed file from one
    // that fails to decode; both would read as empty text.
    EXPECT_TRUE(entry.file_util()->Exists(path)) << path;
    const std::string source = test::ReadFileToString(
        std::string(TAVO_MARLO_SHADER_SOURCES) + "/" + name);
    // An empty source would match the empty text of a failed read, so the test stops here first.
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(source, entry.file_util()->ReadEncodedText(packed));
  }
}

}  // namespace
}  // namespace marlo

/*
 * Stores audio and video frames as property-list files and reads them back. Writing checks the
 * frame, builds a dictionary, serializes it and replaces the target by a rename; reading loads a
 * bounded file, parses it, fetches each field by type and runs the same check again. A frame whose
 * sizes disagree is thus refused in both directions. Failure travels as an empty vector, false or
 * nullopt, and no state is kept between calls.
 */
#include "api/pusher/screenshare/zeph_frame_file.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/rtc_base/logging.h"

namespace {

// plist_t is a void pointer, so a unique_ptr to void can own it. Freeing the root frees the nodes
// below it too, so a node fetched from the dictionary must not be freed or outlive it.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

bool InRange(int64_t v, int64_t lo, int64_t hi) {
  return v >= lo && v <= hi;
}

// The order of the tests matters: channels is known to be at least 1 before it is used as a
// divisor, and size is positive before its cast to unsigned. For stereo a block is a multiple of 4
// bytes, so 4096 passes and 4098 is refused.
bool AudioFrameValid(const ZephAudioFrameFile& f) {
  // Interleaved 16-bit samples: a block holds whole sample frames, so the
  // pusher never copies half a sample or reads past "data".
  return InRange(f.channels, 1, 8) && InRange(f.sampleRate, 1, 192000) &&
         InRange(f.size, 1, kZephFrameFileMaxData) &&
         static_cast<uint64_t>(f.size) == f.data.size() &&
         f.size % (2 * f.channels) == 0;
}

// pts, dts and frameType are not checked and pass through with whatever value they have.
bool VideoFrameValid(const ZephVideoFrameFile& f) {
  // The screen size is divided by in the host's size check, so 0 is refused
  // here rather than trusted there.
  return InRange(f.length, 1, kZephFrameFileMaxData) &&
         static_cast<uint64_t>(f.length) == f.data.size() &&
         InRange(f.width, 1, kZephFrameFileMaxSide) &&
         InRange(f.height, 1, kZephFrameFileMaxSide) &&
         InRange(f.screenWidth, 1, kZephFrameFileMaxSide) &&
         InRange(f.screenHeght, 1, kZephFrameFileMaxSide);
}

void SetInt(plist_t dict, const char* key, int64_t v) {
  // The dictionary takes over the new node. A negative value such as a pts of -1 is stored as 2^64
  // - 1, and the opposite cast in GetInt gives -1 back.
  plist_dict_set_item(dict, key, plist_new_uint(static_cast<uint64_t>(v)));
}

void SetData(plist_t dict, const char* key, const std::vector<uint8_t>& v) {
  // The library copies the bytes into the node, so v need not outlive the call.
  plist_dict_set_item(
      dict, key,
      plist_new_data(reinterpret_cast<const char*>(v.data()), v.size()));
}

std::vector<uint8_t> Serialize(plist_t dict, ZephPlistFormat format) {
  char* out = nullptr;
  uint32_t length = 0;
  // Stays empty when the library produces no output, which WriteAtomically treats as a failure.
  std::vector<uint8_t> bytes;
  if (format == ZephPlistFormat::kBinary) {
    plist_to_bin(dict, &out, &length);
    if (out)
      bytes.assign(out, out + length);
    // The library allocated the text, so it is freed with the function that belongs to the format,
    // after the bytes were copied out.
    plist_to_bin_free(out);
  } else {
    plist_to_xml(dict, &out, &length);
    if (out)
      bytes.assign(out, out + length);
    plist_to_xml_free(out);
  }
  return bytes;
}

PlistPtr ParseDict(const uint8_t* bytes, size_t size) {
  // Tested before the parser does any work on the input.
  if (size == 0 || size > kZephFrameFileMaxBytes) {
    RTC_LOG(LS_ERROR) << "(Error)frame file of " << size << " bytes refused";
    return nullptr;
  }
  plist_t root = nullptr;
  // The library tells binary from XML by the content, so readers do not need to know which format
  // was written.
  plist_from_memory(reinterpret_cast<const char*>(bytes),
                    static_cast<uint32_t>(size), &root);
  // Ownership is taken before the type check, so a root that is not a dictionary is freed on the
  // early return as well.
  PlistPtr owned(root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) {
    RTC_LOG(LS_ERROR) << "(Error)frame file is not a property-list dictionary";
    return nullptr;
  }
  return owned;
}

// Every key must be there with its type; a frame with a missing field is
// not passed on with zeros.
bool GetInt(plist_t dict, const char* key, int64_t* v) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_UINT) {
    RTC_LOG(LS_ERROR) << "(Error)frame file lacks the integer \"" << key
                      << "\"";
    return false;
  }
  // A stored number above the int64_t maximum turns negative in the cast. Where it is a size or a
  // count, the range checks of the frame refuse it later.
  uint64_t u = 0;
  plist_get_uint_val(node, &u);
  *v = static_cast<int64_t>(u);
  return true;
}

bool GetData(plist_t dict, const char* key, std::vector<uint8_t>* v) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_DATA) {
    RTC_LOG(LS_ERROR) << "(Error)frame file lacks the data \"" << key << "\"";
    return false;
  }
  uint64_t length = 0;
  const char* p = plist_get_data_ptr(node, &length);
  // Empty data passes here even with a null pointer. The frame checks refuse it afterwards,
  // because they want a length of at least 1 that equals the data's size.
  if (length > kZephFrameFileMaxData || (length > 0 && !p)) {
    RTC_LOG(LS_ERROR) << "(Error)frame file data of " << length
                      << " bytes refused";
    return false;
  }
  // p points into the node, so the bytes are copied to outlive the dictionary.
  v->assign(reinterpret_cast<const uint8_t*>(p),
            reinterpret_cast<const uint8_t*>(p) + length);
  return true;
}

// The whole file, read through one descriptor: never more than it held
// when opened, never more than the limit. Never through a link at the name,
// and a FIFO there is refused rather than waited on.
std::optional<std::vector<uint8_t>> ReadWhole(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once, and the regular-file test below then
  // refuses it. O_NOFOLLOW covers only the last part of the path.
  const int fd =
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return std::nullopt;
  std::optional<std::vector<uint8_t>> result;
  struct stat st {};
  // Asks the open descriptor, not the path, so the file that was checked is the one that is read
  // even if a writer renames a new one into place meanwhile.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= kZephFrameFileMaxBytes) {
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t at = 0;
    while (at < bytes.size()) {
      // One read may return less than asked, so it continues at the offset reached. An interrupted
      // call is repeated; an error or an early end of file stops the loop.
      const ssize_t n = read(fd, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      at += static_cast<size_t>(n);
    }
    // All or nothing: a file that shrank while being read gives nullopt, not a shorter block.
    if (at == bytes.size())
      result = std::move(bytes);
  } else {
    RTC_LOG(LS_ERROR) << "(Error)frame file " << path << " refused";
  }
  close(fd);
  return result;
}

bool WriteAtomically(const std::string& path,
                     const std::vector<uint8_t>& bytes) {
  // Empty bytes mean the serializer refused the frame. Nothing on disk has been touched yet.
  if (bytes.empty())
    return false;
  // The temporary file sits beside the target, so the rename stays within one file system and
  // replaces the target in one step. mkostemp fills in the six X characters, which gives each
  // writer its own file.
  std::string tmp = path + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0)
    return false;
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    at += static_cast<size_t>(n);
  }
  // close comes first so that the descriptor is closed even after a short write. The rename runs
  // only when close succeeded and every byte was written, so a reader finds the old file or the
  // complete new one.
  const bool ok = close(fd) == 0 && at == bytes.size() &&
                  rename(tmp.c_str(), path.c_str()) == 0;
  // Removes the temporary file after any failed step; the file already at path stays as it was.
  if (!ok)
    unlink(tmp.c_str());
  return ok;
}

}  // namespace

std::vector<uint8_t> ZephSerializeAudioFrame(const ZephAudioFrameFile& f,
                                             ZephPlistFormat format) {
  // An invalid frame yields an empty vector, which is how the caller learns of the refusal.
  if (!AudioFrameValid(f))
    return {};
  PlistPtr dict(plist_new_dict());
  // These keys must match the ones ZephParseAudioFrame asks for, since it rejects a dictionary
  // that lacks any of them.
  SetInt(dict.get(), "channels", f.channels);
  SetInt(dict.get(), "sampleRate", f.sampleRate);
  SetInt(dict.get(), "size", f.size);
  SetData(dict.get(), "data", f.data);
  return Serialize(dict.get(), format);
}

std::vector<uint8_t> ZephSerializeVideoFrame(const ZephVideoFrameFile& f,
                                             ZephPlistFormat format) {
  if (!VideoFrameValid(f))
    return {};
  PlistPtr dict(plist_new_dict());
  SetInt(dict.get(), "length", f.length);
  SetInt(dict.get(), "width", f.width);
  SetInt(dict.get(), "height", f.height);
  SetData(dict.get(), "data", f.data);
  SetInt(dict.get(), "pts", f.pts);
  SetInt(dict.get(), "dts", f.dts);
  SetInt(dict.get(), "frameType", f.frameType);
  SetInt(dict.get(), "screenWidth", f.screenWidth);
  // The key is spelled this way in the parser too. Changing it on one side alone would make every
  // video frame fail to parse.
  SetInt(dict.get(), "screenHeght", f.screenHeght);
  return Serialize(dict.get(), format);
}

std::optional<ZephAudioFrameFile> ZephParseAudioFrame(const uint8_t* bytes,
                                                      size_t size) {
  PlistPtr dict = ParseDict(bytes, size);
  if (!dict)
    return std::nullopt;
  ZephAudioFrameFile f;
  if (!GetInt(dict.get(), "channels", &f.channels) ||
      !GetInt(dict.get(), "sampleRate", &f.sampleRate) ||
      !GetInt(dict.get(), "size", &f.size) ||
      !GetData(dict.get(), "data", &f.data))
    return std::nullopt;
  // Right types do not make a consistent frame: a size of 4096 with 100 bytes of data gets this
  // far and is refused here.
  if (!AudioFrameValid(f)) {
    RTC_LOG(LS_ERROR) << "(Error)audio frame refused: channels " << f.channels
                      << " sampleRate " << f.sampleRate << " size " << f.size
                      << " data " << f.data.size();
    return std::nullopt;
  }
  return f;
}

std::optional<ZephVideoFrameFile> ZephParseVideoFrame(const uint8_t* bytes,
                                                      size_t size) {
  PlistPtr dict = ParseDict(bytes, size);
  if (!dict)
    return std::nullopt;
  ZephVideoFrameFile f;
  // Borrowed for shorter calls; dict still owns the tree and frees it on each return.
  plist_t d = dict.get();
  if (!GetInt(d, "length", &f.length) || !GetInt(d, "width", &f.width) ||
      !GetInt(d, "height", &f.height) || !GetData(d, "data", &f.data) ||
      !GetInt(d, "pts", &f.pts) || !GetInt(d, "dts", &f.dts) ||
      !GetInt(d, "frameType", &f.frameType) ||
      !GetInt(d, "screenWidth", &f.screenWidth) ||
      !GetInt(d, "screenHeght", &f.screenHeght))
    return std::nullopt;
  // Makes sure length equals the bytes received and that no side is 0 before the frame is handed
  // on.
  if (!VideoFrameValid(f)) {
    RTC_LOG(LS_ERROR) << "(Error)video frame refused: length " << f.length
                      << " data " << f.data.size() << " size " << f.width << "x"
                      << f.height << " screen " << f.screenWidth << "x"
                      << f.screenHeght;
    return std::nullopt;
  }
  return f;
}

bool ZephWriteAudioFrameFile(const std::string& path,
                             const ZephAudioFrameFile& f,
                             ZephPlistFormat format) {
  // A refused frame becomes empty bytes and so returns false, leaving an existing file at path
  // unchanged.
  return WriteAtomically(path, ZephSerializeAudioFrame(f, format));
}

bool ZephWriteVideoFrameFile(const std::string& path,
                             const ZephVideoFrameFile& f,
                             ZephPlistFormat format) {
  return WriteAtomically(path, ZephSerializeVideoFrame(f, format));
}

std::optional<ZephAudioFrameFile> ZephReadAudioFrameFile(
    const std::string& path) {
  // nullopt stands for a file that could not be read as well as for a refused frame; the caller
  // cannot tell them apart by the result.
  auto bytes = ReadWhole(path);
  if (!bytes)
    return std::nullopt;
  return ZephParseAudioFrame(bytes->data(), bytes->size());
}

std::optional<ZephVideoFrameFile> ZephReadVideoFrameFile(
    const std::string& path) {
  auto bytes = ReadWhole(path);
  if (!bytes)
    return std::nullopt;
  return ZephParseVideoFrame(bytes->data(), bytes->size());
}

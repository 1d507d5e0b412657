// Extraction of a downloaded zip pack into a folder.
#ifndef RESIN_RESIN_UNZIP_H_
#define RESIN_RESIN_UNZIP_H_

#include <cstdint>
#include <string>

namespace resin {

struct UnzipLimits {
  // Most bytes all entries together may write; an archive that would write
  // more (a zip bomb) fails once the limit is reached.
  uint64_t max_total_bytes = uint64_t{4} << 30;
  // Most entries; each costs a file (and folders) on disk.
  uint32_t max_entries = UINT32_MAX;
};

// Why a pack did not unpack whole (the first reason met).
enum class UnzipFailure {
  kNone,
  kNotAZip,     // not a zip archive, or none could be opened
  kPathEscape,  // an entry's name leads out of the folder
  kTooLarge,    // more bytes than the limit (a zip bomb)
  kTooManyEntries,
  kCorrupt,      // truncated, or data that fails its checksum
  kWriteFailed,  // the folder or an entry's file could not be written
};
// The reason in a few English words, for a failure report.
const char* UnzipFailureText(UnzipFailure failure);

// Extracts every entry of `zip_path` into `folder` (made with its parents).
// Entries whose names would lead out of the folder (absolute, a ".."
// segment, empty, an embedded NUL, a component too long for a file name)
// are refused before anything is made for them. An entry that cannot be
// written whole, or whose data fails its CRC-32, is deleted. True only when
// every entry was extracted; otherwise `failure` (when given) says why.
bool UnzipFile(const std::string& folder,
               const std::string& zip_path,
               const UnzipLimits& limits = UnzipLimits(),
               UnzipFailure* failure = nullptr);

// Whether a stored entry name may be joined to the extraction folder.
bool IsSafeEntryName(const std::string& name);

}  // namespace resin

#endif  // RESIN_RESIN_UNZIP_H_

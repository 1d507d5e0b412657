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

// Extracts every entry of `zip_path` into `folder` (made with its parents).
// Entries whose names would lead out of the folder (absolute, a ".."
// segment, empty, an embedded NUL, a component too long for a file name)
// are refused before anything is made for them. An entry that cannot be
// written whole, or whose data fails its CRC-32, is deleted. True only when
// every entry was extracted.
bool UnzipFile(const std::string& folder,
               const std::string& zip_path,
               const UnzipLimits& limits = UnzipLimits());

// Whether a stored entry name may be joined to the extraction folder.
bool IsSafeEntryName(const std::string& name);

}  // namespace resin

#endif  // RESIN_RESIN_UNZIP_H_

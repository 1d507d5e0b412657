// Folders of the user that the mobile OS hands an application (its
// Library/Caches and Documents folders); here the desktop equivalents.
#ifndef PLATFORM_FOUNDATION_USER_DIRS_H_
#define PLATFORM_FOUNDATION_USER_DIRS_H_

#include <cstdio>
#include <string>

namespace platform {

// The user's cache folder, ending with "/": $XDG_CACHE_HOME when it is an
// absolute path, else $HOME/.cache/. Empty when neither is set. The folder
// may not exist yet.
std::string UserCacheDir();

// The application's documents folder, ending with "/": $XDG_DATA_HOME when
// it is an absolute path, else $HOME/.local/share/. Empty when neither is
// set. The folder may not exist yet.
std::string UserDocumentsDir();

// Creates `dir` and its missing parents, each new one with mode 0700: the
// SDK's folders hold logs and reports that may name the user's streams.
// Folders that exist keep their mode. True when `dir` is then a folder the
// process can write.
bool MakePrivateDirs(const std::string& dir);

// The folder private to the user under which application groups keep what
// their processes share (the mobile OS's group container), ending with "/":
// $XDG_RUNTIME_DIR when it is an absolute path, else the user's cache
// folder. Empty when neither is known.
std::string UserAppGroupDir();

// Whether `dir` is a folder private to the process's user: a folder itself
// (not a link to one), owned by the user, with no access for group or
// others. When not, `error` (if given) says why, naming the folder.
bool IsPrivateDir(const std::string& dir, std::string* error = nullptr);

// MakePrivateDirs, then `dir` itself must be a folder of the user (not a
// link): one open to group or others is closed to 0700. False, with the
// reason in `error`, when it is not the user's own folder.
bool MakeOwnPrivateDir(const std::string& dir, std::string* error = nullptr);

// Opens `path` for writing as a file of the user alone: never through a
// link at its name and never anything but a regular file (a FIFO or device
// planted there is refused without blocking); a new file gets mode 0600 and
// one of the user's that is open to others is closed to 0600. `flags` adds
// O_TRUNC, O_APPEND or O_EXCL to O_WRONLY | O_CREAT. A descriptor,
// or -1 with errno set.
int OpenPrivateFile(const std::string& path, int flags);
// The same as a stream; `mode` is "wb", "ab" or "r+b" (the last does not
// create). Null when refused.
FILE* OpenPrivateStream(const std::string& path, const char* mode);

// Opens `path` for reading in binary when it is a regular file (through
// links); a FIFO or device is refused without blocking. Null when refused.
FILE* OpenRegularFileForReading(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_USER_DIRS_H_

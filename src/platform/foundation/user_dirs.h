// Folders of the user that the mobile OS hands an application (its
// Library/Caches and Documents folders); here the desktop equivalents.
#ifndef PLATFORM_FOUNDATION_USER_DIRS_H_
#define PLATFORM_FOUNDATION_USER_DIRS_H_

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

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_USER_DIRS_H_

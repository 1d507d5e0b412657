// Marks the public API of libtavo.so. The library is built with hidden
// visibility, so only what carries TAVO_EXPORT (classes with their members,
// typeinfo and vtables, and free functions) is seen by an application.
#ifndef API_TAVO_EXPORT_H_
#define API_TAVO_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define TAVO_EXPORT __attribute__((visibility("default")))
#else
#define TAVO_EXPORT
#endif

#endif  // API_TAVO_EXPORT_H_

// The sharpening library's own logger: "[MPF-<tag>:<line>]" and the text,
// one line of the SDK's log.
#ifndef PLUGINS_MPF_MPF_LOG_H_
#define PLUGINS_MPF_MPF_LOG_H_

#include <functional>
#include <string>

namespace mpf {

// Lines below level 1 are dropped, as is everything before the library's
// static set-up has run. Lines longer than 4095 bytes are cut.
void Log(int level, const char* tag, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Tests: lines go to `sink` instead of the SDK's log (empty restores).
void SetLogSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace mpf

#define MPF_LOG(level, tag, ...) ::mpf::Log(level, tag, __LINE__, __VA_ARGS__)

#endif  // PLUGINS_MPF_MPF_LOG_H_

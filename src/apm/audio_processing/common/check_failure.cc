/*
 * Builds a fatal report in a string stream and ends the process once the report is complete. The
 * constructors write the header and the optional check text, the caller may then stream a message,
 * and the destructor prints everything and aborts. AssertionFailed bypasses the stream and goes
 * straight to the platform's assertion handler.
 */
#include "apm/audio_processing/common/check_failure.h"

// The platform's assertion report is wanted in release builds too, where
// NDEBUG hides its declaration.
#undef NDEBUG
#include <assert.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>

namespace vantel_apm {

CheckFailure::CheckFailure(const char* file, int line) {
  Header(file, line);
}

CheckFailure::CheckFailure(const char* file, int line, std::string* text) {
  // Owning the text from the first statement frees it when the constructor ends, even if writing
  // the header throws.
  std::unique_ptr<std::string> owned(text);
  Header(file, line);
  CheckText(owned ? *owned : std::string());
}

CheckFailure::CheckFailure(const char* file, int line, const char* text) {
  Header(file, line);
  CheckText(text ? text : "");
}

void CheckFailure::Header(const char* file, int line) {
  stream_ << "\n\n#\n# Fatal error in " << file << ", line " << line
          << "\n# last system error: "
          << "   "
          << "\n# ";
}

void CheckFailure::CheckText(const std::string& text) {
  stream_ << "Check failed: " << text << "\n# ";
}

CheckFailure::~CheckFailure() {
  // abort need not flush stdio buffers, so pending output is pushed out first and appears ahead of
  // the report.
  fflush(stdout);
  fflush(stderr);
  stream_ << "\n#\n";
  const std::string report = stream_.str();
  // The report is data, never a format string.
  fwrite(report.data(), 1, report.size(), stderr);
  fflush(stderr);
  abort();
}

std::string* CheckOpMessage(long long a, long long b, const char* condition) {
  std::ostringstream ss;
  ss << condition << " (" << a << " vs. " << b << ")";
  return new std::string(ss.str());
}

void AssertionFailed(const char* expression,
                     const char* file,
                     int line,
                     const char* function) {
  __assert_fail(expression, file, static_cast<unsigned>(line), function);
}

}  // namespace vantel_apm

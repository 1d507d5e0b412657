/*
 * Assembles the report of a failed check in a string stream and ends the process once it is
 * printed. Both constructors write the header through Init, the caller may then stream more text,
 * and the destructor closes the report, prints it and aborts.
 */
#include "base/rtc_base/checks.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace rtc {

// The header declares these instantiations extern, so uses elsewhere link against the definitions
// here.
template std::string* MakeCheckOpString<int, int>(const int&,
                                                  const int&,
                                                  const char*);
template std::string* MakeCheckOpString<unsigned long, unsigned long>(
    const unsigned long&,
    const unsigned long&,
    const char*);
template std::string* MakeCheckOpString<unsigned long, unsigned int>(
    const unsigned long&,
    const unsigned int&,
    const char*);

FatalMessage::FatalMessage(const char* file, int line) {
  Init(file, line);
}

FatalMessage::FatalMessage(const char* file, int line, std::string* result) {
  Init(file, line);
  stream_ << "Check failed: " << *result << std::endl << "# ";
  delete result;
}

void FatalMessage::Init(const char* file, int line) {
  // errno first: building the stream may change it.
  const int last_error = errno;
  stream_ << std::endl
          << std::endl
          << "#" << std::endl
          << "# Fatal error in " << file << ", line " << line << std::endl
          << "# last system error: " << last_error << std::endl
          << "# ";
}

FatalMessage::~FatalMessage() {
  // Flushing stdout first puts earlier normal output ahead of the report.
  fflush(stdout);
  fflush(stderr);
  stream_ << std::endl << "#" << std::endl;
  const std::string text = stream_.str();
  // Written verbatim: the text may hold '%'.
  fputs(text.c_str(), stderr);
  fflush(stderr);
  abort();
}

}  // namespace rtc

// Captures what a Nexa call prints to standard output (its error reports and
// NEXA_INFO / NEXA_ERROR lines) for the duration of a scope.
//
//   nexa_test::StdoutCapture out;
//   EXPECT_EQ(1, nexa_cg_add_node(...));
//   EXPECT_THAT(out.Text(), HasSubstr("Params Error!"));
#ifndef NEXA_TESTING_STDOUT_CAPTURE_H_
#define NEXA_TESTING_STDOUT_CAPTURE_H_

#include <string>

#include "gtest/gtest.h"

namespace nexa_test {

class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!done_)
      testing::internal::GetCapturedStdout();
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Ends the capture and returns what was printed.
  std::string Text() {
    if (!done_) {
      text_ = testing::internal::GetCapturedStdout();
      done_ = true;
    }
    return text_;
  }

 private:
  bool done_ = false;
  std::string text_;
};

// The library's report for `message` at `file`:`line`.
inline std::string Report(const std::string& message,
                          const std::string& file,
                          int line) {
  return "Error occurred: " + message + " \nError position:\nFile:" + file +
         ":" + std::to_string(line) + "\n";
}

}  // namespace nexa_test

#endif  // NEXA_TESTING_STDOUT_CAPTURE_H_

// Runs a program to the end and collects what it printed: for test checkers
// such as ffprobe and ffmpeg.
//
//   int code;
//   std::string out = test::RunProgram({"ffprobe", "-v", "error", path},
//   &code);
#ifndef TESTING_SUBPROCESS_H_
#define TESTING_SUBPROCESS_H_

#include <string>
#include <vector>

namespace test {

// Whether `name` is an executable on PATH.
bool ProgramAvailable(const std::string& name);
// Empty when every program is on PATH, else which are not, as a skip or
// failure message.
std::string MissingProgramsReason(const std::vector<std::string>& names);

// Standard output of the program (standard error goes to `err` when given).
// `exit_code` is the exit status, or -1 when the program could not run or
// was ended by a signal.
std::string RunProgram(const std::vector<std::string>& argv,
                       int* exit_code,
                       std::string* err = nullptr);

}  // namespace test

#endif  // TESTING_SUBPROCESS_H_

/*
 * Looks programs up on PATH, and runs one to its end while capturing what it writes. RunProgram
 * gives the child /dev/null as stdin and a pipe each for stdout and stderr, reads both pipes, then
 * reaps the child for its exit code. It sets no time limit, so the caller waits as long as the
 * program runs. The lookups only test for executable files and start nothing.
 */
#include "testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

extern char** environ;

namespace test {

bool ProgramAvailable(const std::string& name) {
  const char* path = getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

// With ip and tc both missing this gives "ip, tc are not installed (scripts/deps.sh installs
// them)"; with one missing, the wording turns singular.
std::string MissingProgramsReason(const std::vector<std::string>& names) {
  std::string missing;
  int count = 0;
  for (const std::string& name : names) {
    if (ProgramAvailable(name))
      continue;
    missing += (missing.empty() ? "" : ", ") + name;
    ++count;
  }
  if (missing.empty())
    return missing;
  return missing + (count == 1 ? " is" : " are") +
         " not installed (scripts/deps.sh installs " +
         (count == 1 ? "it)" : "them)");
}

// argv must start with the program's name and exit_code must not be null; err may be. The code
// stays -1 when a pipe or the spawn fails, or when a signal ends the program.
std::string RunProgram(const std::vector<std::string>& argv,
                       int* exit_code,
                       std::string* err) {
  *exit_code = -1;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0)
    return std::string();
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return std::string();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Only the descriptors set above: one inherited by chance (a pipe of
  // the sanitizer's symbolizer, ctest's output) would outlive a test that
  // dies and keep its reader waiting.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the write ends must go, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  std::string out, errors;
  if (rc == 0) {
    // Both pipes are drained together so that neither can fill and stall
    // the program.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
      if (poll(fds, 2, -1) < 0)
        break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
          continue;
        ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        if (n <= 0) {
          // poll ignores negative descriptors, so a finished pipe drops out while the other is
          // still read.
          fds[i].fd = -1;
          --open_count;
          continue;
        }
        (i == 0 ? out : errors).append(buf, n);
      }
    }
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
      *exit_code = WEXITSTATUS(status);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (err)
    *err = errors;
  return out;
}

}  // namespace test

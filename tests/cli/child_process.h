// Runs the built `korvane` program as a child process and collects its exit
// status and output, so that tests see exactly what a user would.
#ifndef KNI_TESTS_CLI_CHILD_PROCESS_H_
#define KNI_TESTS_CLI_CHILD_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kni::cli::testing {

struct ChildResult {
  bool exited = false;  // false: killed by a signal or by the time limit
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// The value of a "Name:" line of /proc/<pid>/status, or "" when the process
// or the line is gone.
inline std::string ProcStatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      const size_t begin = line.find_first_not_of(" \t", name.size() + 1);
      return begin == std::string::npos ? "" : line.substr(begin);
    }
  }
  return "";
}

// Whether the process blocks SIGINT, which korvane does before anything
// else: from then on a SIGINT is a cancel request, not the end.
inline bool BlocksSigint(pid_t pid) {
  const std::string mask = ProcStatusField(pid, "SigBlk");
  return !mask.empty() &&
         (std::stoull(mask, nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
}

inline int ThreadCount(pid_t pid) {
  const std::string threads = ProcStatusField(pid, "Threads");
  return threads.empty() ? 0 : std::stoi(threads);
}

// Polls condition every 10 ms until it holds or timeout passes.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Starts `binary args...` in cwd, calls while_running(pid) (if given) on
// this thread while the child's output is being collected on another, and
// waits for the child at most timeout; a child still running then is killed
// and reported as timed out. With stdout_file, the child's standard output
// goes to that file instead (/dev/full, say).
inline ChildResult RunChild(
    const std::string& binary, const std::vector<std::string>& args,
    const std::string& cwd,
    const std::function<void(pid_t)>& while_running = nullptr,
    std::chrono::milliseconds timeout = std::chrono::seconds(30),
    const std::string& stdout_file = "") {
  int out_pipe[2];
  int err_pipe[2];
  ChildResult result;
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int out = stdout_file.empty()
                        ? out_pipe[1]
                        : open(stdout_file.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) _exit(126);
    dup2(out, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // The test runner may block signals; the child starts as a shell would
    // start it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);

  std::thread reader([&] {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
      if (poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  });

  if (while_running) while_running(pid);
  int status = 0;
  const bool ended =
      WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    result.timed_out = true;
  }
  reader.join();
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace kni::cli::testing

#endif  // KNI_TESTS_CLI_CHILD_PROCESS_H_

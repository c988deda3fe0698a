// Runs a program as a child process for the tool's tests: given arguments, standard input text
// and working folder; collects exit status, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing.h"

namespace upperlim_tool::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs exe with args in folder cwd, feeding stdin_text on standard input.
inline ProcessResult RunProcess(const std::string& exe, const std::vector<std::string>& args,
                                const std::string& stdin_text, const std::string& cwd) {
  common::testing::TempDir io("upperlim-tool");
  const std::string in_path = io / "stdin", out_path = io / "stdout", err_path = io / "stderr";
  common::testing::WriteFile(in_path, stdin_text);
  std::vector<std::string> argv_store;
  argv_store.push_back(exe);
  for (const auto& a : args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ProcessResult r;
  int ws = 0;
  if (pid > 0 && ::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  r.out = common::testing::ReadFile(out_path);
  r.err = common::testing::ReadFile(err_path);
  return r;
}

}  // namespace upperlim_tool::testing

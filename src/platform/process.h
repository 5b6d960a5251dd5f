// Child processes with piped standard input and output, for stdio MCP
// servers. Standard error is discarded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/io.h"

namespace kes {

struct ProcessSpec {
  // A program without "/" is looked up in this process's own PATH.
  std::string program;
  std::vector<std::string> args;
  // The complete environment of the child, nothing else is passed.
  std::map<std::string, std::string> env;
};

// The variables MCP clients pass to every stdio server (HOME, LOGNAME, PATH,
// SHELL, TERM, USER), taken from our own environment when set. Servers that
// worked when the client started them (npx, uvx, scripts using
// /usr/bin/env) need these to find their interpreter.
std::map<std::string, std::string> DefaultServerEnvironment();

class PipeEnd;

class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program with pipes on its standard input and output.
  static Result<std::unique_ptr<ChildProcess>> Start(const ProcessSpec& spec);

  pid_t Pid() const { return pid_; }
  // The write end of the child's standard input / read end of its output.
  std::shared_ptr<io::Writer> Stdin() const { return stdin_; }
  std::shared_ptr<io::Reader> Stdout() const { return stdout_; }
  // Closes our ends of both pipes (the child then sees end of input).
  void ClosePipes();

  // Sends a signal; fails when the process is already gone.
  Status Signal(int signo);
  // Waits up to `timeout` for the process to end. Returns true once it has
  // ended; `status` then holds the outcome (error naming the exit status or
  // signal, or success for exit status 0).
  bool WaitFor(std::chrono::milliseconds timeout, Status* status);

 private:
  struct WaitState;
  ChildProcess(pid_t pid, int in_fd, int out_fd);

  pid_t pid_;
  std::shared_ptr<PipeEnd> in_;
  std::shared_ptr<PipeEnd> out_;
  std::shared_ptr<io::Writer> stdin_;
  std::shared_ptr<io::Reader> stdout_;
  std::shared_ptr<WaitState> wait_;
};

// Waits for the process to end; after `timeout` sends SIGTERM, after another
// `timeout` SIGKILL, and gives up after a third.
Status WaitForProcessOrTerminate(ChildProcess& process, std::chrono::milliseconds timeout);

}  // namespace kes

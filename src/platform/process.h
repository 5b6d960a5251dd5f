// Child processes with piped standard input and output, for stdio MCP
// servers. Standard error is discarded.
//
// Each child leads a process group of its own, and the group goes with it:
// signals go to the whole group, and whatever is left of the group when the
// child ends is killed before the child is reaped. A server's helpers (npx's
// node, a script's background jobs) would otherwise outlive it, holding its
// output pipe open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/io.h"

namespace kes {

struct LaunchDescription {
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
  static Result<std::unique_ptr<ChildProcess>> Start(const LaunchDescription& launch);
  // Start for an event loop: no thread waits for the child. Our pipe ends
  // are non-blocking, ExitHandle() becomes readable once the child has
  // ended, and Reap() then reaps it (a child left unreaped when this object
  // goes gets a waiting thread after all).
  static Result<std::unique_ptr<ChildProcess>> StartWatched(const LaunchDescription& launch);

  pid_t Pid() const { return pid_; }
  // The write end of the child's standard input / read end of its output.
  std::shared_ptr<io::Writer> Stdin() const { return stdin_; }
  std::shared_ptr<io::Reader> Stdout() const { return stdout_; }
  // Closes our end of the child's standard input: it sees the end of input
  // while we can still read what it writes.
  void CloseStdin();
  // Closes our ends of both pipes (the child then sees end of input). A
  // thread blocked reading the output returns with ErrClosed.
  void ClosePipes();

  // Our ends of the pipes (-1 once closed) and the exit handle of a
  // watched child (-1 otherwise).
  int StdinFd() const;
  int StdoutFd() const;
  int ExitHandle() const { return exitHandle_; }
  // Once the child has ended: kills what is left of its group and reaps it.
  // False while it still runs.
  bool Reap();

  // Sends a signal to the child's process group; fails when the child is
  // already gone.
  Status Signal(int signo);
  // Waits up to `timeout` for the process to end. Returns true once it has
  // ended; `status` then holds the outcome (error naming the exit status or
  // signal, or success for exit status 0).
  bool WaitFor(std::chrono::milliseconds timeout, Status* status);

 private:
  struct WaitState;
  ChildProcess(pid_t pid, int in_fd, int out_fd, int exitHandle);
  static Result<std::unique_ptr<ChildProcess>> start(const LaunchDescription& launch, bool watched);
  // Sees the child end, kills what is left of its group, then reaps it.
  static void awaitExit(pid_t pid, WaitState& state);
  // With the state's lock held, the child seen ended: the same last steps.
  static void reapEnded(pid_t pid, WaitState& state);

  pid_t pid_;
  std::shared_ptr<PipeEnd> in_;
  std::shared_ptr<PipeEnd> out_;
  std::shared_ptr<io::Writer> stdin_;
  std::shared_ptr<io::Reader> stdout_;
  std::shared_ptr<WaitState> wait_;
  std::thread waiter_;
  int exitHandle_ = -1;
};

// How a process ended under EndProcess.
struct ProcessEnding {
  bool ended = false;  // false: it outlived SIGKILL and the last wait
  int signal = 0;      // the last signal we had to send; 0 when it exited by itself
  Status status;       // its outcome as WaitFor gives it, or why it did not end
};

// Waits `exitTimeout` for the process to exit by itself, then sends SIGTERM
// and waits `signalTimeout`, then SIGKILL and waits `signalTimeout` again.
ProcessEnding EndProcess(ChildProcess& process, std::chrono::milliseconds exitTimeout,
                         std::chrono::milliseconds signalTimeout);

// EndProcess with one time-out for every step; only the outcome.
Status WaitForProcessOrTerminate(ChildProcess& process, std::chrono::milliseconds timeout);

}  // namespace kes

// What the end-to-end tests share: where the built program and the npm
// packages are, and running a program (the SDK client) to its end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"

extern char** environ;

namespace kes::e2e {

using namespace std::chrono_literals;

inline const std::string kProgram = KES_BINARY_DIR "/src/kestrune";
inline const std::string kE2E = KES_SOURCE_DIR "/tests/e2e";
inline const std::string kEverything = kE2E + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
// The client's steps of most end-to-end tests: list the tools, call echo.
inline const std::string kEchoSteps =
    R"([{"op":"listTools"},{"op":"callTool","name":"echo","arguments":{"message":"hi"}}])";

inline bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  for (auto dir : Split(path, ":")) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs a program to its end; its standard output, or nullopt when it did
// not end within the time-out or exited with a failure.
inline std::optional<std::string> runToEnd(std::vector<std::string> args, std::chrono::seconds timeout = 120s) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  auto output = std::async(std::launch::async, [fd = out[0]] {
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
    ::close(fd);
    return text;
  });
  auto exited = std::async(std::launch::async, [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  });
  if (exited.wait_for(timeout) != std::future_status::ready) {
    ::kill(pid, SIGKILL);
    return std::nullopt;
  }
  int status = exited.get();
  std::string text = output.get();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// Checks the client's report of kEchoSteps: the tool list has echo, and
// echo answered.
inline void expectEchoed(const std::optional<std::string>& output) {
  ASSERT_TRUE(output.has_value());
  auto doc = json::Parse(*output);
  ASSERT_TRUE(doc.has_value()) << *output;
  EXPECT_EQ(doc->find("error"), nullptr) << *output;
  const json::Value* results = doc->find("results");
  ASSERT_TRUE(results && results->isArray() && results->asArray().size() == 2) << *output;
  std::vector<std::string> tools;
  if (const json::Value* list = results->asArray()[0].find("tools"); list && list->isArray()) {
    for (const auto& t : list->asArray()) tools.push_back(t.asString());
  }
  EXPECT_NE(std::find(tools.begin(), tools.end(), "echo"), tools.end()) << *output;
  const json::Value* content = results->asArray()[1].find("content");
  ASSERT_TRUE(content && content->isArray() && !content->asArray().empty()) << *output;
  const json::Value* text = content->asArray()[0].find("text");
  ASSERT_TRUE(text) << *output;
  EXPECT_EQ(text->asString(), "Echo: hi");
}

}  // namespace kes::e2e

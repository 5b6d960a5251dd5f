#include "clientfiles/file_edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "clientfiles/client_file.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/process.h"

namespace kes {
namespace {

namespace fs = std::filesystem;

void writeAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The value the rewriter keeps under its own key, or -1.
long counterIn(const std::string& text) {
  const std::string key = "\"rewriterCounter\": ";
  const std::size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

class FileEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kes-file-edit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }

  std::string home_;
};

TEST_F(FileEditTest, EditIsRedoneOnTheBytesAnotherWriterLeft) {
  const std::string path = home_ + "/settings.json";
  writeAll(path, "one");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  int calls = 0;
  Status edited = EditClientFile(path, 1024, [&](std::string_view text) -> Result<std::string> {
    // The first time, another writer replaces the file after our read.
    if (++calls == 1) writeAll(path, "two");
    return std::string(text) + "+ours";
  });
  ASSERT_TRUE(edited) << edited.error().Message();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(readAll(path), "two+ours");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileEditTest, FileThatChangesAtEveryAttemptIsReportedAndKeepsTheOtherWritersBytes) {
  const std::string path = home_ + "/settings.json";
  writeAll(path, "0");
  int calls = 0;
  Status edited = EditClientFile(path, 1024, [&](std::string_view) -> Result<std::string> {
    writeAll(path, std::to_string(++calls));
    return std::string("ours");
  });
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().Message(), "client file keeps changing: " + path);
  EXPECT_EQ(calls, kClientFileEditAttempts);
  EXPECT_EQ(readAll(path), std::to_string(kClientFileEditAttempts));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator()), 1);
}

TEST_F(FileEditTest, ErrorsKeepTheirTexts) {
  const std::string missing = home_ + "/missing.json";
  Status read = EditClientFile(missing, 1024, [](std::string_view t) -> Result<std::string> { return std::string(t); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "failed to parse config: open " + missing + ": no such file or directory");
  const std::string path = home_ + "/settings.json";
  writeAll(path, "x");
  Status refused = EditClientFile(path, 1024, [](std::string_view) -> Result<std::string> { return Fail("no"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no");
  EXPECT_EQ(readAll(path), "x");
}

// Kestrune enables and disables a tool in ~/.claude.json again and again
// while a client rewrites the whole file in a tight loop. The client reads
// its own counter back at every turn: had an edit of ours been written over
// bytes that did not hold the client's last write, the counter would go
// back. Each of our edits lands or is reported.
TEST_F(FileEditTest, ClientRewritingItsFileInALoopLosesNoEditAndOursLandOrAreReported) {
  if (!onPath("node")) GTEST_SKIP() << "node is not installed";
  const std::string path = home_ + "/.claude.json";
  writeAll(path, R"({
  "numStartups": 1,
  "mcpServers": {
    "files": {
      "type": "stdio",
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-filesystem", "/tmp"],
      "env": {}
    }
  }
}
)");
  const std::string original = R"({
      "type": "stdio",
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-filesystem", "/tmp"],
      "env": {}
    })";
  MCPServer routed;
  routed.Command = "/usr/bin/kestrune";
  routed.Args = {"localhost:11211", "kestrune-files-abcde"};

  auto child = ChildProcess::Start(
      {"node", {KES_SOURCE_DIR "/tests/clientfiles/rewriter.mjs", path}, DefaultServerEnvironment()});
  ASSERT_TRUE(child) << child.error().Message();
  io::BufferedReader out((*child)->Stdout());
  auto ready = out.ReadLine(64);
  ASSERT_TRUE(ready && *ready == "ready\n");

  // Until both sides have made many edits while the other ran. The client
  // writes far more often than any real one, so most of our edits meet a
  // file that keeps changing and are reported; enough of them land.
  const long first = counterIn(readAll(path));
  int landed = 0, reported = 0, edits = 0;
  constexpr int kMinLanded = 20;
  constexpr long kMinClientWrites = 200;
  constexpr int kMaxEdits = 20000;
  while (edits < kMaxEdits && (landed < kMinLanded || counterIn(readAll(path)) < first + kMinClientWrites)) {
    Status edited =
        edits % 2 == 0 ? PutClientEntry(path, "files", routed) : RestoreClientEntry(path, "files", original);
    ++edits;
    if (edited) {
      ++landed;
    } else {
      ASSERT_EQ(edited.error().Message(), "client file keeps changing: " + path);
      ++reported;
    }
  }
  ASSERT_LT(edits, kMaxEdits);
  (*child)->CloseStdin();
  auto summary = out.ReadLine(256);
  ASSERT_TRUE(summary) << summary.error().Message();
  int writes = 0, lost = -1, theirsLanded = 0;
  ASSERT_EQ(std::sscanf(summary->c_str(), R"({"writes":%d,"lost":%d,"landed":%d})", &writes, &lost, &theirsLanded), 3)
      << *summary;
  Status ended;
  ASSERT_TRUE((*child)->WaitFor(std::chrono::seconds(30), &ended));
  EXPECT_TRUE(ended);

  EXPECT_EQ(lost, 0) << "the client's edit was written over " << lost << " times in " << writes << " writes";
  EXPECT_EQ(theirsLanded, writes);
  EXPECT_EQ(landed + reported, edits);
  std::printf("%d of our edits landed, %d reported; the client wrote %d times\n", landed, reported, writes);

  // Our edit after the client's last write keeps that write too.
  ASSERT_TRUE(PutClientEntry(path, "files", routed));
  const std::string last = readAll(path);
  EXPECT_EQ(counterIn(last), writes);
  auto entries = ReadClientFile(path);
  ASSERT_TRUE(entries && entries->size() == 1);
  EXPECT_EQ((*entries)[0].Server.Command, "/usr/bin/kestrune");
}

}  // namespace
}  // namespace kes

#include "clientfiles/repository.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kes {
namespace {

namespace fs = std::filesystem;

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    char pattern[] = "/tmp/kes-repository-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text;
  }
  void git(const std::string& folder, const std::string& args) {
    const std::string cmd = "git -C '" + root_ + "/" + folder + "' " + args + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::string root_;
};

TEST_F(RepositoryTest, FilesGitWouldShareAreSharedAndOthersAreNot) {
  write("outside/.cursor/mcp.json", "{}");
  write("repo/project/.mcp.json", "{}");
  write("repo/.vscode/mcp.json", "{}");
  write("repo/ignored/mcp.json", "{}");
  write("repo/back/mcp.json", "{}");
  write("repo/tracked/mcp.json", "{}");
  write("repo/.gitignore", "ignored/\nback/*\n!back/mcp.json\n");
  git("repo", "init -q .");
  git("repo", "add tracked/mcp.json");
  // Tracked, then ignored: still shared.
  write("repo/.gitignore", "ignored/\nback/*\n!back/mcp.json\ntracked/\n");
  write("repo/tracked/sub/.git", "gitdir: /nowhere\n");

  struct Case {
    const char* file;
    bool shared;
  };
  const Case cases[] = {
      {"outside/.cursor/mcp.json", false}, {"repo/project/.mcp.json", true}, {"repo/.vscode/mcp.json", true},
      {"repo/ignored/mcp.json", false},    {"repo/back/mcp.json", true},     {"repo/tracked/mcp.json", true},
  };
  for (const Case& c : cases) {
    auto got = IsSharedThroughGit(root_ + "/" + c.file);
    ASSERT_TRUE(got) << c.file << ": " << got.error().Message();
    EXPECT_EQ(*got, c.shared) << c.file;
  }
  // A ".git" file git cannot follow: git cannot tell, and says so.
  write("repo/tracked/sub/mcp.json", "{}");
  auto broken = IsSharedThroughGit(root_ + "/repo/tracked/sub/mcp.json");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("cannot tell whether git shares the file"), std::string::npos);
}

}  // namespace
}  // namespace kes

#include "platform/desktop_os.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/folders.h"

namespace kes {
namespace {

namespace fs = std::filesystem;

TEST(OpenerTest, OnlyWebAddressesGoToTheBrowser) {
  for (const char* address : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "kestrune://open", ""}) {
    SCOPED_TRACE(address);
    auto opened = OpenInBrowser(address);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Message(), "only web addresses can be opened in the browser");
  }
}

TEST(OpenerTest, AddressesAreLoggedWithoutQueryFragmentOrCredentials) {
  struct Case {
    std::string_view address, logged;
  };
  const Case cases[] = {
      {"https://kestrune.app/", "https://kestrune.app/"},
      {"https://auth.example/authorize?state=s&code_challenge=c", "https://auth.example/authorize"},
      {"http://127.0.0.1:9/callback#code=x", "http://127.0.0.1:9/callback"},
      {"https://user:secret@host.example/path?q", "https://host.example/path"},
      {"https://host.example/a@b", "https://host.example/a@b"},
      {"kestrune://auth-callback?code=c", "kestrune://auth-callback"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"mailto:someone@example.test?subject=x", "mailto:someone@example.test"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(AddressForLog(c.address), c.logged);
  }
}

TEST(OpenerTest, AMissingOpenerFailsWithItsName) {
  auto opened = OpenWithDefaultApp("/tmp", "kes-no-such-opener");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(), "exec: \"kes-no-such-opener\": No such file or directory");
  // An opener that exists runs with the target as its only argument.
  EXPECT_TRUE(OpenWithDefaultApp("/tmp", "true").has_value());
}

TEST(BundleVersionTest, TheBuildsVersionOrNone) {
  EXPECT_EQ(BundleVersion("1.2.3"), std::optional<std::string>("1.2.3"));
  EXPECT_EQ(BundleVersion(""), std::nullopt);
}

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/kes-folders-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
  }
  std::string root_;
};

TEST_F(FoldersTest, ListingKeepsFoldersAndFilesSortedAndNeverFollowsLinks) {
  write("b.json", "{}");
  write("a/inner.json", "{}");
  fs::create_symlink(root_ + "/a", root_ + "/link");
  auto listing = ListFolder(root_);
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->entries.size(), 2u);
  EXPECT_EQ(listing->entries[0].name, "a");
  EXPECT_TRUE(listing->entries[0].folder);
  EXPECT_EQ(listing->entries[1].name, "b.json");
  EXPECT_TRUE(listing->entries[1].regular);
  EXPECT_FALSE(ListFolder(root_ + "/link").has_value());
  auto followed = ListFolder(root_ + "/link", /*followLink=*/true);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->identity, ListFolder(root_ + "/a")->identity);
  EXPECT_FALSE(IsFolderNotLink(root_ + "/link"));
  EXPECT_TRUE(IsFolderNotLink(root_ + "/a"));
}

TEST_F(FoldersTest, BoundedReadsOfRegularFiles) {
  write("small.json", "{\"mcpServers\":{}}");
  write("big.json", std::string(100, 'x'));
  fs::create_symlink(root_ + "/small.json", root_ + "/link.json");
  auto accept = [](std::string_view) { return true; };
  auto refuse = [](std::string_view opening) { return !opening.starts_with("{\"m"); };
  struct Case {
    std::string name, file;
    std::function<bool(std::string_view)> opening;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"read whole", "small.json", accept, "{\"mcpServers\":{}}"},
      {"refused by its opening", "small.json", refuse, std::nullopt},
      {"too large", "big.json", accept, std::nullopt},
      {"a link", "link.json", accept, std::nullopt},
      {"a folder", "", accept, std::nullopt},
      {"missing", "none.json", accept, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadRegularFile(root_ + "/" + c.file, 64, 4, c.opening), c.want);
  }
}

TEST_F(FoldersTest, TheDesktopModuleIsFoundInTheInstalledLayoutThenBesideTheProgram) {
  const std::string module(kDesktopModuleName);
  struct Case {
    std::string name;
    std::vector<std::string> modules;  // where module files exist
    std::string want;                  // "" fails
  };
  const Case cases[] = {
      {"installed", {"usr/lib/kestrune/"}, "usr/lib/kestrune/"},
      {"build folder", {"usr/bin/"}, "usr/bin/"},
      {"both: the installed one", {"usr/bin/", "usr/lib/kestrune/"}, "usr/lib/kestrune/"},
      {"neither", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/usr");
    fs::create_directories(root_ + "/usr/bin");
    for (const std::string& folder : c.modules) write(folder + module, "");
    auto found = FindDesktopModule(root_ + "/usr/bin", "../lib/kestrune");
    if (c.want.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().Message(),
                "no " + module + " in " + root_ + "/usr/lib/kestrune or " + root_ + "/usr/bin");
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    EXPECT_EQ(*found, root_ + "/" + c.want + module);
  }
}

}  // namespace
}  // namespace kes

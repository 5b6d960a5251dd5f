#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

namespace kes {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kes-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static void writeRaw(const std::string& p, const std::string& bytes, mode_t mode = 0644) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ::chmod(p.c_str(), mode);
  }

  static std::string readRaw(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // Every entry of a folder, so leftovers such as temporary files show.
  static std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  std::string dir_;
  mode_t old_mask_ = 0;
};

TEST_F(FilesTest, ReplacesAndCreatesFilesWithoutLeftovers) {
  struct Case {
    const char* name;
    bool existing;
    mode_t existing_mode;
    mode_t default_mode;
    mode_t want_mode;
  };
  const Case cases[] = {
      {"new file gets default mode less umask", false, 0, 0666, 0644},
      {"new private file", false, 0, 0600, 0600},
      {"existing mode kept", true, 0640, 0666, 0640},
      {"existing read-only mode kept", true, 0444, 0666, 0444},
      {"existing wide mode kept over umask", true, 0666, 0600, 0666},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = path("file" + std::to_string(i++) + ".json");
    if (c.existing) writeRaw(target, "old contents that are longer than the new ones", c.existing_mode);
    ASSERT_TRUE(AtomicWriteFile(target, "new", c.default_mode));
    EXPECT_EQ(readRaw(target), "new");
    EXPECT_EQ(modeOf(target), c.want_mode);
  }
  EXPECT_EQ(entries(dir_),
            (std::set<std::string>{"file0.json", "file1.json", "file2.json", "file3.json", "file4.json"}));
}

TEST_F(FilesTest, WritesThroughSymbolicLinksKeepingThem) {
  fs::create_directory(path("real"));
  const std::string real = path("real/config.json");
  writeRaw(real, "old", 0600);
  // A relative link, a link to that link, and a link whose file is missing.
  ASSERT_EQ(::symlink("real/config.json", path("link1").c_str()), 0);
  ASSERT_EQ(::symlink(path("link1").c_str(), path("link2").c_str()), 0);
  ASSERT_EQ(::symlink("real/missing.json", path("dangling").c_str()), 0);

  struct Case {
    const char* link;
    std::string file;
    std::string link_target;
  };
  const Case cases[] = {
      {"link1", real, "real/config.json"},
      {"link2", real, path("link1")},
      {"dangling", path("real/missing.json"), "real/missing.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    std::string bytes = std::string("written via ") + c.link;
    ASSERT_TRUE(AtomicWriteFile(path(c.link), bytes, 0666));
    EXPECT_TRUE(fs::is_symlink(path(c.link)));
    EXPECT_EQ(fs::read_symlink(path(c.link)).string(), c.link_target);
    EXPECT_EQ(readRaw(c.file), bytes);
  }
  EXPECT_EQ(modeOf(real), 0600u);
  EXPECT_EQ(entries(path("real")), (std::set<std::string>{"config.json", "missing.json"}));
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"real", "link1", "link2", "dangling"}));
}

TEST_F(FilesTest, SymbolicLinkLoopIsAnError) {
  ASSERT_EQ(::symlink("b", path("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", path("b").c_str()), 0);
  auto st = AtomicWriteFile(path("a"), "x", 0666);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + path("a") + ": too many levels of symbolic links");
}

// Runs fn as an unprivileged user when we are root (root may write into any
// folder), returning the error text it reports ("" for success).
std::string runUnprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string result = "could not drop privileges";
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) result = fn();
    ssize_t ignored = ::write(fds[1], result.data(), result.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(FilesTest, FailureLeavesOriginalIntact) {
  const std::string target = path("config.json");
  writeRaw(target, "original", 0644);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  std::string message = runUnprivileged([&] {
    auto st = AtomicWriteFile(target, "replacement", 0666);
    return st ? std::string() : st.error().Message();
  });
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(message, "create temporary file in " + dir_ + ": permission denied");
  EXPECT_EQ(readRaw(target), "original");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"config.json"});
}

TEST_F(FilesTest, TemporaryNameTooLongFailsCleanly) {
  // The longest name a folder entry may have: the temporary name next to
  // it cannot be made, whoever we run as.
  const std::string target = path(std::string(255, 'n'));
  writeRaw(target, "original");
  auto st = AtomicWriteFile(target, "replacement", 0666);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "create temporary file in " + dir_ + ": file name too long");
  EXPECT_EQ(readRaw(target), "original");
  EXPECT_EQ(entries(dir_).size(), 1u);
}

TEST_F(FilesTest, WritingOverAFolderFails) {
  fs::create_directory(path("sub"));
  auto st = AtomicWriteFile(path("sub"), "x", 0666);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + path("sub") + ": is a directory");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"sub"});
}

TEST_F(FilesTest, ReadFileReadsAndRefuses) {
  writeRaw(path("small"), "hello");
  writeRaw(path("big"), std::string(100, 'x'));
  fs::create_directory(path("dir"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

  auto ok = ReadFile(path("small"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "hello");

  struct Case {
    std::string name;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"missing", kDefaultMaxFileBytes, "open " + path("missing") + ": no such file or directory"},
      {"dir", kDefaultMaxFileBytes, "read " + path("dir") + ": is a directory"},
      {"fifo", kDefaultMaxFileBytes, "read " + path("fifo") + ": not a regular file"},
      {"big", 99, "read " + path("big") + ": file is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadFile(path(c.name), c.max);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  auto missing = ReadFile(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
  EXPECT_FALSE(ReadFile(path("dir")).error().Is(ErrNotExist()));
}

}  // namespace
}  // namespace kes

namespace kes {
namespace {

// A file replaced only while it still is the version read: what another
// writer may do between the read and the write, and whether our bytes land.
// What a killed write leaves is removed at the next start, and nothing else:
// only this program's marked names, only beside the file named, only
// regular files, never through a link.
TEST_F(FilesTest, StaleTemporariesBesideAFileAreRemovedAndNothingElse) {
  writeRaw(path("mcp.json"), "{}");
  fs::create_directories(path("elsewhere"));
  writeRaw(path("elsewhere/secret"), "kept");
  struct Case {
    std::string name;
    bool removed;
    std::function<void(const std::string&)> make;
  };
  auto file = [](const std::string& p) { writeRaw(p, "copy", 0644); };
  const Case cases[] = {
      {".mcp.json.kestrune-tmp-0a1b2c3d", true, file},
      {".mcp.json.kestrune-tmp-ffffffff", true, file},
      {".mcp.json.kestrune-tmp-0a1b2c3", false, file},    // not our suffix
      {".mcp.json.kestrune-tmp-0a1b2c3dx", false, file},  // not our suffix
      {".mcp.json.kestrune-tmp-zzzzzzzz", false, file},
      {".other.json.kestrune-tmp-0a1b2c3d", false, file},  // beside another file
      {".mcp.json.tmp-0a1b2c3d", false, file},             // not our mark
      {"mcp.json.kestrune-tmp-0a1b2c3d", false, file},
      {".mcp.json.kestrune-tmp-11111111", false,
       [&](const std::string& p) { ASSERT_EQ(::symlink(path("elsewhere/secret").c_str(), p.c_str()), 0); }},
      {".mcp.json.kestrune-tmp-22222222", false, [](const std::string& p) { fs::create_directories(p); }},
  };
  for (const auto& c : cases) c.make(path(c.name));
  auto removed = RemoveStaleTemporaries(path("mcp.json"));
  ASSERT_TRUE(removed) << removed.error().Message();
  std::set<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::symlink_status(path(c.name)).type() == fs::file_type::not_found, c.removed);
    if (c.removed) expected.insert(path(c.name));
  }
  EXPECT_EQ(std::set<std::string>(removed->begin(), removed->end()), expected);
  EXPECT_EQ(readRaw(path("elsewhere/secret")), "kept");
  EXPECT_EQ(readRaw(path("mcp.json")), "{}");
}

// A write's temporary file has the program's mark and, until the rename,
// only its owner may read it; the file written keeps its own mode.
TEST_F(FilesTest, TemporariesAreMarkedAndTheFileKeepsItsMode) {
  writeRaw(path("mcp.json"), "old", 0644);
  ASSERT_TRUE(AtomicWriteFile(path("mcp.json"), "new", 0600));
  EXPECT_EQ(readRaw(path("mcp.json")), "new");
  EXPECT_EQ(modeOf(path("mcp.json")), 0644u);
  EXPECT_EQ(TempFilePrefix("mcp.json"), ".mcp.json.kestrune-tmp-");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"mcp.json"});
}

TEST_F(FilesTest, ReplacesOnlyTheVersionRead) {
  struct Case {
    const char* name;
    void (*between)(const std::string& file, const std::string& dir);
    bool replaced;
    std::string after;  // "" when the file is gone
  };
  const Case cases[] = {
      {"nobody", [](const std::string&, const std::string&) {}, true, "ours"},
      {"written in place, same size", [](const std::string& f, const std::string&) { writeRaw(f, "THEIRS", 0640); },
       false, "THEIRS"},
      {"renamed over",
       [](const std::string& f, const std::string& d) {
         writeRaw(d + "/other", "theirs", 0640);
         ASSERT_EQ(::rename((d + "/other").c_str(), f.c_str()), 0);
       },
       false, "theirs"},
      {"removed", [](const std::string& f, const std::string&) { ASSERT_EQ(::unlink(f.c_str()), 0); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("config.json");
    writeRaw(file, "theirs", 0640);
    auto read = ReadFileVersion(file);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->Bytes, "theirs");
    c.between(file, dir_);
    auto replaced = ReplaceFileIfUnchanged(file, *read, "ours");
    ASSERT_TRUE(replaced) << replaced.error().Message();
    EXPECT_EQ(*replaced, c.replaced);
    if (c.after.empty()) {
      EXPECT_EQ(entries(dir_), std::set<std::string>{});
    } else {
      EXPECT_EQ(readRaw(file), c.after);
      EXPECT_EQ(modeOf(file), 0640u);
      EXPECT_EQ(entries(dir_), std::set<std::string>{"config.json"});
    }
    ::unlink(file.c_str());
  }
}

TEST_F(FilesTest, ReplacingTheVersionReadThroughALinkKeepsTheLink) {
  writeRaw(path("real"), "theirs", 0600);
  ASSERT_EQ(::symlink("real", path("link").c_str()), 0);
  auto read = ReadFileVersion(path("link"));
  ASSERT_TRUE(read);
  auto replaced = ReplaceFileIfUnchanged(path("link"), *read, "ours");
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(readRaw(path("real")), "ours");
  EXPECT_EQ(modeOf(path("real")), 0600u);
}

}  // namespace
}  // namespace kes

namespace kes {
namespace {

TEST_F(FilesTest, FileLockHasOneHolderAtATime) {
  const std::string lockPath = path("instance.lock");
  auto first = TryLockFile(lockPath);
  ASSERT_TRUE(first && *first != nullptr);
  EXPECT_EQ(modeOf(lockPath), 0600u);
  auto second = TryLockFile(lockPath);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  first->reset();
  auto third = TryLockFile(lockPath);
  ASSERT_TRUE(third && *third != nullptr);
  auto folder = TryLockFile(path("missing/instance.lock"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "open " + path("missing/instance.lock") + ": no such file or directory");
}

}  // namespace
}  // namespace kes

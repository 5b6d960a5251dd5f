// The folder watch over a temporary folder: each way a program replaces a
// file is seen, a burst comes back as one batch, and the waiter wakes only
// for a change or wake().
#include "platform/folder_watch.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kes-folder-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/settings.json";
    std::ofstream(file_) << "{}";
    auto watch = FolderWatch::Create();
    ASSERT_TRUE(watch) << watch.error().Message();
    watch_ = std::move(*watch);
    ASSERT_TRUE(watch_->watchFolders({dir_}));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_, file_;
  std::unique_ptr<FolderWatch> watch_;
};

TEST_F(FolderWatchTest, EachWayOfReplacingAFileIsOneBatch) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"written in place", [](const std::string& f) { std::ofstream(f, std::ios::trunc) << "{\"a\":1}"; }},
      {"renamed over",
       [](const std::string& f) {
         std::ofstream(f + ".tmp") << "{\"b\":1}";
         ASSERT_EQ(::rename((f + ".tmp").c_str(), f.c_str()), 0);
       }},
      {"written three times",
       [](const std::string& f) {
         for (int i = 0; i < 3; ++i) std::ofstream(f, std::ios::trunc) << i;
       }},
      {"removed", [](const std::string& f) { fs::remove(f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::async(std::launch::async, [&] { return watch_->waitForChanges(50ms, 1s); });
    c.change(file_);
    auto batch = seen.get();
    ASSERT_TRUE(batch) << batch.error().Message();
    // The temporary file of a rename shows too; the watcher's user keeps
    // only the names it knows.
    EXPECT_NE(std::find(batch->begin(), batch->end(), file_), batch->end());
    EXPECT_EQ(std::count(batch->begin(), batch->end(), file_), 1);
  }
}

TEST_F(FolderWatchTest, AFileRewrittenWithoutPauseIsStillReported) {
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) std::ofstream(file_, std::ios::trunc) << i;
  });
  // Never settles: the batch ends at its limit all the same.
  auto batch = watch_->waitForChanges(1h, 100ms);
  stop = true;
  writer.join();
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, std::vector<std::string>{file_});
}

TEST_F(FolderWatchTest, WakeEndsTheWaitWithNothing) {
  auto seen = std::async(std::launch::async, [&] { return watch_->waitForChanges(50ms, 1s); });
  watch_->wake();
  auto batch = seen.get();
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->empty());
  EXPECT_EQ(watch_->wakeUps(), 1u);
}

// A wake (the settings know other files) that comes while a batch gathers
// ends the wait with what was seen so far: a change is never dropped.
TEST_F(FolderWatchTest, AWakeDuringABatchKeepsItsChanges) {
  std::ofstream(file_, std::ios::trunc) << "{\"changed\": true}";
  watch_->wake();
  auto batch = watch_->waitForChanges(1h, 1h);
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, std::vector<std::string>{file_});
}

TEST_F(FolderWatchTest, AMissingFolderIsNamed) {
  Status st = watch_->watchFolders({dir_, dir_ + "/gone"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "folders not watched: " + dir_ + "/gone (no such file or directory)");
}

}  // namespace
}  // namespace kes

#include "agent/internal/sink/collector/finisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/sys/disk.h"
#include "agent/internal/sys/file.h"

namespace sorix::sink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the finisher reported, in order.
struct Reports {
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::string> errors;  // empty text for a success

  FileFinisher::Done Callback(std::chrono::milliseconds delay = 0ms) {
    return [this, delay](const std::string& path, base::Result<void> r) {
      std::this_thread::sleep_for(delay);
      std::lock_guard lock(mu);
      paths.push_back(path);
      errors.push_back(r ? "" : r.error().message());
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return paths.size();
  }
};

class FileFinisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sorix-finisher-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file written in full under its temporary name, as the spool hands it
  // over.
  std::unique_ptr<sys::WritableFile> Written(const std::string& tmp,
                                             const std::string& body) {
    auto f = sys::RealDisk().CreateNew(tmp);
    EXPECT_TRUE(f) << f.error().message();
    if (!f) return std::make_unique<sys::File>();
    EXPECT_TRUE((*f)->Write(body));
    return std::move(*f);
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  fs::path dir_;
};

// Each file reaches its name whole, in hand-over order, and WaitIdle returns
// only once the last report is in, even when reports are slow.
TEST_F(FileFinisherTest, FinishesInOrderAndWaitIdleWaitsForTheLast) {
  Reports reports;
  FileFinisher fin(4, reports.Callback(20ms));
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "b" + std::to_string(i) + ".ndjson";
    fin.Finish(Written(Path("." + name + ".tmp"), "batch " + name),
               Path("." + name + ".tmp"), Path(name));
    want.push_back(Path(name));
  }
  fin.WaitIdle();
  ASSERT_EQ(reports.size(), want.size());
  EXPECT_EQ(reports.paths, want);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reports.errors[i], "") << want[i];
    EXPECT_EQ(Slurp(want[i]), "batch " + fs::path(want[i]).filename().string());
  }
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"))
        << e.path() << " left behind";
  }
}

// A file that cannot be renamed is reported with the rename's error and its
// temporary is removed; the files after it are finished all the same.
TEST_F(FileFinisherTest, AFailedRenameIsReportedAndTheRestGoOn) {
  Reports reports;
  FileFinisher fin(2, reports.Callback());
  const std::string tmp = Path(".a.tmp");
  const std::string nowhere = (dir_ / "missing" / "a.ndjson").string();
  fin.Finish(Written(tmp, "a"), tmp, nowhere);
  fin.Finish(Written(Path(".b.tmp"), "b"), Path(".b.tmp"), Path("b.ndjson"));
  fin.WaitIdle();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.paths[0], nowhere);
  EXPECT_TRUE(reports.errors[0].starts_with("rename " + tmp + ": "))
      << reports.errors[0];
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(nowhere));
  EXPECT_EQ(reports.errors[1], "");
  EXPECT_EQ(Slurp(Path("b.ndjson")), "b");
}

// With room for one file, a second hand-over waits until the first file's
// report has returned.
TEST_F(FileFinisherTest, AHandOverWaitsForRoom) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> reported{0};
  FileFinisher fin(1, [&](const std::string&, base::Result<void>) {
    if (reported++ == 0) released.wait();
  });
  fin.Finish(Written(Path(".a.tmp"), "a"), Path(".a.tmp"), Path("a"));
  auto second = std::async(std::launch::async, [&] {
    fin.Finish(Written(Path(".b.tmp"), "b"), Path(".b.tmp"), Path("b"));
  });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout)
      << "handed over while the first file was still being finished";
  release.set_value();
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
  fin.WaitIdle();
  EXPECT_EQ(reported.load(), 2);
  EXPECT_EQ(Slurp(Path("b")), "b");
}

// Ending the finisher finishes every file handed over first.
TEST_F(FileFinisherTest, EndingFinishesWhatIsPending) {
  Reports reports;
  {
    FileFinisher fin(8, reports.Callback(10ms));
    for (int i = 0; i < 5; ++i) {
      const std::string n = std::to_string(i);
      fin.Finish(Written(Path(".t" + n), n), Path(".t" + n), Path("f" + n));
    }
  }
  ASSERT_EQ(reports.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Slurp(Path("f" + std::to_string(i))), std::to_string(i));
  }
}

}  // namespace
}  // namespace sorix::sink

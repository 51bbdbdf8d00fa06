/*
 * Feeds lines straight into a LogFileBackend and reads back the active file and the collection of
 * rotated ones. The fixture supplies the folder, the collector and a clock that moves only when a
 * test changes it, so rotation by time needs no waiting. One group of tests covers appending and
 * the three occasions for rotation: size, noon and the end of the backend. The other puts
 * something unsuitable at the log path and checks that the backend refuses it and leaves it as it
 * was. Destroying a backend rotates as well, so it matters whether a check comes before or after
 * that.
 */
#include "logging_backend.h"
#include "test_support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/core/record_view.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Kestrin::Testing::ReadFile;
using Kestrin::Testing::WriteFile;

namespace fs = std::filesystem;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using Kestrin::Logging::LogFileBackend;
using Kestrin::Logging::LogFileSettings;
using Kestrin::Logging::UnsafeLogFileError;

// A log file and its collection in a folder of their own, with a clock the
// test sets.
class LogFileBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only the names are set here; neither the log file nor the collection exists yet.
        file_ = folder_ / "tovi_i.log";
        collection_ = folder_ / "tovi_logs";
    }

    // With the default limit of 1048576 bytes no test reaches a rotation by size unless it asks
    // for a smaller one.
    std::unique_ptr<LogFileBackend> Make(std::uintmax_t rotation_size = 1 << 20) {
        LogFileSettings settings;
        settings.file = file_.string();
        settings.rotation_size = rotation_size;
        settings.collector = boost::log::sinks::file::make_collector(
            boost::log::keywords::target = collection_.string(),
            boost::log::keywords::max_files = 100);
        // The clock reads now_ through the fixture at each call, so a test can move time under a
        // living backend. The backend must not outlive the fixture.
        settings.clock = [this] { return now_; };
        return std::make_unique<LogFileBackend>(std::move(settings));
    }

    static void Line(LogFileBackend& backend, const std::string& line) {
        // Bypasses the Boost.Log core, so an exception from the backend reaches the test directly.
        // The line is passed without a line break; the backend adds it.
        backend.consume(boost::log::record_view(), line);
    }

    std::vector<std::string> Collected() {
        std::vector<std::string> texts;
        // A missing folder means that nothing was rotated yet, or that a refusal left nothing to
        // collect.
        if (!fs::exists(collection_)) return texts;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(collection_)) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& path : files) texts.push_back(ReadFile(path));
        return texts;
    }

    Kestrin::Testing::TempDir temp_{"tovi-log"};
    fs::path folder_{temp_.Path()}, file_, collection_;
    // Two hours before noon, so a test that leaves the clock alone meets no rotation by time.
    ptime now_ = time_from_string("2019-09-12 10:00:00");
};

TEST_F(LogFileBackendTest, CreatesOrAppendsOneLinePerRecord) {
    WriteFile(file_, "earlier\n");
    auto backend = Make();
    Line(*backend, "first");
    Line(*backend, "second\twith tab");
    EXPECT_EQ(ReadFile(file_), "earlier\nfirst\nsecond\twith tab\n");
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::others_write, fs::perms::none);
}

TEST_F(LogFileBackendTest, RotatesBeforeTheFileWouldReachTheSizeLimit) {
    auto backend = Make(100);
    const std::string line(19, 'x');  // 20 bytes with the line break
    for (int i = 0; i < 12; ++i) Line(*backend, line);
    // 12 lines of 20 bytes: two rotated files of 4 lines (a fifth would make
    // 100), and 4 lines in the active file.
    const auto collected = Collected();
    ASSERT_EQ(collected.size(), 2u);
    for (const auto& text : collected) EXPECT_EQ(text.size(), 80u);
    // The backend is still alive here; its end would move these last 4 lines into the collection
    // too.
    EXPECT_EQ(ReadFile(file_).size(), 80u);
}

TEST_F(LogFileBackendTest, RotatesDailyAtNoon) {
    now_ = time_from_string("2019-09-12 11:59:59");
    auto backend = Make();
    Line(*backend, "before noon");
    // Noon has passed since the last line, so the file is rotated before this one is written.
    now_ = time_from_string("2019-09-12 12:00:01");
    Line(*backend, "after noon");
    // Almost a day later, but the next noon is still a minute away, so this line joins the file.
    now_ = time_from_string("2019-09-13 11:59:00");
    Line(*backend, "next morning");
    EXPECT_EQ(Collected(), std::vector<std::string>{"before noon\n"});
    EXPECT_EQ(ReadFile(file_), "after noon\nnext morning\n");
}

TEST_F(LogFileBackendTest, FinalRotationCollectsTheFile) {
    {
        // The backend ends with this block, and that is what triggers the final rotation.
        auto backend = Make();
        Line(*backend, "last words");
    }
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(Collected(), std::vector<std::string>{"last words\n"});
}

TEST_F(LogFileBackendTest, RefusesSymbolicLinksAndLeavesThemAlone) {
    const fs::path target = folder_ / "target";
    WriteFile(target, "precious\n");
    // The second link dangles: opening it for writing in the usual way would create the missing
    // file.
    for (const fs::path& pointee : {target, folder_ / "missing"}) {
        fs::remove(file_);
        fs::create_symlink(pointee, file_);
        auto backend = Make();
        // Making the backend did not throw; the path is judged only when it is opened.
        EXPECT_THROW(backend->Open(), UnsafeLogFileError) << pointee;
        // One refusal does not settle the matter: a later line is refused again.
        EXPECT_THROW(Line(*backend, "through the link"), UnsafeLogFileError) << pointee;
        // Ended before the checks, because the final rotation must not move the link either.
        backend.reset();
        EXPECT_TRUE(fs::is_symlink(file_));
        EXPECT_EQ(fs::read_symlink(file_), pointee);
    }
    EXPECT_EQ(ReadFile(target), "precious\n");
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
    EXPECT_TRUE(Collected().empty());
}

TEST_F(LogFileBackendTest, RefusesAHardLinkAndLeavesItsTargetAlone) {
    const fs::path target = folder_ / "target";
    WriteFile(target, "precious\n");
    // Both names now stand for the same regular file with the same owner, so nothing but the link
    // count of 2 sets it apart from an ordinary log.
    fs::create_hard_link(target, file_);
    auto backend = Make();
    EXPECT_THROW(backend->Open(), UnsafeLogFileError);
    EXPECT_THROW(Line(*backend, "through the link"), UnsafeLogFileError);
    backend.reset();
    EXPECT_EQ(ReadFile(target), "precious\n");
    EXPECT_TRUE(Collected().empty());
}

TEST_F(LogFileBackendTest, RefusesAFifoWithoutHanging) {
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    auto backend = Make();
    // Opening a pipe for writing without a reader either waits for one or, in non-blocking mode,
    // fails at once. The test expects the failure.
    EXPECT_THROW(backend->Open(), std::system_error);  // nobody reads it
    // With a reader in place the pipe can be opened, so now its type has to be the reason to
    // refuse. Non-blocking mode keeps this open from waiting for a writer.
    const int reader = open(file_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_THROW(backend->Open(), UnsafeLogFileError);
    close(reader);
}

TEST_F(LogFileBackendTest, RefusesAFileOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    WriteFile(file_, "theirs\n");
    // Root may write to the file whatever its mode, so permissions would not stop the backend;
    // only the owner gives a reason to refuse.
    ASSERT_EQ(chown(file_.c_str(), 65534, 65534), 0);
    auto backend = Make();
    EXPECT_THROW(backend->Open(), UnsafeLogFileError);
    backend.reset();
    EXPECT_EQ(ReadFile(file_), "theirs\n");
}

TEST_F(LogFileBackendTest, ReportsAFileThatCannotBeOpenedLineByLine) {
    // A folder at the log path cannot be opened for writing, not even by root.
    fs::create_directory(file_);
    auto backend = Make();
    EXPECT_THROW(Line(*backend, "one"), std::system_error);
    EXPECT_THROW(Line(*backend, "two"), std::system_error);
    fs::remove(file_);
    Line(*backend, "three");  // retried, and works once the path is usable
    // The two failed lines are lost, not kept for later.
    EXPECT_EQ(ReadFile(file_), "three\n");
}

TEST_F(LogFileBackendTest, CollectsOnlyItsOwnFile) {
    auto backend = Make(30);
    Line(*backend, "mine");
    // Another process rotated our file away and started a fresh one.
    fs::rename(file_, folder_ / "moved");
    WriteFile(file_, "someone else's line\n");
    Line(*backend, "a line that is due to rotate");
    // The file now at the path is not the one the backend opened, so it is not collected. The new
    // line is appended to it instead.
    EXPECT_TRUE(Collected().empty());
    EXPECT_EQ(ReadFile(folder_ / "moved"), "mine\n");
    EXPECT_EQ(ReadFile(file_), "someone else's line\na line that is due to rotate\n");
}

}  // namespace

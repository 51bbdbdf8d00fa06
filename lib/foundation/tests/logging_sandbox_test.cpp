/*
 * Runs the log function as a program would use it, with its fixed paths, real user ids and real
 * process exits. Each test prepares the file system as root, logs in a child that ends through
 * std::exit, and then has the parent inspect the files and the child's standard error. Two kinds
 * of failure are told apart by their messages: a log that cannot be set up is reported once, a
 * line that cannot be written is reported each time. RootLogSandboxTest adds the log that root
 * chooses for itself with UseRootLog before its first line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logging.h"
#include "test_support/files.h"

// Every test logs in a child process of its own (a death test), because the
// log is set up once per process. The parent never logs.
namespace {

using Kestrin::Testing::ReadFile;
using Kestrin::Testing::WriteFile;

namespace fs = std::filesystem;
using Kestrin::Logging::log;

// All tests share this one path, so two of them must not run at the same time.
const fs::path kLogFile = "/tmp/tovi_i.log";

size_t Count(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

// Matches standard error holding `line` exactly `times` times.
::testing::Matcher<const std::string&> Reports(const std::string& line, size_t times) {
    // Only the end of a line has to match, so other text may come before it. With 0 times the
    // matcher demands that the message is absent. The values are captured by copy, because the
    // matcher outlives this call.
    return ::testing::Truly(
        [=](const std::string& text) { return Count(text, line + "\n") == times; });
}

class LoggingSandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Root is needed to give files away and to start children that then drop to another user.
        // A fatal failure here keeps the test body from running.
        ASSERT_EQ(geteuid(), 0u) << "runs as root inside scripts/sandbox";
        // Earlier runs may have left a file, a folder or a link here. remove_all takes each of
        // them and removes a link without following it.
        fs::remove_all(kLogFile);
        std::string pattern = "/tmp/tovi-cwd-XXXXXX";
        // mkdtemp replaces the six X characters in place, which is why it gets a writable string.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // The collection folder "tovi_logs" is made in the working directory.
        work_ = pattern;
        // mkdtemp makes a folder for its owner alone; a child that gave up root must be able to
        // make the collection in it as well.
        fs::permissions(work_, fs::perms::all);
        ASSERT_EQ(chdir(work_.c_str()), 0);
    }
    void TearDown() override {
        // Leaves the working directory before it is removed.
        ASSERT_EQ(chdir("/"), 0);
        fs::remove_all(work_);
        fs::remove_all(kLogFile);
    }

    // What the last child wrote: the active file, or the file that the final
    // rotation moved into the collection at its exit.
    std::string Logged() {
        std::string text;
        if (fs::exists(work_ / "tovi_logs")) {
            // Directory order is unspecified, so with several rotated files the order of their
            // texts is not fixed.
            for (const auto& entry : fs::directory_iterator(work_ / "tovi_logs")) {
                text += ReadFile(entry.path());
            }
        }
        return text + ReadFile(kLogFile);
    }

    fs::path work_;
};

TEST_F(LoggingSandboxTest, WritesTimeStampedLinesAndAppends) {
    WriteFile(kLogFile, "earlier line\n");
    // The child ends with std::exit, which runs the destructors of static objects; _exit would
    // skip them and with them the final rotation. The parent sees the child's files but none of
    // its memory.
    EXPECT_EXIT(
        {
            log("Install completed");
            log("a", "b");
            log("Install failure: ", std::string("disk full"));
            log("multi\nline ", 42);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("error")));
    const std::string text = Logged();
    const std::string stamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\]: )";
    // The whole text must match, so each call gives exactly one stamp. The line break inside the
    // fourth message starts no new one.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("earlier line\n" + stamp + "Install completed\n" + stamp + "ab\n" + stamp +
                         "Install failure: disk full\n" + stamp + "multi\nline 42\n")))
        << text;
}

TEST_F(LoggingSandboxTest, ConcurrentFirstLinesAppearOnceEach) {
    constexpr int kThreads = 8;
    EXPECT_EXIT(
        {
            std::atomic<int> ready{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&ready, i] {
                    // Each thread counts itself in and then spins until all 8 are there, so that
                    // their first calls compete to set up the log.
                    ++ready;
                    while (ready < kThreads) std::this_thread::yield();
                    log("first line of thread ", i);
                });
            }
            for (auto& thread : threads) thread.join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), Reports("error setting up logging", 0));
    const std::string text = Logged();
    // Eight line breaks in all, together with one match per thread below, leave no room for lost,
    // doubled or mixed lines.
    EXPECT_EQ(Count(text, "\n"), static_cast<size_t>(kThreads)) << text;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(Count(text, "]: first line of thread " + std::to_string(i) + "\n"), 1u) << text;
    }
}

TEST_F(LoggingSandboxTest, UnwritableLogFileReportsEveryLineAndCarriesOn) {
    fs::create_directory(kLogFile);
    // The exit code 7 shows that the child got past all three failures to its own exit.
    EXPECT_EXIT(
        {
            log("one");
            log("two");
            log("three");
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), Reports("error logging", 3));
    // The folder is still there and nothing was put inside it.
    EXPECT_TRUE(fs::is_empty(kLogFile));
}

TEST_F(LoggingSandboxTest, UserCannotWriteRootsLogFile) {
    WriteFile(kLogFile, "root's line\n");
    fs::permissions(kLogFile, fs::perms(0644));
    // The group is given up first, because after setuid the process would no longer have the right
    // to change it. Exit code 1 marks a child that could not drop root, so it is not taken for a
    // logging result.
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) std::exit(1);
            log("one");
            log("two");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), Reports("error logging", 2));
    EXPECT_EQ(ReadFile(kLogFile), "root's line\n");
}

TEST_F(LoggingSandboxTest, SymbolicLinkAtTheLogPathIsLeftUntouched) {
    const fs::path target = "/tmp/chosen-by-someone";
    WriteFile(target, "precious\n");
    fs::create_symlink(target, kLogFile);
    // A link is refused when the log is set up. That is reported once, and the second line adds no
    // message of its own, unlike with the folder or the file without write permission above.
    EXPECT_EXIT(
        {
            log("one");
            log("two");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(Reports("error setting up logging", 1), Reports("error logging", 0)));
    EXPECT_TRUE(fs::is_symlink(kLogFile));
    EXPECT_EQ(fs::read_symlink(kLogFile), target);
    EXPECT_EQ(ReadFile(target), "precious\n");
    // The collection may exist, but it has to be empty: the final rotation must not have moved the
    // link or its target there.
    EXPECT_FALSE(fs::exists(work_ / "tovi_logs") && !fs::is_empty(work_ / "tovi_logs"));
    fs::remove(target);
}

TEST_F(LoggingSandboxTest, FileOfAnotherUserIsLeftUntouched) {
    WriteFile(kLogFile, "planted\n");
    ASSERT_EQ(chown(kLogFile.c_str(), 65534, 65534), 0);
    // Root could write to this file despite its owner, so only a check of the owner can keep the
    // line out.
    EXPECT_EXIT(
        {
            log("one");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), Reports("error setting up logging", 1));
    EXPECT_EQ(ReadFile(kLogFile), "planted\n");
    EXPECT_EQ(fs::status(kLogFile).type(), fs::file_type::regular);
}

// The log may hold what only its user should see: another local user reads none of it, whether
// the file is new or an earlier, laxer writer left it readable.
TEST_F(LoggingSandboxTest, OnlyItsUserCanReadTheLog) {
    // The second round starts with a file that the child's user owns but everyone can read, so
    // opening it is not enough: its mode has to be narrowed to 0600. The exit code tells what went
    // wrong: 1 for dropping root, 2 for a missing file, 3 for a wrong mode or owner.
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "a file of the user's, readable by all" : "no file yet");
        fs::remove_all(kLogFile);
        if (earlier) {
            WriteFile(kLogFile, "earlier\n");
            ASSERT_EQ(chown(kLogFile.c_str(), 65534, 65534), 0);
            fs::permissions(kLogFile, fs::perms(0644));
        }
        // The mode is read before exit, which rotates the file away.
        EXPECT_EXIT(
            {
                if (setgid(65534) != 0 || setuid(65534) != 0) std::exit(1);
                log("a secret");
                struct stat status {};
                if (lstat(kLogFile.c_str(), &status) != 0) std::exit(2);
                std::exit((status.st_mode & 0777) == 0600 && status.st_uid == 65534 ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("error")));
        // The parent is still root and can read the file despite its mode.
        EXPECT_NE(Logged().find("a secret"), std::string::npos);
    }
}

// Root's file is another user's too: a user's process never adds to one it may write.
TEST_F(LoggingSandboxTest, AUserLeavesAFileOfRootsAlone) {
    WriteFile(kLogFile, "root's line\n");
    // The mode lets everyone write, so the open itself would succeed and the owner is the only
    // reason to refuse. With 0644, in the earlier test, it was the system that refused.
    fs::permissions(kLogFile, fs::perms(0666));
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) std::exit(1);
            log("one");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), Reports("error setting up logging", 1));
    EXPECT_EQ(ReadFile(kLogFile), "root's line\n");
}

TEST_F(LoggingSandboxTest, RotatesIntoTheCollectionAtTenMebibytes) {
    constexpr size_t kLimit = 10485760;
    // The stamp takes 30 bytes, the filler 990, the space and the line break 2, the number 1 to 5,
    // so a line has 1023 to 1027 bytes. 11264 of them come to about 11.5 million bytes: enough to
    // pass the limit once, but not twice.
    constexpr int kLines = 11 * 1024;  // about 11 MiB of lines of about 1 KiB
    EXPECT_EXIT(
        {
            const std::string filler(990, 'x');
            for (int i = 0; i < kLines; ++i) log(filler, " ", i);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("error")));
    // The size rotation and the final rotation at exit each left one file.
    std::vector<uintmax_t> sizes;
    std::string text;
    for (const auto& entry : fs::directory_iterator(work_ / "tovi_logs")) {
        sizes.push_back(fs::file_size(entry.path()));
        text += ReadFile(entry.path());
    }
    ASSERT_EQ(sizes.size(), 2u);
    std::sort(sizes.begin(), sizes.end());
    EXPECT_LT(sizes[1], kLimit);
    // A rotation happens when the next line no longer fits. As no line is longer than 1027 bytes,
    // the full file ends less than 2048 bytes short of the limit.
    EXPECT_GT(sizes[1], kLimit - 2048);
    // Counted over both files, so no line was lost or written twice at the switch.
    EXPECT_EQ(Count(text, "\n"), static_cast<size_t>(kLines));
    EXPECT_FALSE(fs::exists(kLogFile));
}

// Root's own log, as the helper writes it.
const fs::path kRootLogFolder = "/Library/Logs/tovi-test";
// The log and its collection share a parent folder, which has to be made along with them.
const fs::path kRootLog = kRootLogFolder / "root.log";
const fs::path kRootCollection = kRootLogFolder / "rotated";

// Adds a clean /Library/Logs to the base fixture. The whole folder is removed and not just the
// part below it, so a test starts with none of the log folders unless it plants them.
class RootLogSandboxTest : public LoggingSandboxTest {
  protected:
    void SetUp() override {
        LoggingSandboxTest::SetUp();
        fs::remove_all("/Library/Logs");
    }
    void TearDown() override {
        fs::remove_all("/Library/Logs");
        LoggingSandboxTest::TearDown();
    }
};

TEST_F(RootLogSandboxTest, LinesGoToRootsFileInFoldersItMakesAndRotateBesideIt) {
    // A user's file at the shared path, as the Installer leaves it, is not root's concern.
    WriteFile(kLogFile, "user's line\n");
    // Had root's lines gone to the shared path, this file of another user would have been refused
    // and an error reported.
    ASSERT_EQ(chown(kLogFile.c_str(), 65534, 65534), 0);
    EXPECT_EXIT(
        {
            if (!Kestrin::Logging::UseRootLog(kRootLog, kRootCollection)) std::exit(1);
            log("Install request 65 refused: not a launchd job");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("error")));
    EXPECT_EQ(ReadFile(kLogFile), "user's line\n");
    for (const auto& folder : {fs::path("/Library/Logs"), kRootLogFolder, kRootCollection}) {
        struct stat status {};
        // lstat does not follow links, so a link to a folder would not pass as one.
        ASSERT_EQ(lstat(folder.c_str(), &status), 0) << folder;
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << folder;
        EXPECT_EQ(status.st_uid, 0u) << folder;
        // 022 are the write bits of group and others: only root may change what is in these
        // folders.
        EXPECT_EQ(status.st_mode & 022, 0u) << folder;
    }
    // The final rotation at exit moved the file into the collection.
    EXPECT_FALSE(fs::exists(kRootLog));
    std::string text;
    for (const auto& entry : fs::directory_iterator(kRootCollection)) {
        struct stat status {};
        ASSERT_EQ(lstat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 0u);
        // Unlike the user's log with its mode of 0600, root's log can be read by everyone, though
        // only root can write it.
        EXPECT_EQ(status.st_mode & 0777, 0644u);
        text += ReadFile(entry.path());
    }
    EXPECT_THAT(text, ::testing::EndsWith("]: Install request 65 refused: not a launchd job\n"));
    EXPECT_FALSE(fs::exists(work_ / "tovi_logs"));
}

// A folder on the way that a user could change is never written into, nor followed when it is a
// link.
TEST_F(RootLogSandboxTest, FolderAUserCouldChangeIsRefused) {
    const fs::path elsewhere = "/tmp/users-folder";
    // The plant step returns nothing because the ASSERT macros leave the enclosing function with a
    // plain return. A failure inside it therefore ends only that step.
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"link to a user's folder",
         [&] {
             fs::create_directories("/Library");
             fs::create_directory_symlink(elsewhere, "/Library/Logs");
         }},
        {"a user's folder",
         [&] {
             fs::create_directories(kRootLogFolder);
             ASSERT_EQ(chown(kRootLogFolder.c_str(), 65534, 65534), 0);
         }},
        {"a folder others may write",
         [&] {
             fs::create_directories(kRootLogFolder);
             fs::permissions(kRootLogFolder, fs::perms(0777));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts afresh, so a folder, owner or mode planted by one case cannot decide
        // the next.
        fs::remove_all("/Library/Logs");
        fs::remove_all(elsewhere);
        fs::create_directory(elsewhere);
        ASSERT_EQ(chown(elsewhere.c_str(), 65534, 65534), 0);
        c.plant();
        // The result of UseRootLog is ignored on purpose here: the child logs on after the
        // refusal, so the checks below can show that its lines reach neither the planted folder
        // nor the shared log.
        EXPECT_EXIT(
            {
                Kestrin::Logging::UseRootLog(kRootLog, kRootCollection);
                log("one");
                log("two");
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), ::testing::HasSubstr("error"));
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // In the first case this path leads through the link, so it would also find a file made in
        // the user's folder.
        EXPECT_FALSE(fs::exists(kRootLog));
        EXPECT_FALSE(fs::exists(kLogFile)) << "root's lines went to the shared log";
    }
    fs::remove_all(elsewhere);
}

TEST_F(RootLogSandboxTest, ChosenAfterTheFirstLineItChangesNothing) {
    // The first line has already set up the log for this process, so UseRootLog must return false.
    // Exit code 1 would mean that it claimed success.
    EXPECT_EXIT(
        {
            log("first");
            if (Kestrin::Logging::UseRootLog(kRootLog, kRootCollection)) std::exit(1);
            log("second");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("error")));
    // The second line follows the first into the shared log, and the last check shows that the
    // late call did not even make root's folder.
    EXPECT_THAT(Logged(), ::testing::EndsWith("]: second\n"));
    EXPECT_FALSE(fs::exists(kRootLogFolder));
}

}  // namespace

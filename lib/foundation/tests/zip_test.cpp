/*
 * Builds small archives in memory, writes them under a temporary root, unpacks them into its
 * "dest" folder, and checks the error code together with what is left on disk. The fixture turns a
 * ZipException into its code and keeps its text, so success and failure are tested through one
 * call. Entries are extracted in archive order, and many tests rely on that: a good entry placed
 * before a bad one must survive the failure. Loops that reuse the destination empty it first,
 * since leftovers would blur the result.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zip.h"
#include "test_support/files.h"
#include "test_support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
namespace Zip = Kestrin::Utilities::Zip;
using ZipBuilder::Entry;

using Kestrin::Testing::ReadFile;
using Kestrin::Testing::WriteFile;

// Returns exactly `size` bytes of text that is the same on every call, so a test can build the
// expected content again instead of keeping it. The number varies from line to line (0, 919, 838,
// ...), which keeps the text from being one repeated line; resize() cuts the last line to fit.
std::string Sample(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) {
        text += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
    }
    text.resize(size);
    return text;
}

class ZipTest : public ::testing::Test {
  protected:
    // The folder is only named here, not created, so a test can tell whether unpacking made it.
    void SetUp() override { dest_ = root_ / "dest"; }

    std::string Write(const std::string& bytes, const std::string& name = "archive.zip") {
        const fs::path path = root_ / name;
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before its path is returned. A second call with the same name overwrites the
        // earlier archive.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // Returns 0 on success, else the exception's code. UnzipFile opens a new handle each time, so
    // claimed names and the count of written bytes do not carry over between calls. A success
    // leaves text_ as it was.
    int32_t UnzipCode(const std::string& archive, const Zip::UnzipOptions& options = {}) {
        try {
            Zip::UnzipFile(archive, dest_.string(), options);
        } catch (const Zip::ZipException& e) {
            text_ = e.text;
            return e.code;
        }
        return 0;
    }

    // The text of the last failure.
    std::string text_;

    // Must stay above root_, whose initializer reads its path.
    Kestrin::Testing::TempDir temp_{"zip-test"};
    fs::path root_{temp_.Path()};
    fs::path dest_;
};

TEST_F(ZipTest, EmptyArchiveExtractsNothing) {
    EXPECT_EQ(UnzipCode(Write(ZipBuilder::Build({}))), 0);
    // Without entries ExtractAll returns before it opens the destination, so not even the folder
    // appears.
    EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(ZipTest, EveryMethodDecodesToTheSameBytes) {
    // Larger than the 256 KiB (262144 byte) copy buffer and the 64 KiB decode buffer, so every
    // decoder has to hand over its output in several pieces.
    const std::string content = Sample(300000);
    std::vector<Entry> entries;
    for (uint16_t method : {0, 8, 12, 14, 95}) {
        Entry entry;
        entry.name = "m" + std::to_string(method);
        entry.content = content;
        entry.method = method;
        entries.push_back(entry);
    }
    entries.push_back(Entry{.name = "empty", .content = "", .method = 12});
    ASSERT_EQ(UnzipCode(Write(ZipBuilder::Build(entries))), 0);
    for (const char* name : {"m0", "m8", "m12", "m14", "m95"}) {
        EXPECT_EQ(ReadFile(dest_ / name), content) << name;
    }
    EXPECT_EQ(fs::file_size(dest_ / "empty"), 0u);
}

TEST_F(ZipTest, NestedFileWithoutDirectoryEntries) {
    // No entry announces "a" or "a/b", so creating the file has to create them. The trailing slash
    // alone makes "d/" a folder.
    ASSERT_EQ(UnzipCode(Write(ZipBuilder::Build({Entry{.name = "a/b/c.txt", .content = "deep"},
                                                 Entry{.name = "d/", .content = ""}}))),
              0);
    EXPECT_EQ(ReadFile(dest_ / "a/b/c.txt"), "deep");
    EXPECT_TRUE(fs::is_directory(dest_ / "d"));
}

unsigned Mode(const fs::path& path) {
    struct stat status {};
    // The failure value has a bit outside the 07777 mask, so a missing file can never match an
    // expected mode.
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 01000000;
}

TEST_F(ZipTest, ModesAndDatesAreRestored) {
    Entry tool{.name = "bin/tool", .content = "#!/bin/sh\n", .unix_mode = 0100755};
    Entry dos{.name = "dos.txt", .content = "no unix bits", .unix_mode = 0};
    Entry stamped{.name = "stamped", .content = "x", .unix_mtime = 1600000000};
    ASSERT_EQ(UnzipCode(Write(ZipBuilder::Build({tool, dos, stamped}))), 0);

    EXPECT_EQ(Mode(dest_ / "bin/tool"), 0755u);
    EXPECT_EQ(Mode(dest_ / "dos.txt"), 0u);
    struct stat status {};
    ASSERT_EQ(stat((dest_ / "stamped").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, 1600000000);

    // Without the timestamp field the DOS date counts, as local time.
    struct tm local {};
    local.tm_year = 2025 - 1900;
    // Months count from 0, so this is 15 April 2025 at 12:00.
    local.tm_mon = 3;
    local.tm_mday = 15;
    local.tm_hour = 12;
    // Lets mktime decide whether summer time applies, as ReadDates does. A fixed 0 could be an
    // hour off in zones that observe it in April.
    local.tm_isdst = -1;
    ASSERT_EQ(stat((dest_ / "bin/tool").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, mktime(&local));
}

// Whatever the archive stores and whatever the umask, nothing unpacked is writable by group or
// others or carries set-id bits.
TEST_F(ZipTest, StoredModesAreMaskedToOwnerWritable) {
    // With a zero umask the system removes no bits, so the modes checked below are the unpacker's
    // own doing.
    const mode_t umask_before = umask(0);
    const int32_t code = UnzipCode(Write(ZipBuilder::Build({
        Entry{.name = "open/", .content = "", .unix_mode = 040777},
        Entry{.name = "open/shared", .content = "x", .unix_mode = 0100666},
        Entry{.name = "implicit/everyone", .content = "x", .unix_mode = 0100777},
        Entry{.name = "setuid", .content = "x", .unix_mode = 0104777},
        Entry{.name = "setgid_sticky", .content = "x", .unix_mode = 0103775},
    })));
    // Restored before the assertion, which would leave the test on failure and pass the zero umask
    // on to later tests.
    umask(umask_before);
    ASSERT_EQ(code, 0);
    // Expected modes are the stored ones limited to 0755: 0666 becomes 0644, and 04777 loses its
    // set-id bit. "implicit" has no entry of its own and gets its mode as a created parent.
    for (const auto& [path, mode] :
         std::vector<std::pair<std::string, unsigned>>{{"open", 0755},
                                                       {"open/shared", 0644},
                                                       {"implicit", 0755},
                                                       {"implicit/everyone", 0755},
                                                       {"setuid", 0755},
                                                       {"setgid_sticky", 0755}}) {
        EXPECT_EQ(Mode(dest_ / path), mode) << path;
    }
}

TEST_F(ZipTest, RepeatedNamesAreRefusedAndTheFirstStays) {
    // All three spellings reduce to the single component "a", and names are compared in that form.
    // The comparison comes before any file is created, so the first content stays.
    for (const std::string second : {"a", "./a", "a/"}) {
        fs::remove_all(dest_);
        const auto archive = Write(ZipBuilder::Build(
            {Entry{.name = "a", .content = "first"}, Entry{.name = second, .content = "second"}}));
        EXPECT_EQ(UnzipCode(archive), Zip::kErrorDuplicateEntry) << second;
        EXPECT_EQ(ReadFile(dest_ / "a"), "first") << second;
    }
    // The same name in two folders is no repetition.
    ASSERT_EQ(UnzipCode(Write(ZipBuilder::Build(
                  {Entry{.name = "x/a", .content = "1"}, Entry{.name = "y/a", .content = "2"}}))),
              0);
}

TEST_F(ZipTest, EntriesLeavingTheDestinationAreRefused) {
    fs::create_directories(root_ / "outside");
    // The first two contain "..", which is refused wherever it stands, and the third is absolute.
    // The last two meet the symbolic link planted below, once as a parent folder and once as the
    // target itself.
    for (const std::string name :
         {"../evil", "ok/../../evil", "/tmp/evil-zip-test", "link/evil", "link"}) {
        // Removes the link from the previous round but not the folder it points to.
        fs::remove_all(dest_);
        fs::create_directories(dest_);
        fs::create_directory_symlink(root_ / "outside", dest_ / "link");
        const std::string archive = Write(ZipBuilder::Build(
            {Entry{.name = "first", .content = "1"}, Entry{.name = name, .content = "bad"}}));
        EXPECT_EQ(UnzipCode(archive), Zip::kErrorUnsafeEntry) << name;
        EXPECT_EQ(ReadFile(dest_ / "first"), "1") << name;
        EXPECT_FALSE(fs::exists(root_ / "evil")) << name;
        EXPECT_FALSE(fs::exists("/tmp/evil-zip-test")) << name;
        EXPECT_TRUE(fs::is_empty(root_ / "outside")) << name;
    }
}

TEST_F(ZipTest, BrokenArchivesFailWithACode) {
    const std::string good =
        ZipBuilder::Build({Entry{.name = "a", .content = Sample(5000)},
                           Entry{.name = "b", .content = Sample(5000), .method = 12}});
    // The text tells a missing file from a damaged archive, with the code.
    EXPECT_EQ(UnzipCode((root_ / "missing.zip").string()), Zip::kErrorOpen);
    EXPECT_EQ(text_, "cannot open: " + (root_ / "missing.zip").string() +
                         ": No such file or directory (-111)");
    EXPECT_EQ(UnzipCode(Write("not an archive at all")), Zip::kErrorArchiveOpen);
    EXPECT_EQ(text_, "cannot read the archive's directory (-110)");
    // The directory sits at the end of an archive, so the first half lacks it.
    EXPECT_EQ(UnzipCode(Write(good.substr(0, good.size() / 2))), Zip::kErrorArchiveOpen);

    // Central directory intact, second entry's data cut short.
    std::string cut = good;
    // Starting at 4 skips the first entry's signature at offset 0.
    const size_t second = cut.find("PK\x03\x04", 4);
    ASSERT_NE(second, std::string::npos);
    // A local header has 30 fixed bytes and the name "b" adds one, so offset 60 lies beyond both.
    // Forty bytes replace forty, which keeps the central directory at its recorded offset.
    cut.replace(second + 60, 40, 40, '\0');
    EXPECT_EQ(UnzipCode(Write(cut)), Zip::kErrorData);
    EXPECT_EQ(text_, "entry \"b\": damaged compressed data (-120)");
    EXPECT_EQ(ReadFile(dest_ / "a"), Sample(5000));
    EXPECT_FALSE(fs::exists(dest_ / "b"));

    // The data decodes well here and only the stored checksum is wrong. That shows after the whole
    // file has been written, so the file must be discarded again.
    for (uint16_t method : {0, 8, 12, 95}) {
        fs::remove_all(dest_);
        Entry bad{.name = "bad", .content = Sample(2000), .method = method, .corrupt_crc = true};
        EXPECT_EQ(UnzipCode(Write(ZipBuilder::Build({bad}))), Zip::kErrorCrc) << method;
        EXPECT_FALSE(fs::exists(dest_ / "bad")) << method;
    }
}

// The method is checked before the output file is created, and the content is never decoded.
TEST_F(ZipTest, UnknownMethodWritesNothing) {
    const std::string archive =
        Write(ZipBuilder::Build({Entry{.name = "zstd", .content = "compressed?", .method = 93}}));
    EXPECT_EQ(UnzipCode(archive), Zip::kErrorUnsupportedMethod);
    EXPECT_FALSE(fs::exists(dest_ / "zstd"));
    EXPECT_THROW(Zip::OpenZipHandle(archive, 2), Zip::ZipException);
}

TEST_F(ZipTest, SizeBoundStopsTheExtraction) {
    const std::string archive =
        Write(ZipBuilder::Build({Entry{.name = "a", .content = Sample(4000)},
                                 Entry{.name = "b", .content = Sample(4000)}}));
    // After "a" the budget is 6000 - 4000 = 2000 bytes, less than the 4000 that "b" declares.
    EXPECT_EQ(UnzipCode(archive, {.password = "", .max_total_bytes = 6000}), Zip::kErrorTooLarge);
    EXPECT_TRUE(fs::exists(dest_ / "a"));
    EXPECT_FALSE(fs::exists(dest_ / "b"));
}

TEST_F(ZipTest, SizeBoundRefusesAnEntryThatDeclaresTooMuchBeforeWritingIt) {
    // One declared byte over the bound: nothing of the entry is written.
    const std::string archive =
        Write(ZipBuilder::Build({Entry{.name = "a", .content = Sample(4001)}}));
    EXPECT_EQ(UnzipCode(archive, {.password = "", .max_total_bytes = 4000}), Zip::kErrorTooLarge);
    EXPECT_FALSE(fs::exists(dest_ / "a"));
}

// An existing file is replaced by a new one, so that a hard link planted at the target never
// carries the archive's bytes or modes to the file it shares.
TEST_F(ZipTest, ExistingFilesAreReplacedNotWrittenThrough) {
    fs::create_directories(dest_);
    // Longer than the new content, so overwriting in place without truncation would leave a
    // visible tail.
    WriteFile(dest_ / "a", "old content that is longer");
    WriteFile(root_ / "elsewhere", "keep");
    // Differs from the archive's 0755, so a mode set through the shared file would show.
    chmod((root_ / "elsewhere").c_str(), 0600);
    fs::create_hard_link(root_ / "elsewhere", dest_ / "linked");
    ASSERT_EQ(UnzipCode(Write(ZipBuilder::Build(
                  {Entry{.name = "a", .content = "new"},
                   Entry{.name = "linked", .content = "archive", .unix_mode = 0100755}}))),
              0);
    EXPECT_EQ(ReadFile(dest_ / "a"), "new");
    EXPECT_EQ(ReadFile(dest_ / "linked"), "archive");
    EXPECT_EQ(ReadFile(root_ / "elsewhere"), "keep");
    EXPECT_EQ(Mode(root_ / "elsewhere"), 0600u);
    // A count of one proves that the target is now a file of its own.
    EXPECT_EQ(fs::hard_link_count(dest_ / "linked"), 1u);
}

}  // namespace

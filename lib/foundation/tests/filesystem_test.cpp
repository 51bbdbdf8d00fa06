/*
 * Checks the Directory, File and Path helpers against a real file system. Each FilesystemTest gets
 * a temporary folder of its own, and At and Write name and fill entries below it. The directory
 * tests centre on symbolic links, which have to be told apart from the folders they point to, and
 * on missing paths. The file tests cover moving, removing and memory mapping, where a refusal is a
 * null pointer or an exception with a fixed message. The path tests are pure string checks, apart
 * from those that set HOME.
 */
#include "foundation/filesystem.h"
#include "test_support/files.h"

#include <fcntl.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;
using namespace Kestrin::Utilities;

namespace {

class FilesystemTest : public ::testing::Test {
  protected:
    std::string At(const std::string& name) const { return (root_ / name).string(); }
    // The stream is a temporary, closed at the end of the statement, so the text is on file when
    // this returns. The parent folder must exist already; a failed open goes unreported.
    void Write(const std::string& name, const std::string& text = "x") const {
        std::ofstream(At(name)) << text;
    }

    // Members are initialised in the order they are declared, and root_ reads temp_, so temp_ has
    // to stay first.
    Kestrin::Testing::TempDir temp_{"fs-test"};
    fs::path root_{temp_.Path()};
};

TEST_F(FilesystemTest, LinksCountAsDirectoriesOnlyWhenFollowed) {
    fs::create_directory(At("dir"));
    fs::create_directory_symlink(At("dir"), At("link"));
    Write("file");

    EXPECT_TRUE(Directory::IsDirectory(At("dir")));
    EXPECT_TRUE(Directory::DirectoryExists(At("dir")));
    // IsDirectory judges the link itself, while DirectoryExists judges what it points to.
    EXPECT_FALSE(Directory::IsDirectory(At("link")));
    EXPECT_TRUE(Directory::DirectoryExists(At("link")));
    EXPECT_FALSE(Directory::DirectoryExists(At("file")));
    EXPECT_FALSE(Directory::DirectoryExists(At("missing")));
    EXPECT_FALSE(Directory::IsDirectory(At("missing")));
}

TEST_F(FilesystemTest, EmptinessAndListing) {
    fs::create_directory(At("dir"));
    Write("file");
    EXPECT_TRUE(Directory::DirectoryIsEmpty(At("dir")));
    // A plain file and a missing path count as empty too, so a true result does not prove that a
    // folder is there.
    EXPECT_TRUE(Directory::DirectoryIsEmpty(At("file")));
    EXPECT_TRUE(Directory::DirectoryIsEmpty(At("missing")));
    EXPECT_FALSE(Directory::DirectoryIsEmpty(root_.string()));

    auto entries = Directory::GetEntriesInDirectory(root_.string());
    // Directory order is unspecified, so the entries are sorted before the comparison.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{At("dir"), At("file")}));
    EXPECT_TRUE(Directory::GetEntriesInDirectory("").empty());
    EXPECT_TRUE(Directory::GetEntriesInDirectory(At("missing")).empty());
}

TEST_F(FilesystemTest, RecursiveCreateTwice) {
    const std::string path = At("a/b/c");
    EXPECT_TRUE(Directory::RecursiveCreateDirectory(path));
    EXPECT_TRUE(fs::is_directory(path));
    // Levels that exist already count as success, so a repeated call returns true.
    EXPECT_TRUE(Directory::RecursiveCreateDirectory(path));
    // Repeated separators name the same levels.
    EXPECT_TRUE(Directory::RecursiveCreateDirectory(At("x//y/")));
    EXPECT_TRUE(fs::is_directory(At("x/y")));
    EXPECT_TRUE(Directory::RecursiveCreateDirectory(""));

    Write("plain");
    // A plain file in the way cannot become a parent folder, and that is an exception, not a false
    // result.
    EXPECT_THROW(Directory::RecursiveCreateDirectory(At("plain/sub")), fs::filesystem_error);
}

TEST_F(FilesystemTest, DeleteDirectoryRemovesLinksNotTheirTargets) {
    const std::string outside = At("outside");
    fs::create_directories(outside + "/keep");
    Write("outside/keep/data");
    fs::create_directories(At("tree/sub/deeper"));
    Write("tree/sub/deeper/file");
    Write("tree/top");
    // A delete that followed this link would go on to remove outside/keep/data, which is checked
    // below.
    fs::create_directory_symlink(outside, At("tree/sub/link_to_outside"));
    fs::create_symlink(At("outside/keep/data"), At("tree/file_link"));

    Directory::DeleteDirectory(At("tree"));

    // symlink_status looks at the path itself. A plain exists() follows links and would call a
    // dangling one absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(At("tree"))));
    EXPECT_TRUE(fs::exists(At("outside/keep/data")));

    // The tree itself may be a link: the link goes, its target stays.
    fs::create_directory_symlink(outside, At("tree_link"));
    Directory::DeleteDirectory(At("tree_link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(At("tree_link"))));
    EXPECT_TRUE(fs::exists(At("outside/keep/data")));

    Write("single");
    Directory::DeleteDirectory(At("single"));
    EXPECT_FALSE(fs::exists(At("single")));
    EXPECT_NO_THROW(Directory::DeleteDirectory(At("missing")));
}

TEST_F(FilesystemTest, RemoveAndMoveFile) {
    fs::create_directory(At("dir"));
    // RemoveFile leaves a folder alone, even an empty one, and does not throw.
    File::RemoveFile(At("dir"));
    EXPECT_TRUE(fs::is_directory(At("dir")));
    EXPECT_NO_THROW(File::RemoveFile(At("missing")));

    Write("from", "new");
    Write("to", "old");
    // An existing target is replaced. A missing source, as in the second move below, throws.
    File::MoveFile(At("from"), At("to"));
    EXPECT_FALSE(fs::exists(At("from")));
    std::ifstream moved(At("to"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "new");
    EXPECT_THROW(File::MoveFile(At("from"), At("to")), fs::filesystem_error);

    File::RemoveFile(At("to"));
    EXPECT_FALSE(fs::exists(At("to")));
}

TEST_F(FilesystemTest, MapFile) {
    // 10000 bytes are two pages of 4096 and 1808 bytes more, so the mapping spans several pages
    // and ends inside one.
    const std::string content(10000, 'k');
    Write("data", content);
    auto descriptor = File::GetSharedFileDescriptor(At("data"), O_RDONLY);
    ASSERT_TRUE(descriptor);
    auto mapping = File::MMapFile(descriptor, File::kMapProtectionRead, File::kMapShared,
                                  File::kMapAdviceSequential, 0);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(std::string(mapping.get(), content.size()), content);
    // The mapping outlives the descriptor.
    descriptor.reset();
    // Index 9999 is the last of the 10000 bytes.
    EXPECT_EQ(mapping.get()[9999], 'k');
}

TEST_F(FilesystemTest, MapFileRefusals) {
    Write("empty", "");
    Write("small", "abc");
    const auto map = [](std::shared_ptr<int> descriptor, size_t offset) {
        return File::MMapFile(std::move(descriptor), File::kMapProtectionRead, File::kMapShared,
                              File::kMapAdviceSequential, offset);
    };
    // Turns the outcome into text, so that one comparison covers both whether the call threw and
    // why. Only runtime errors are caught; another exception fails the test.
    const auto message = [&](std::shared_ptr<int> descriptor, size_t offset) -> std::string {
        try {
            map(std::move(descriptor), offset);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "no error";
    };
    EXPECT_FALSE(File::GetSharedFileDescriptor(At("missing"), O_RDONLY));
    EXPECT_EQ(message(File::GetSharedFileDescriptor(At("empty"), O_RDONLY), 0),
              "invalid file size");
    // A null descriptor, which is what a failed open gives, is reported the same way as an empty
    // file.
    EXPECT_EQ(message(nullptr, 0), "invalid file size");
    // The offset 4096 lies past the 3 bytes of the file, which leaves nothing to map.
    EXPECT_EQ(message(File::GetSharedFileDescriptor(At("small"), O_RDONLY), 4096),
              "invalid file size");
    // A writable shared mapping of a read-only descriptor is refused by the system.
    try {
        // The file has 3 bytes and the offset is 0, so the size is accepted and it is the mapping
        // call that fails.
        File::MMapFile(File::GetSharedFileDescriptor(At("small"), O_RDONLY), 2, File::kMapShared,
                       File::kMapAdviceSequential, 0);
        ADD_FAILURE() << "mapped";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed mapping memory for file");
    }
}

TEST(PathTest, Combine) {
    EXPECT_EQ(Path::PathCombine("a/", "b"), "a/b");
    EXPECT_EQ(Path::PathCombine("a"), "a");
    EXPECT_EQ(Path::PathCombine("/Library/Application Support/tovi", "tovi_s"),
              "/Library/Application Support/tovi/tovi_s");
    EXPECT_EQ(Path::PathCombine("/b.app", "Contents/MacOS", "exe"), "/b.app/Contents/MacOS/exe");
    // Both slashes of "a//" stay and the one that starts "/b" adds none, so the result has two and
    // not three.
    EXPECT_EQ(Path::PathCombine("a//", "/b"), "a//b");
    EXPECT_EQ(Path::PathCombine("dir", 7), "dir/7");
}

TEST(PathTest, ResolveUserPath) {
    // The home folder is given with a trailing slash, yet the result has a single one at the
    // joint.
    EXPECT_EQ(Path::ResolveUserPath("~/Library/Preferences/.tovi", "/Users/x/"),
              "/Users/x/Library/Preferences/.tovi");
    const char* saved = std::getenv("HOME");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    const std::string old_home = saved ? saved : "";
    ::setenv("HOME", "/Users/x", 1);
    EXPECT_EQ(Path::ResolveUserPath("~/Library/Preferences/.tovi"),
              "/Users/x/Library/Preferences/.tovi");
    // A tilde in the middle is replaced as well, not only a leading one. The slash before it
    // stays, hence the doubled slashes. In the next check the tilde is only part of a name and is
    // kept.
    EXPECT_EQ(Path::ResolveUserPath("/a/~/b/~/c"), "/a//Users/x/b//Users/x/c");
    EXPECT_EQ(Path::ResolveUserPath("/no/tilde~"), "/no/tilde~");
    ::unsetenv("HOME");
    // Without HOME the tilde becomes nothing, so "~/x" turns into "/x".
    EXPECT_EQ(Path::ResolveUserPath("~/x"), "/x");
    // If HOME was not set at the start, it is left unset.
    if (saved) {
        ::setenv("HOME", old_home.c_str(), 1);
    }
}

}  // namespace

// Runs inside the throwaway root: it mounts a small file system to unpack into.
#include <sys/mount.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/zip.h"
#include "test_support/files.h"
#include "test_support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
namespace Zip = Kestrin::Utilities::Zip;

// Without a bound from the caller, an entry that declares more than the destination can hold is
// refused before any of it is written, and the entries before it stay.
TEST(ZipDefaultBound, EntryLargerThanTheFreeSpaceIsRefusedUnwritten) {
    const fs::path small = "/var/tmp/zip-small-fs";
    fs::create_directories(small);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0);
    const fs::path archive = "/var/tmp/bomb.zip";
    // 8 MiB of zeros deflate to a few KiB.
    Kestrin::Testing::WriteFile(
        archive, ZipBuilder::Build(
                     {ZipBuilder::Entry{.name = "first", .content = "1"},
                      ZipBuilder::Entry{.name = "zeros", .content = std::string(8u << 20, '\0')}}));
    int32_t code = 0;
    std::string text;
    try {
        Zip::UnzipFile(archive.string(), (small / "out").string());
    } catch (const Zip::ZipException& failure) {
        code = failure.code;
        text = failure.text;
    }
    EXPECT_EQ(code, Zip::kErrorTooLarge);
    // Told apart from a damaged archive.
    EXPECT_EQ(text, "entry \"zeros\": more data than the destination may take (-121)");
    EXPECT_EQ(Kestrin::Testing::ReadFile(small / "out/first"), "1");
    EXPECT_FALSE(fs::exists(small / "out/zeros"));
    umount(small.c_str());
}

}  // namespace

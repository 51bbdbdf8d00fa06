// Seals as text, the comparison of a tree with its seal, and recording a tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/seal.h"
#include "test_support/files.h"

namespace Kestrin::Utilities::Seal {
namespace {

// It has the form of a SHA-256 in hex, 64 lower-case digits, but belongs to no content. The
// parentheses matter, since braces would make a string of two characters.
const std::string kDigest(64, 'a');

// The entries are in path order, and other tests change them by index: 1 is the plain file
// Info.plist, 3 the executable. Reordering or inserting entries here breaks those cases.
Manifest Sample() {
    Manifest manifest;
    manifest.release = Releases::ParseRelease("1.2.3 tovi-1.2.3");
    manifest.item = "IOKitVKAv.kext";
    manifest.entries = {{"Contents", true},
                        {"Contents/Info.plist", false, 12, false, kDigest},
                        {"Contents/MacOS", true},
                        {"Contents/MacOS/IOKit VKAv", false, 0, true, std::string(64, '0')}};
    return manifest;
}

TEST(Seal, TextRoundTripsAndKeepsItsForm) {
    // A file line holds the size, "x" or "-" for the execute bit, the digest and then the path.
    // With the path last, the space in "IOKit VKAv" needs no quoting. Sample sets no kind, yet the
    // text must carry the one that goes with a .kext item.
    const auto text = Serialize(Sample());
    EXPECT_EQ(text,
              "tovi-seal 2\nrelease 1.2.3 tovi-1.2.3\nkind kernel-extension\n"
              "item IOKitVKAv.kext\nfolder Contents\nfile 12 - " + kDigest +
                  " Contents/Info.plist\nfolder Contents/MacOS\nfile 0 x " + std::string(64, '0') +
                  " Contents/MacOS/IOKit VKAv\n");
    const auto parsed = Parse(text);
    EXPECT_EQ(parsed.item, "IOKitVKAv.kext");
    EXPECT_EQ(parsed.release, Sample().release);
    EXPECT_EQ(parsed.entries, Sample().entries);
}

TEST(Seal, ParseRefusesAnythingButAWellFormedSeal) {
    const std::string release = "tovi-seal 2\nrelease 1.2 r1\n";
    // The refused texts are mostly this valid start plus one flaw, so each refusal can be put down
    // to that flaw.
    const std::string head = release + "kind folder\nitem vkd\n";
    const std::string file = "file 3 - " + kDigest + " ";
    // Together the texts pin down one spelling for each seal. Entries must rise strictly, so "b"
    // before "a" and "a" twice both fail. Paths are relative, without empty, "." or ".." parts.
    // Sizes are plain decimals, so 03 and -3 fail, digests are 64 lower-case hex digits, and the
    // last line must end in a newline.
    for (const std::string& text : std::vector<std::string>{
             "",
             // The first format names no release.
             "tovi-seal 1\nitem vkd\n",
             "tovi-seal 3\nrelease 1.2 r1\nkind folder\nitem vkd\n",
             "tovi-seal 2\nkind folder\nitem vkd\n",
             "tovi-seal 2\nrelease 1.2\nkind folder\nitem vkd\n",
             "tovi-seal 2\nrelease 1.x r1\nkind folder\nitem vkd\n",
             "tovi-seal 2\nrelease 1.2 r/1\nkind folder\nitem vkd\n",
             release + "item vkd\n",
             // A seal of one kind of item presented for another.
             release + "kind application\nitem vkd\n",
             release + "kind folder\nitem Tovi.app\n",
             release + "kind kernel-extension\nitem Tovi.app\n",
             release,
             release + "kind folder\nitem \n",
             release + "kind folder\nitem a/b\n",
             head + "folder b\nfolder a\n",
             head + "folder a\nfolder a\n",
             head + "folder ../a\n",
             head + "folder /a\n",
             head + "folder a//b\n",
             head + "folder a/.\n",
             head + "folder \n",
             head + "link a\n",
             head + "file 03 - " + kDigest + " a\n",
             head + "file -3 - " + kDigest + " a\n",
             head + "file 3 y " + kDigest + " a\n",
             head + "file 3 - " + std::string(64, 'A') + " a\n",
             head + "file 3 - " + kDigest.substr(1) + " a\n",
             head + file + "\n",
             head + file + "a",
         }) {
        EXPECT_THROW(Parse(text), SealError) << text;
    }
    // The shared start is valid even with no entries, which shows that the refusals above come
    // from what was added to it.
    EXPECT_NO_THROW(Parse(head));
    EXPECT_NO_THROW(Parse(release + "kind application\nitem Tovi.app\n"));
}

TEST(Release, VersionsOrderNumberByNumber) {
    using Releases::ParseVersion;
    // As text "1.2.10" would sort before "1.2.3"; compared as numbers, 10 is greater than 3.
    EXPECT_LT(ParseVersion("1.2.3"), ParseVersion("1.2.10"));
    EXPECT_LT(ParseVersion("1.9"), ParseVersion("1.10.0"));
    EXPECT_LT(ParseVersion("0.9.0"), ParseVersion("1"));
    // Parts left out count as zero, so 1.2 equals 1.2.0.0.
    EXPECT_EQ(ParseVersion("1.2"), ParseVersion("1.2.0.0"));
    EXPECT_GT(ParseVersion("2.0.0.1"), ParseVersion("2"));
    EXPECT_EQ(ParseVersion("10.0.1").Text(), "10.0.1");
    // Four numbers are the limit, and each is plain digits without a sign or a leading zero. The
    // ten-digit number is refused although it would fit in a 32-bit int.
    for (const char* bad : {"", "1.", ".1", "1..2", "01.2", "1.2.3.4.5", "1.-2", "+1", "1.2a",
                            "1234567890", "1 .2"}) {
        EXPECT_THROW(ParseVersion(bad), Releases::ReleaseError) << bad;
    }
    EXPECT_EQ(Releases::ParseRelease("1.2.3 tovi-1.2.3").Text(), "1.2.3 tovi-1.2.3");
    // A release is exactly a version, one space and a name, and the name may hold neither a space
    // nor a slash.
    for (const char* bad : {"1.2.3", "1.2.3 ", "1.2.3 a b", "1.2.3 a/b", "x tovi"}) {
        EXPECT_THROW(Releases::ParseRelease(bad), Releases::ReleaseError) << bad;
    }
}

TEST(Seal, FirstDifferenceNamesWhatDiffers) {
    struct Case {
        const char* name;
        std::function<void(Manifest&)> change;
        // Empty when the tree matches its seal, otherwise the exact message expected.
        std::optional<std::string> difference;
    };
    // Some cases also fix which difference is reported. Turning Info.plist into a folder changes
    // its size and digest as well, but the message must be about the kind. When an entry is gone
    // from the middle, the next one found doesn't line up with the seal, and the missing path must
    // be named instead of that next one.
    const std::vector<Case> cases = {
        {"same", [](Manifest&) {}, std::nullopt},
        {"another item", [](Manifest& m) { m.item = "vkd"; }, "the seal is IOKitVKAv.kext's"},
        {"added",
         [](Manifest& m) {
             m.entries.push_back({"Contents/Resources", true});
             // A manifest is compared in path order, so an entry pushed to the back is sorted into
             // its place first.
             m.Sort();
         },
         "Contents/Resources is not sealed"},
        {"missing", [](Manifest& m) { m.entries.erase(m.entries.begin() + 1); },
         "Contents/Info.plist is missing"},
        {"missing at the end", [](Manifest& m) { m.entries.pop_back(); },
         "Contents/MacOS/IOKit VKAv is missing"},
        {"kind", [](Manifest& m) { m.entries[1] = {"Contents/Info.plist", true}; },
         "Contents/Info.plist is a folder, sealed as a file"},
        {"size", [](Manifest& m) { m.entries[1].size = 13; },
         "Contents/Info.plist has 13 bytes, sealed with 12"},
        {"bytes", [](Manifest& m) { m.entries[1].sha256[0] = 'b'; },
         "Contents/Info.plist was altered"},
        {"made executable", [](Manifest& m) { m.entries[1].executable = true; },
         "Contents/Info.plist is executable, sealed as not executable"},
        {"made not executable", [](Manifest& m) { m.entries[3].executable = false; },
         "Contents/MacOS/IOKit VKAv is not executable, sealed as executable"},
    };
    for (const auto& c : cases) {
        auto found = Sample();
        c.change(found);
        // The seal is the first argument and the tree as found the second. Swapped, "missing" and
        // "not sealed" would change places.
        EXPECT_EQ(FirstDifference(Sample(), found), c.difference) << c.name;
    }
}

// For a bundle the outer path is the item name followed by the inner path. A plain folder has no
// inner path, and its seal is a sibling named after it.
TEST(Seal, SealsLiveInsideBundlesAndBesideFolders) {
    EXPECT_EQ(SealPathFor("Tovi.app"), "Tovi.app/Contents/Seal");
    EXPECT_EQ(SealPathFor("IOKitVKAv.kext"), "IOKitVKAv.kext/Contents/Seal");
    EXPECT_EQ(SealPathFor("vkd"), "vkd.seal");
    EXPECT_EQ(InnerSealPath("Tovi.app"), "Contents/Seal");
    EXPECT_EQ(InnerSealPath("scannerlibs"), "");
}

class RecordTreeTest : public ::testing::Test {
  protected:
    void Write(const std::string& relative, const std::string& content, mode_t mode = 0644) {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary and closes here, so the content is written out before the mode
        // is changed.
        std::ofstream(path) << content;
        ::chmod(path.c_str(), mode);
    }
    Manifest Record(const std::string& skip = "") {
        // RecordTree works on an open folder, so root_ must already exist; the first Write creates
        // it.
        const int folder = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
        auto manifest = RecordTree(folder, "Tovi.app", Releases::ParseRelease("1.0 r"), skip);
        ::close(folder);
        return manifest;
    }

    Kestrin::Testing::TempDir temp_;
    std::filesystem::path root_ = std::filesystem::path(temp_.Path()) / "Tovi.app";
};

TEST_F(RecordTreeTest, ListsEveryEntryWithItsDigestAndExecuteBit) {
    Write("Contents/MacOS/Tovi", "program", 0750);
    Write("Contents/Info.plist", "abc");
    // The seal lies inside the tree it describes and can't contain its own digest, so its path is
    // passed as the one to skip and must be absent from the result.
    Write("Contents/Seal", "the seal");
    std::filesystem::create_directories(root_ / "Contents/Resources");
    const auto manifest = Record("Contents/Seal");
    EXPECT_EQ(manifest.item, "Tovi.app");
    // The root folder itself is not listed, an empty folder is, and the order is by path and not
    // by creation. Mode 0750 gives an executable entry, the default 0644 does not. The first
    // digest is the well-known SHA-256 of "abc".
    const std::vector<Entry> expected = {
        {"Contents", true},
        {"Contents/Info.plist", false, 3, false,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"Contents/MacOS", true},
        {"Contents/MacOS/Tovi", false, 7, true,
         "1310ca2c8932dbd118668bd97442558a3e1f546b5e15c69699dfbd6024f548d8"},
        {"Contents/Resources", true},
    };
    EXPECT_EQ(manifest.entries, expected);
}

TEST_F(RecordTreeTest, RefusesWhatASealCannotHold) {
    // A regular file that can be sealed. Each offender below is removed before the next is added,
    // so every throw has a single cause.
    Write("Contents/Info.plist", "abc");
    std::filesystem::create_symlink("/etc/passwd", root_ / "Contents/link");
    EXPECT_THROW(Record(), SealError);
    std::filesystem::remove(root_ / "Contents/link");
    // Opening a FIFO for reading normally blocks until a writer appears, so a recorder that opened
    // it like a regular file would hang here instead of throwing.
    ASSERT_EQ(::mkfifo((root_ / "Contents/pipe").c_str(), 0644), 0);
    EXPECT_THROW(Record(), SealError);
    std::filesystem::remove(root_ / "Contents/pipe");
    // The seal is text with one entry per line, so a newline in a name would break its entry in
    // two.
    Write("Contents/new\nline", "x");
    EXPECT_THROW(Record(), SealError);
    std::filesystem::remove(root_ / "Contents/new\nline");
    // Nested deeper than any item of the product.
    std::string deep = "Contents";
    // Adds 70 folders below Contents. The names are short, so it is the depth that is refused and
    // not the length of the path.
    for (int level = 0; level < 70; ++level) deep += "/d";
    Write(deep + "/f", "x");
    EXPECT_THROW(Record(), SealError);
}

}  // namespace
}  // namespace Kestrin::Utilities::Seal

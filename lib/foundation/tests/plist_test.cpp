/*
 * Checks property-list loading and the bundle reader built on it, with plists held in memory as
 * XML and binary bytes. The PlistTest cases pass bytes and a length to LoadPlist, wrap the result
 * in a PlistReader and compare what its lookups return. The BundleTest cases go through the disk
 * instead: the fixture makes an app folder in a temporary directory, WriteInfo puts bytes in its
 * Info.plist, and BundleReader or GetAppExecutablePath then reads them back. BundleReader reports
 * a bad file by throwing, while GetAppExecutablePath is expected to answer an empty string for the
 * same file.
 */
#include "foundation/plist.h"
#include "test_support/files.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;
using namespace Kestrin::Utilities;

namespace {

// CFBundleShortVersionString is left out and Count is an integer, so one document serves both the
// absent-key and the wrong-type lookups. The é takes two bytes in UTF-8 and shows that values keep
// their non-ASCII text.
const std::string kXmlPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>CFBundleExecutable</key>
    <string>Installer</string>
    <key>CFBundleName</key>
    <string>Tovi Installer é</string>
    <key>Count</key>
    <integer>3</integer>
</dict>
</plist>
)";

// The same dictionary as written by a binary property-list encoder, trimmed to two keys:
// { CFBundleExecutable = "Installer"; CFBundleShortVersionString = "1.2"; }
std::string BinaryPlist() {
    // The offsets in the comments must stay in step with the bytes. A longer string moves
    // everything after it, so the later entries of the offset table and the table's own position
    // in the last byte have to change too.
    const unsigned char bytes[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0',
                                   // 0x08: dict of 2: keys 1, 2 values 3, 4
                                   0xD2, 0x01, 0x02, 0x03, 0x04,
                                   // 0x0D: "CFBundleExecutable" (18)
                                   0x5F, 0x10, 0x12, 'C', 'F', 'B', 'u', 'n', 'd', 'l', 'e', 'E',
                                   'x', 'e', 'c', 'u', 't', 'a', 'b', 'l', 'e',
                                   // 0x22: "CFBundleShortVersionString" (26)
                                   0x5F, 0x10, 0x1A, 'C', 'F', 'B', 'u', 'n', 'd', 'l', 'e', 'S',
                                   'h', 'o', 'r', 't', 'V', 'e', 'r', 's', 'i', 'o', 'n', 'S', 't',
                                   'r', 'i', 'n', 'g',
                                   // 0x3F: "Installer"
                                   0x59, 'I', 'n', 's', 't', 'a', 'l', 'l', 'e', 'r',
                                   // 0x49: "1.2"
                                   0x53, '1', '.', '2',
                                   // 0x4D: offset table
                                   0x08, 0x0D, 0x22, 0x3F, 0x49,
                                   // 0x52: trailer
                                   0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4D};
    // The length is passed explicitly because the array holds zero bytes, at which a conversion
    // from a plain C string would stop.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

TEST(PlistTest, ReadsXmlAndBinary) {
    Plist::PlistReader xml(Plist::LoadPlist(kXmlPlist.data(), kXmlPlist.size()));
    EXPECT_EQ(xml.ReadKey("CFBundleExecutable"), "Installer");
    EXPECT_EQ(xml.ReadKey("CFBundleName"), "Tovi Installer é");
    // An absent key and a value that is not a string both read as an empty string, so ReadKey
    // alone can't tell them from a key whose string is empty.
    EXPECT_EQ(xml.ReadKey("CFBundleShortVersionString"), "");
    EXPECT_EQ(xml.ReadKey("Count"), "");
    // The key is "Bundlé" spelled as UTF-8 bytes: a non-ASCII name that is absent must give the
    // same empty answer as an ASCII one.
    EXPECT_EQ(xml.ReadKey("Bundl\xC3\xA9"), "");

    const std::string binary = BinaryPlist();
    Plist::PlistReader reader(Plist::LoadPlist(binary.data(), binary.size()));
    EXPECT_EQ(reader.ReadKey("CFBundleExecutable"), "Installer");
    EXPECT_EQ(reader.ReadKey("CFBundleShortVersionString"), "1.2");
}

TEST(PlistTest, KeysAndStringArrays) {
    const std::string job =
        "<plist version=\"1.0\"><dict><key>Label</key><string>a</string>"
        "<key>ProgramArguments</key><array><string>/bin/x</string><string>-v</string></array>"
        "<key>Mixed</key><array><string>s</string><integer>1</integer></array></dict></plist>";
    const Plist::PlistReader reader(Plist::LoadPlist(job.data(), job.size()));
    // The vectors are compared element by element, so Keys must keep the order of the document,
    // not sort the names.
    EXPECT_EQ(reader.Keys(), (std::vector<std::string>{"Label", "ProgramArguments", "Mixed"}));
    EXPECT_EQ(reader.ReadStringArray("ProgramArguments"),
              (std::vector<std::string>{"/bin/x", "-v"}));
    // One integer among the strings voids the whole array: the answer is nullopt, not a shortened
    // list holding just "s".
    EXPECT_EQ(reader.ReadStringArray("Mixed"), std::nullopt);
    EXPECT_EQ(reader.ReadStringArray("Label"), std::nullopt);
    EXPECT_EQ(reader.ReadStringArray("Missing"), std::nullopt);
    const std::string array = "<plist version=\"1.0\"><array><string>a</string></array></plist>";
    // A plist whose root is an array still loads, but has no keys to list.
    EXPECT_TRUE(Plist::PlistReader(Plist::LoadPlist(array.data(), array.size())).Keys().empty());
}

TEST(PlistTest, RejectsWhatIsNotAPropertyList) {
    const std::string binary = BinaryPlist();
    // The inputs are no bytes, plain text, XML cut off before its closing tags, the eight-byte
    // binary header alone, and a binary plist that lost its last ten bytes, which cuts into the
    // trailer.
    for (const std::string& bytes :
         {std::string(), std::string("not a plist"), std::string("<plist><dict><key>a</key>"),
          binary.substr(0, 8), binary.substr(0, binary.size() - 10)}) {
        EXPECT_FALSE(Plist::LoadPlist(bytes.data(), bytes.size())) << bytes;
    }
    EXPECT_FALSE(Plist::LoadPlist(nullptr, 0));
    // A reader around an empty pointer must stay usable and answer as if the key were absent, so
    // callers can pass on a failed load unchecked.
    EXPECT_EQ(Plist::PlistReader(Plist::PlistPointer()).ReadKey("a"), "");
}

class BundleTest : public ::testing::Test {
  protected:
    // Just the folders are made. Info.plist stays absent until a test calls WriteInfo, which the
    // missing-file check relies on.
    void SetUp() override { fs::create_directories(bundle_ + "/Contents"); }
    void WriteInfo(const std::string& bytes) const {
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before a reader opens the file. Opening it also truncates it, so a second call replaces
        // the earlier contents.
        std::ofstream(bundle_ + "/Contents/Info.plist", std::ios::binary) << bytes;
    }
    // Gives the message of the exception thrown by the constructor, or an empty string when the
    // reader could be built.
    std::string Error() const {
        try {
            Bundle::BundleReader reader(bundle_);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }
    Kestrin::Testing::TempDir temp_{"plist-test"};
    // Initialised from temp_, so it has to be declared after it.
    std::string bundle_ = temp_.Path("Tovi.app");
};

TEST_F(BundleTest, ReadsInfoPlist) {
    WriteInfo(kXmlPlist);
    EXPECT_EQ(Bundle::BundleReader(bundle_).ReadKey("CFBundleName"), "Tovi Installer é");
    EXPECT_EQ(Bundle::BundleReader(bundle_).ReadKey("CFBundleShortVersionString"), "");
    EXPECT_EQ(Bundle::GetAppExecutablePath(bundle_), "Installer");
    // The same bundle is rewritten in binary form, and the executable lookup must give the same
    // name for both encodings.
    WriteInfo(BinaryPlist());
    EXPECT_EQ(Bundle::GetAppExecutablePath(bundle_), "Installer");
}

TEST_F(BundleTest, MissingEmptyAndBrokenInfoPlist) {
    EXPECT_EQ(Error(), "doesn't exist");
    EXPECT_EQ(Bundle::GetAppExecutablePath(bundle_), "");

    WriteInfo("");
    // The braces matter: with parentheses this statement would declare a new variable called
    // bundle_ instead of building a reader from the fixture's path. An empty file has its own
    // exception type, apart from the "failed parse" of garbage.
    EXPECT_THROW(Bundle::BundleReader{bundle_}, std::out_of_range);
    EXPECT_EQ(Bundle::GetAppExecutablePath(bundle_), "");

    WriteInfo("garbage");
    EXPECT_EQ(Error(), "failed parse");
    EXPECT_EQ(Bundle::GetAppExecutablePath(bundle_), "");

    // This one parses, but has no CFBundleExecutable, so the empty answer comes from the absent
    // key and not from a failed load.
    WriteInfo("<plist><dict><key>CFBundleName</key><string>x</string></dict></plist>");
    EXPECT_EQ(Bundle::GetAppExecutablePath(bundle_), "");
}

TEST_F(BundleTest, ExecutableNameMustNotLeaveTheBundle) {
    for (const std::string name : {"../../../../etc/shadow", "MacOS/x", "..", ".", "/bin/sh"}) {
        WriteInfo("<plist><dict><key>CFBundleExecutable</key><string>" + name +
                  "</string></dict></plist>");
        EXPECT_EQ(Bundle::GetAppExecutablePath(bundle_), "") << name;
        // ReadKey still returns the name as written, so the refusal belongs to
        // GetAppExecutablePath. Code that takes the name from ReadKey has to check it itself.
        EXPECT_EQ(Bundle::BundleReader(bundle_).ReadKey("CFBundleExecutable"), name);
    }
    // Two dots inside a longer name are harmless: "Tovi ..x" is one path component, so a plain
    // search for ".." would refuse too much.
    WriteInfo("<plist><dict><key>CFBundleExecutable</key><string>Tovi ..x</string></dict></plist>");
    EXPECT_EQ(Bundle::GetAppExecutablePath(bundle_), "Tovi ..x");
}

}  // namespace

// The privileged-helper facility reads the helper's registration from two sections of its
// executable; check them with the binutils that show them.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <string>

#include "foundation/plist.h"
#include "foundation/signing_identity.h"
#include "helper_testing/helper_test_support.h"
#include "messaging/shared_names.h"

namespace Kestrin::ClientInstallerHelper::Testing {
namespace {

namespace fs = boost::filesystem;

// Copies one section as raw bytes into a temporary file with a random name, because objcopy writes
// the result to a file. Naming an output file also leaves the helper executable itself unchanged.
std::string DumpSection(const std::string& section) {
    auto out = (fs::temp_directory_path() / fs::unique_path("section-%%%%%%%%")).string();
    Child objcopy(
        {"/usr/bin/objcopy", "-O", "binary", "--only-section=" + section, TOVI_HELPER_PATH, out});
    EXPECT_EQ(objcopy.Wait(std::chrono::seconds(30)), 0);
    auto bytes = Stat(out).content;
    RemoveAll(out);
    return bytes;
}

Utilities::Plist::PlistReader Parse(const std::string& xml) {
    auto plist = Utilities::Plist::LoadPlist(xml.data(), xml.size());
    EXPECT_TRUE(plist) << xml;
    return Utilities::Plist::PlistReader(std::move(plist));
}

// Reading runs until readelf closes its output and only then is the exit status taken, so readelf
// can't block on a full pipe while the test waits for it.
TEST(EmbeddedPlists, ReadelfListsBothSections) {
    Child readelf({"/usr/bin/readelf", "-S", "-W", TOVI_HELPER_PATH});
    std::string sections;
    while (auto line = readelf.ReadLine(std::chrono::seconds(30))) {
        sections += *line + "\n";
    }
    EXPECT_EQ(readelf.Wait(std::chrono::seconds(30)), 0);
    // The spaces on both sides make the name match a whole table column, so a longer section name
    // that merely contains this one doesn't pass.
    EXPECT_NE(sections.find(" __info_plist "), std::string::npos) << sections;
    EXPECT_NE(sections.find(" __launchd_plist "), std::string::npos) << sections;
}

TEST(EmbeddedPlists, InfoPlistNamesTheHelperAndAuthorizesTheInstallerIdentity) {
    auto xml = DumpSection("__info_plist");
    auto info = Parse(xml);
    EXPECT_EQ(info.ReadKey("CFBundleIdentifier"), Shared::kHelperName);
    EXPECT_EQ(info.ReadKey("CFBundleInfoDictionaryVersion"), "6.0");
    EXPECT_EQ(info.ReadKey("CFBundleName"), "Tovi Install Helper");
    EXPECT_EQ(info.ReadKey("CFBundleVersion"), "0.0.3");
    // The requirement is searched for in the raw XML, so the tabs and line breaks between the tags
    // count too. A plist with the same meaning but another indentation fails here.
    auto requirement =
        std::string("<key>SMAuthorizedClients</key>\n\t<array>\n\t\t<string>") +
        "identifier \"com.tovi.installer\" and anchor apple generic and " +
        "certificate leaf[subject.CN] = \"Developer ID Application: " + TOVI_MAKER_NAME + " (" +
        std::string(Utilities::File::kExpectedTeamId) + ")\"</string>\n\t</array>";
    EXPECT_NE(xml.find(requirement), std::string::npos) << xml;
}

TEST(EmbeddedPlists, LaunchdPlistRunsTheJobOnceAtLoad) {
    auto xml = DumpSection("__launchd_plist");
    EXPECT_EQ(Parse(xml).ReadKey("Label"), Shared::kHelperName);
    // These values are true tags, not strings, so they are matched in the raw text: the key, a
    // line break, one tab, then the tag. The checks don't stop at the first failure, so one run
    // names each missing key.
    for (const auto* key : {"LaunchOnlyOnce", "OnDemand", "RunAtLoad"}) {
        EXPECT_NE(xml.find(std::string("<key>") + key + "</key>\n\t<true/>"), std::string::npos)
            << key;
    }
}

}  // namespace
}  // namespace Kestrin::ClientInstallerHelper::Testing

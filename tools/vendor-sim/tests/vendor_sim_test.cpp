/*
 * Checks the simulator at two levels. Most tests call its building blocks directly: they write the
 * package to a temporary file and inspect its names, seals and signatures, step a feed through its
 * versions, and match rules against paths. The last one runs the real executable through the
 * fixture and stops it at once, many times over, to catch a stop that is lost during start-up. The
 * package tests read the product folder named by TOVI_VENDOR_SIM_PRODUCT, which must already be
 * sealed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <minizip/unzip.h>

#include <filesystem>
#include <set>
#include <string>

#include "feeds.h"
#include "foundation/code_signature.h"
#include "foundation/filesystem.h"
#include "foundation/seal.h"
#include "foundation/zip.h"
#include "knobs.h"
#include "package.h"
#include "vendor_sim.h"
#include "vendor_sim_testing/vendor_sim_fixture.h"

namespace Kestrin::VendorSim {
namespace {

std::set<std::string> ZipNames(const std::string& path) {
    std::set<std::string> names;
    unzFile archive = unzOpen64(path.c_str());
    EXPECT_NE(archive, nullptr);
    // EXPECT_NE does not end the function; with a null archive minizip returns an error code here,
    // so the loop is skipped and an empty set comes back.
    for (int rc = unzGoToFirstFile(archive); rc == UNZ_OK; rc = unzGoToNextFile(archive)) {
        char name[512];
        unzGetCurrentFileInfo64(archive, nullptr, name, sizeof(name), nullptr, 0, nullptr, 0);
        names.insert(name);
    }
    unzClose(archive);
    return names;
}

TEST(VendorSimTest, PackageHoldsEveryProductItem) {
    for (const bool vkdb : {false, true}) {
        const std::string path = ::testing::TempDir() + "/package.zip";
        // Both rounds write to the same path, so the second package replaces the first.
        ASSERT_EQ(WritePackage(TOVI_VENDOR_SIM_PRODUCT, path, vkdb), 0);
        const auto names = ZipNames(path);
        for (const char* item :
             {"Tovi.app/Contents/Info.plist", "Tovi.app/Contents/MacOS/Tovi",
              "Tovi.app/Contents/Library/LoginItems/helper.app/Contents/Info.plist",
              "ToviUninstaller.app/Contents/Info.plist",
              "ToviUninstaller.app/Contents/MacOS/ToviUninstaller", "tovi_s", "tovi_u",
              "vkd/vkcore.so.macosx-x86_64", "scannerlibs/", "com.tovi.s.plist", "com.tovi.u.plist",
              "com.tovi.a.plist", "IOKitVKAv.kext/Contents/Info.plist", "vkd.seal",
              "scannerlibs.seal", "Tovi.app/Contents/Seal", "IOKitVKAv.kext/Contents/Seal"}) {
            // Names are compared exactly as stored, so "scannerlibs/" with its slash asks for an
            // entry of the folder itself.
            EXPECT_EQ(names.count(item), 1u) << item;
        }
        EXPECT_EQ(names.count("vkdb"), vkdb ? 1u : 0u);
    }
}

// The helper installs only programs signed by the build's team, and only trees as the team
// sealed them: the package as the Installer unpacks it passes both.
TEST(VendorSimTest, PackageIsSealedAndItsProgramsSignedByTheTeam) {
    const std::string path = ::testing::TempDir() + "/signed-package.zip";
    const std::string folder = ::testing::TempDir() + "/signed-package";
    ASSERT_EQ(WritePackage(TOVI_VENDOR_SIM_PRODUCT, path, false), 0);
    Utilities::Zip::UnzipFile(path, folder);
    // The seal check takes the open folder and an item name inside it; std::nullopt is its answer
    // for an item that passes.
    const auto unpacked = Utilities::File::GetSharedFileDescriptor(folder, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(unpacked);
    for (const char* item : {"Tovi.app", "ToviUninstaller.app", "IOKitVKAv.kext", "vkd", "scannerlibs"}) {
        EXPECT_EQ(Utilities::Seal::CheckSealedItem(*unpacked, item, Utilities::File::kExpectedTeamId),
                  std::nullopt)
            << item;
    }
    for (const char* item :
         {"tovi_s", "tovi_u", "vkd/vkcore.so.macosx-x86_64", "Tovi.app/Contents/MacOS/Tovi",
          "Tovi.app/Contents/Library/LoginItems/helper.app/Contents/MacOS/helper",
          "ToviUninstaller.app/Contents/MacOS/ToviUninstaller"}) {
        EXPECT_EQ(Utilities::File::GetSignatureTeamId(folder + "/" + item, true,
                                                       Utilities::File::SignatureKind::kProgram),
                  std::string(Utilities::File::kExpectedTeamId))
            << item;
    }
    std::filesystem::remove_all(folder);
}

TEST(VendorSimTest, FeedsMoveThroughTheirVersions) {
    for (const std::string feed : {"cert", "hshp", "cert-wl", "hash-wlp", "yar"}) {
        // From "0" a feed gives its full content as "cert-1"; from "cert-1" a delta to "cert-2"
        // that deletes entry "cert-000000"; from "cert-2" null, as nothing newer exists.
        const auto full = BuildFeed(feed, "0", 4, false);
        EXPECT_EQ(full["versionKey"], feed + "-1");
        EXPECT_TRUE(full["delete"].empty());
        const auto delta = BuildFeed(feed, feed + "-1", 4, false);
        EXPECT_EQ(delta["versionKey"], feed + "-2");
        EXPECT_EQ(delta["delete"], nlohmann::json::array({feed + "-000000"}));
        EXPECT_TRUE(BuildFeed(feed, feed + "-2", 4, false).is_null());
    }
    const auto hashes = BuildFeed("hshp", "0", 100000, false);
    // The entries of "hshp" are split over a block list and a report list, so only their sum
    // equals the number asked for.
    EXPECT_EQ(hashes["block"][0]["signatures"].size() + hashes["report"][0]["signatures"].size(),
              100000u);
    EXPECT_EQ(BuildFeed("hash-wlp", "0", 7, false)["active"].size(), 7u);
}

TEST(VendorSimTest, RulesApplyByPathPrefixAndCount) {
    RuleSet rules;
    rules.Add(nlohmann::json{{"path", "/api/sig/cert/"}, {"status", 500}, {"count", 1}});
    rules.Add(nlohmann::json{{"path", "/api/"}, {"tamper", true}});
    Knobs first;
    // This match uses up the first rule's count of 1, so the same path matched again below gets
    // only the "/api/" rule: no status, but tamper set.
    ApplyKnobs(first, rules.Match("/api/sig/cert/0"));
    EXPECT_EQ(first.status, 500);
    Knobs second;
    ApplyKnobs(second, rules.Match("/api/sig/cert/0"));
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(second.tamper);
    // An unknown knob name is refused when the rule is added, so a misspelt rule cannot pass
    // unnoticed.
    EXPECT_THROW(rules.Add(nlohmann::json{{"path", "/"}, {"colour", 1}}), std::invalid_argument);
}

// A test that stops the server it has just started (a fixture replacing its default server) must
// not hang: the stop can land before the accept loop runs.
TEST(VendorSimTest, EndsWhenToldRightAfterItStarts) {
    Testing::VendorSimProcess::Options options;
    // Port 0 lets the system pick a free port, so the rounds do not depend on 443 or on each
    // other.
    options.port = 0;
    for (int round = 0; round < 50; ++round) {
        Testing::VendorSimProcess sim(options);
        ASSERT_TRUE(sim.Stop()) << "round " << round;
    }
}

}  // namespace
}  // namespace Kestrin::VendorSim

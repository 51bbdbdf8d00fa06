// Where the Installer was downloaded from: the image that holds the bundle, its origin address,
// and what the address says about the device and the browser. In the sandbox because both
// halves write the local log.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <map>
#include <random>
#include <regex>

#include "installer_app/download_origin.h"
#include "sandbox_testing/sandbox_test_support.h"
#include "test_support/files.h"

namespace Kestrin::ClientInstaller {
namespace {

namespace fs = boost::filesystem;
using namespace Kestrin::Testing;

struct Expected {
    std::string url, id, code;
    int32_t browser = 0;
};

void ExpectOrigin(const std::vector<std::string>& addresses, const Expected& expected) {
    const auto origin = ParseDownloadAddresses(addresses);
    const std::string context = addresses.empty() ? "(none)" : addresses.front();
    EXPECT_EQ(origin.download_url, expected.url) << context;
    EXPECT_EQ(origin.suggested_device_id, expected.id) << context;
    EXPECT_EQ(origin.download_browser_code, expected.code) << context;
    EXPECT_EQ(origin.download_browser, expected.browser) << context;
}

TEST(DownloadOrigin, ReadsTheDeviceAndTheBrowserFromTheAddresses) {
    const std::string gc = "https://tovi.example/download?id=ABC&br=gc";
    const std::string id_only = "https://tovi.example/download?id=FIRST";
    const std::string ff = "https://tovi.example/download?br=ff&id=SECOND";
    struct Case {
        std::vector<std::string> addresses;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {{gc}, {gc, "ABC", "GC", 1}},
        {{"https://t.example/d?id=1&br=Sf"}, {"https://t.example/d?id=1&br=Sf", "1", "SF", 2}},
        {{"https://t.example/d#id=7&br=FF"}, {"https://t.example/d#id=7&br=FF", "7", "FF", 3}},
        // "id" without "br" is taken, and a later address with both wins.
        {{id_only}, {id_only, "FIRST", "", 0}},
        {{id_only, ff}, {ff, "SECOND", "FF", 3}},
        // The first address with both ends the search, whatever the browser.
        {{"https://t.example/?id=1&br=xx", gc}, {"https://t.example/?id=1&br=xx", "1", "XX", 0}},
        // Without "id" an address says nothing, not even its browser.
        {{"https://t.example/d?br=gc"}, {}},
        {{"https://t.example/d?idx=1&xid=2"}, {}},
        {{}, {}},
        // Values stay as they stand; a later name overwrites an earlier one.
        {{"https://t.example/?id=A%20B&br=g%63"},
         {"https://t.example/?id=A%20B&br=g%63", "A%20B", "G%63", 0}},
        {{"https://t.example/?id=1&id=2&br=gc"},
         {"https://t.example/?id=1&id=2&br=gc", "2", "GC", 1}},
        {{"https://t.example/?id=&br=gc"}, {"https://t.example/?id=&br=gc", "", "GC", 1}},
    };
    for (const auto& [addresses, expected] : cases) {
        ExpectOrigin(addresses, expected);
    }
}

// The parameters are those the expression "[?&#](.+?)(=([^&#]*)|&|#|$)" finds, applied from left
// to right; checked against the library's own matcher on short addresses of every shape.
TEST(DownloadOrigin, FindsTheParametersTheExpressionFinds) {
    const std::regex expression("[?&#](.+?)(=([^&#]*)|&|#|$)");
    const std::vector<std::string> pieces = {"?", "&", "#", "=", "id", "br", "gc", "x", "\n", "i"};
    std::mt19937 random(20261215);
    for (int round = 0; round < 20000; ++round) {
        std::string address = "https://t.example/";
        const int count = static_cast<int>(random() % 9);
        for (int i = 0; i < count; ++i) {
            address += pieces[random() % pieces.size()];
        }
        std::map<std::string, std::string> parameters;
        for (std::sregex_iterator it(address.begin(), address.end(), expression), end; it != end;
             ++it) {
            parameters[(*it)[1].str()] = (*it)[3].str();
        }
        Expected expected;
        if (parameters.count("id")) {
            expected.url = address;
            expected.id = parameters["id"];
            if (parameters.count("br")) {
                expected.code = parameters["br"];
                for (auto& c : expected.code) c = static_cast<char>(std::toupper(c));
                expected.browser = expected.code == "GC" ? 1 : 0;
            }
        }
        ExpectOrigin({address}, expected);
        if (HasFailure()) {
            break;
        }
    }
}

TEST(DownloadOrigin, AVeryLongAddressIsReadWithoutTroubles) {
    const std::string address = "https://t.example/?id=" + std::string(4 << 20, 'a') + "&br=gc";
    const auto origin = ParseDownloadAddresses({address});
    EXPECT_EQ(origin.suggested_device_id.size(), 4u << 20);
    EXPECT_EQ(origin.download_browser, 1);
}

void SetOrigin(const std::string& file, const std::string& address) {
    ASSERT_EQ(::setxattr(file.c_str(), "user.xdg.origin.url", address.data(), address.size(), 0),
              0);
}

void MakeBundle(const std::string& bundle) {
    fs::create_directories(bundle + "/Contents/MacOS");
    std::ofstream(bundle + "/Contents/Info.plist") << "<plist version=\"1.0\"><dict/></plist>\n";
}

bool LogHas(const std::string& line) {
    return Kestrin::Testing::ReadFile("/tmp/tovi_i.log").find(line) != std::string::npos;
}

const std::string kAddress = "https://tovi.example/get/Tovi.img?id=ABC&br=gc";

// A disk image as a browser leaves it, mounted through a loop device.
class MountedImage : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove(kImage);
        MakeBundle("/tmp/image-content/Installer.app");
        ASSERT_EQ(
            RunToEnd({"/usr/sbin/mkfs.ext4", "-q", "-F", "-d", "/tmp/image-content", kImage, "8M"})
                .status,
            0);
        fs::create_directories(kMount);
    }
    void TearDown() override {
        RunToEnd({"/usr/bin/umount", kMount});
        ::unsetenv("APPIMAGE");
        ::unsetenv("MS_BUNDLE");
    }
    void Mount() {
        ASSERT_EQ(RunToEnd({"/usr/bin/mount", "-o", "loop,ro", kImage, kMount}).status, 0);
    }
    const std::string kImage = "/tmp/Tovi.img";
    const std::string kMount = "/mnt/tovi";
};

TEST_F(MountedImage, TheImagesOriginIsTheOneCandidateAddress) {
    SetOrigin(kImage, kAddress);
    Mount();
    const auto addresses = FindDownloadAddresses(kMount + "/Installer.app");
    EXPECT_EQ(addresses, std::vector<std::string>{kAddress});
    EXPECT_TRUE(LogHas("]: App loaded from dmg path: " + kImage + "\n"));

    const auto origin = ParseDownloadAddresses(addresses);
    EXPECT_EQ(origin.suggested_device_id, "ABC");
    EXPECT_EQ(origin.download_browser, 1);
    EXPECT_TRUE(LogHas("]: App downloaded from url: " + kAddress + "\n"));
}

TEST_F(MountedImage, AnImageWithoutOriginGivesNoAddress) {
    Mount();
    EXPECT_EQ(FindDownloadAddresses(kMount + "/Installer.app"), std::vector<std::string>{});
    EXPECT_TRUE(LogHas("]: App loaded from dmg path: " + kImage + "\n"));
}

// The release file (a makeself archive) and an AppImage name themselves to what they start.
TEST_F(MountedImage, AReleaseFileOrAnAppImageNamesItself) {
    for (const std::string variable : {"MS_BUNDLE", "APPIMAGE"}) {
        SCOPED_TRACE(variable);
        const std::string file = "/tmp/Tovi-Installer." + variable;
        std::ofstream(file) << "image";
        SetOrigin(file, kAddress + std::string(1, '\0'));
        MakeBundle("/tmp/appdir/Installer.app");
        ::setenv(variable.c_str(), file.c_str(), 1);
        EXPECT_EQ(FindDownloadAddresses("/tmp/appdir/Installer.app"),
                  std::vector<std::string>{kAddress});

        // A stale variable naming no file, or a relative name, counts for nothing.
        for (const std::string stale : {"/tmp/gone.AppImage", "Tovi-Installer.run"}) {
            ::setenv(variable.c_str(), stale.c_str(), 1);
            EXPECT_EQ(FindDownloadAddresses("/tmp/appdir/Installer.app"),
                      std::vector<std::string>{});
        }
        ::unsetenv(variable.c_str());
    }
}

TEST_F(MountedImage, ABundleOnTheSystemVolumeHasNoOrigin) {
    MakeBundle("/tmp/Installer.app");
    SetOrigin("/tmp/Installer.app/Contents/Info.plist", kAddress);
    EXPECT_EQ(FindDownloadAddresses("/tmp/Installer.app"), std::vector<std::string>{});
    EXPECT_EQ(FindDownloadAddresses("/tmp/missing.app"), std::vector<std::string>{});
    EXPECT_EQ(FindDownloadAddresses(""), std::vector<std::string>{});
    const auto origin = ParseDownloadAddresses({});
    EXPECT_EQ(origin.download_url, "");
    EXPECT_EQ(origin.download_browser, 0);
}

}  // namespace
}  // namespace Kestrin::ClientInstaller

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer_app/administrator_settings.h"

namespace Kestrin::ClientInstaller {
namespace {

using Utilities::SettingsFile;

InstallerOptions Options(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "Installer");
    return ParseInstallerOptions(static_cast<int>(arguments.size()), arguments.data());
}

AdministratorSettings Resolve(const std::string& file, std::vector<const char*> arguments) {
    return ResolveAdministratorSettings(SettingsFile::Parse(file), Options(std::move(arguments)));
}

TEST(AdministratorSettings, OptionsOverrideTheFile) {
    const auto settings = Resolve(
        "proxy=http://file:3128\nmirror=https://m.example/tovi//\nevents=none\n"
        "allow_downgrade=false\nstart_after_install=true\n",
        {"--unattended", "--proxy", "http://u:p@option:8080", "--allow-downgrade", "--no-start",
         "--json", "--events=https://collector.example/e"});
    EXPECT_EQ(settings.proxy, "http://u:p@option:8080");
    EXPECT_EQ(settings.mirror, "https://m.example/tovi");
    EXPECT_EQ(settings.events, "https://collector.example/e");
    EXPECT_TRUE(settings.allow_downgrade);
    EXPECT_FALSE(settings.start_after_install);

    const auto defaults = Resolve("", {"--unattended", "stray", "--other"});
    EXPECT_EQ(defaults.proxy, "");
    EXPECT_EQ(defaults.mirror, "");
    EXPECT_EQ(defaults.events, "");
    EXPECT_FALSE(defaults.allow_downgrade);
    EXPECT_TRUE(defaults.start_after_install);

    const auto switches = Options({"--unattended", "--json", "--status", "--mirror", "--json"});
    EXPECT_TRUE(switches.unattended && switches.json && switches.status);
    ASSERT_EQ(switches.settings.size(), 1u) << "an option's value is never a switch";
    EXPECT_EQ(switches.settings[0].second, "--json");
}

// Nothing the Installer cannot use passes, and a file's mistake names the file.
TEST(AdministratorSettings, RefusesWhatItCannotUse) {
    const struct {
        std::string file;
        std::vector<const char*> arguments;
        const char* said;
    } cases[] = {
        {"mirorr=http://m/\n", {}, "/etc/tovi/installer.conf: unknown setting \"mirorr\""},
        {"allow_downgrade=yes\n", {}, "allow_downgrade is \"yes\", neither true nor false"},
        {"", {"--mirror", "file:///srv/mirror"}, "mirror must be an http:// or https:// address"},
        {"", {"--mirror", "http://"}, "mirror must be"},
        {"", {"--events", "ftp://e/"}, "events must be"},
        {"", {"--proxy", "http://a b:1"}, "proxy must be"},
        {"", {"--proxy"}, "--proxy needs a value"},
    };
    for (const auto& c : cases) {
        try {
            Resolve(c.file, c.arguments);
            ADD_FAILURE() << c.said;
        } catch (const AdministratorSettingsError& error) {
            EXPECT_NE(std::string(error.what()).find(c.said), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(Resolve("", {"--proxy", "socks5://p:1080"}).proxy, "socks5://p:1080");
}

TEST(AdministratorSettings, AMirrorServesTheVendorsPathsWithoutTheirQueries) {
    AdministratorSettings mirrored;
    mirrored.mirror = "http://10.0.0.5:8080/tovi";
    EXPECT_EQ(ApiBase(mirrored, "api.tovi.example"), "http://10.0.0.5:8080/tovi");
    EXPECT_EQ(MirroredUrl(mirrored, "https://api.tovi.example/downloads/t.zip?package=x#f"),
              "http://10.0.0.5:8080/tovi/downloads/t.zip");
    const AdministratorSettings vendor;
    EXPECT_EQ(ApiBase(vendor, "api.tovi.example"), "https://api.tovi.example");
    EXPECT_EQ(MirroredUrl(vendor, "https://api.tovi.example/downloads/t.zip?package=x"),
              "https://api.tovi.example/downloads/t.zip?package=x");
}

}  // namespace
}  // namespace Kestrin::ClientInstaller

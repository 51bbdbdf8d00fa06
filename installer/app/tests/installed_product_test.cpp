#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "installer_app/installed_product.h"

namespace Kestrin::ClientInstaller::InstalledProduct {
namespace {

using Utilities::Releases::ParseRelease;

// The decisions the whole runs do not reach: no release recorded, and another build of the
// same version.
TEST(NothingToInstall, DecidesByTheRecordedReleaseAndTheItems) {
    const auto brought = ParseRelease("1.2.3 tovi-1.2.3");
    const std::vector<bool> whole(kItems.size(), true);
    std::vector<bool> one_missing = whole;
    one_missing[1] = false;
    struct Case {
        const char* name;
        std::optional<std::string> recorded;
        std::vector<bool> present;
        bool downgrade_allowed;
        bool stops;
    };
    const Case cases[] = {
        {"no release recorded", std::nullopt, whole, false, false},
        {"older", "1.2.2 tovi-1.2.2", whole, false, false},
        {"same, whole", "1.2.3 tovi-1.2.3", whole, true, true},
        {"same, an item missing", "1.2.3 tovi-1.2.3", one_missing, false, false},
        {"newer", "1.10 tovi-1.10", whole, false, true},
        {"newer, downgrade allowed", "1.10 tovi-1.10", whole, true, false},
        {"another build of the version", "1.2.3 rebuilt", one_missing, false, true},
        {"another build, downgrade allowed", "1.2.3 rebuilt", whole, true, false},
    };
    for (const auto& c : cases) {
        Installation installed;
        if (c.recorded) installed.release = ParseRelease(*c.recorded);
        installed.present = c.present;
        const auto why = NothingToInstall(installed, brought, c.downgrade_allowed);
        EXPECT_EQ(why.has_value(), c.stops) << c.name << ": " << why.value_or("");
    }
}

}  // namespace
}  // namespace Kestrin::ClientInstaller::InstalledProduct

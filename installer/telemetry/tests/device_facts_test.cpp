/*
 * Checks the readers of device facts and the selection of kernel modules and processes. Most tests
 * point a reader at a recorded directory tree under kFixtures, or pass in plain values, so the
 * expected numbers are exact. The ones that read the running machine can only check form and
 * range.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telemetry/device_facts.h"
#include "telemetry/system_inventory.h"

namespace Kestrin::Stats {
namespace {

const std::string kFixtures = TELEMETRY_FIXTURES;

// Reading stops at the first character that fits no number or dot, and numbers not reached are 0:
// "6.8-rc1" gives 6, 8, 0. A fourth number is ignored, and one too large for 32 bits becomes
// 4294967295 without disturbing those after it.
TEST(DeviceFactsTest, OsReleaseNumbers) {
    struct Case {
        std::string release;
        std::uint32_t major, minor, maintenance;
    };
    for (const auto& c : std::vector<Case>{{"6.1.0-18-amd64", 6, 1, 0},
                                           {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
                                           {"6.8-rc1", 6, 8, 0},
                                           {"4", 4, 0, 0},
                                           {"", 0, 0, 0},
                                           {"99999999999.2.3", 4294967295u, 2, 3}}) {
        const OsVersion version = ParseOsRelease(c.release);
        EXPECT_EQ(version.major, c.major) << c.release;
        EXPECT_EQ(version.minor, c.minor) << c.release;
        EXPECT_EQ(version.maintenance, c.maintenance) << c.release;
    }
}

TEST(DeviceFactsTest, CoresCountPhysicalCoresNotThreads) {
    EXPECT_EQ(ReadPhysicalCores(kFixtures + "/two_sockets"), 4u);
    EXPECT_EQ(ReadPhysicalCores(kFixtures + "/flat_vm"), 3u);
    EXPECT_EQ(ReadPhysicalCores(kFixtures + "/empty"), 0u);
}

TEST(DeviceFactsTest, FrequencyPrefersTheHighestClockOverTheCurrentOne) {
    EXPECT_EQ(ReadCpuFrequency(kFixtures + "/two_sockets"), 3400000000u);
    // The result is in hertz: 2593.906 MHz becomes 2593906000. With no source to read it is 0
    // rather than an error.
    EXPECT_EQ(ReadCpuFrequency(kFixtures + "/flat_vm"), 2593906000u);
    EXPECT_EQ(ReadCpuFrequency(kFixtures + "/empty"), 0u);
}

TEST(DeviceFactsTest, MemoryTotalAndAvailableShare) {
    const MemoryInfo full = ReadMemoryInfo(kFixtures + "/two_sockets");
    // The total is scaled from units of 1024 bytes: 16318436 becomes 16710078464.
    EXPECT_EQ(full.total_bytes, 16318436ull * 1024);
    EXPECT_EQ(full.available_pct, 49u);
    const MemoryInfo old_kernel = ReadMemoryInfo(kFixtures + "/flat_vm");
    EXPECT_EQ(old_kernel.total_bytes, 2048000ull * 1024);
    // An unknown share stays without a value, so it cannot be mistaken for 0 percent available.
    EXPECT_FALSE(old_kernel.available_pct.has_value());
    EXPECT_EQ(ReadMemoryInfo(kFixtures + "/empty").total_bytes, 0u);
}

TEST(DeviceFactsTest, ThisMachine) {
    const DeviceFacts facts = GatherDeviceFacts();
    EXPECT_NE(facts.os_version, "0.0.0");
    // Cuts the minor number and the dot after it out of the full version: for "5.15.153" and "15"
    // it takes three characters from position 2, "15.". The dot keeps a minor of "1" from matching
    // "15".
    EXPECT_EQ(
        facts.os_version.substr(facts.os_version.find('.') + 1, facts.minor_os_version.size() + 1),
        facts.minor_os_version + ".");
    EXPECT_GT(std::stoul(facts.cpu_cores), 0u);
    EXPECT_GT(std::stoull(facts.memory), 0u);
    const auto pct = std::stoul(facts.free_memory_pct);
    EXPECT_LE(pct, 100u);
    // A container may have no machine id at all.
    EXPECT_TRUE(facts.machine_id.empty() || facts.machine_id.size() == 36u) << facts.machine_id;
}

TEST(SystemInventoryTest, KernelModulesInListOrderWithoutAppleOrKernelEntries) {
    // The reader returns what the list holds, in its order; leaving out the platform's entries and
    // "__kernel__" is the work of SelectKernelExtensions.
    const auto modules = ReadLoadedKernelModules(kFixtures + "/two_sockets/proc/modules");
    EXPECT_EQ(modules, std::vector<std::string>({"nf_tables", "vboxdrv", "com.apple.driver.Example",
                                                 "__kernel__", "ext4"}));
    EXPECT_EQ(SelectKernelExtensions(modules),
              std::vector<std::string>({"nf_tables", "vboxdrv", "ext4"}));
    EXPECT_TRUE(ReadLoadedKernelModules(kFixtures + "/empty/proc/modules").empty());
}

TEST(SystemInventoryTest, ProcessIdsAreTheNumericEntriesAscending) {
    // Ordered as numbers: as text, 300 would come before 42.
    EXPECT_EQ(ListProcessIds(kFixtures + "/two_sockets/proc"), std::vector<int>({1, 7, 42, 300}));
    EXPECT_TRUE(ListProcessIds(kFixtures + "/missing").empty());
    EXPECT_FALSE(ListProcessIds().empty());
}

TEST(SystemInventoryTest, ProcessesOncePerExecutableWithoutSystemPrograms) {
    const std::map<int, std::string> paths = {
        {1, "/usr/lib/systemd/systemd"},
        {7, "/usr/sbin/cron"},
        {9, "/usr/bin/login"},
        {12, "/opt/tool/bin/tool"},
        {13, "/bin/bash"},
        {15, "/home/abcd/bin/agent"},
        {20, "/opt/tool/bin/tool"},
        {21, "/System/Library/Finder"},
        {22, "/usr/libexec/x"},
        {23, "/bin/sleep"},
        {30, "/usr/binary-lookalike/app"},
        {31, "/bin/sh"},
    };
    // The result follows ascending process id and keeps the first sight of a path, so the tool
    // under 12 and 20 appears once. "/usr/binary-lookalike/app" is left out with the programs in
    // "/usr/bin", so the prefix is compared as text and not by whole folder names. systemd stays
    // although it lies under "/usr/lib", and "/bin/sh" stays although "/bin/bash" and "/bin/sleep"
    // go.
    EXPECT_EQ(SelectProcessPaths(paths),
              std::vector<std::string>({"/usr/lib/systemd/systemd", "/opt/tool/bin/tool",
                                        "/home/abcd/bin/agent", "/bin/sh"}));
}

}  // namespace
}  // namespace Kestrin::Stats

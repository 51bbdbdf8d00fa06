#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Kestrin::Stats {

// The machine facts reported once per run, as text.
struct DeviceFacts {
    std::string machine_id;
    std::string os_version;
    std::string minor_os_version;
    std::string cpu_cores;
    std::string cpu_freq;
    std::string memory;
    std::string free_memory_pct;
    bool is_admin = false;
};

// Facts of this machine. A figure that cannot be read is "0" ("" for the free
// memory share and the machine id).
DeviceFacts GatherDeviceFacts();

struct OsVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t maintenance = 0;
};

// The leading "major.minor.maintenance" numbers of a kernel release text;
// missing numbers are 0.
OsVersion ParseOsRelease(const std::string& release);

// The running kernel's release text.
std::string ReadOsRelease();

// Readers below take a folder laid out like "/" so that a fixture can stand in
// for /proc and /sys.

// Physical processor cores; 0 when unknown.
std::uint32_t ReadPhysicalCores(const std::string& root = "/");

// Processor clock in hertz (the highest the first processor reaches); 0 when unknown.
std::uint64_t ReadCpuFrequency(const std::string& root = "/");

struct MemoryInfo {
    std::uint64_t total_bytes = 0;
    // Share of memory available for new work, whole percent.
    std::optional<std::uint32_t> available_pct;
};

MemoryInfo ReadMemoryInfo(const std::string& root = "/");

// True when the user belongs to "admin", "sudo" or "wheel" (first 17 groups).
bool IsUserAdministrator(std::uint32_t uid);

// The user running this process.
bool IsAdministrator();

}  // namespace Kestrin::Stats

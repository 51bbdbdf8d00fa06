#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrin::ClientInstaller {

// The addresses the disk image holding the bundle was downloaded from, in the order recorded;
// empty when the bundle does not run from an image or the image records none. Never throws.
std::vector<std::string> FindDownloadAddresses(const std::string& bundle_path);

struct DownloadOrigin {
    std::string download_url;
    std::string suggested_device_id;
    // "GC", "SF", "FF" or whatever the address says, upper-cased.
    std::string download_browser_code;
    // 0 unknown, 1 "GC", 2 "SF", 3 "FF".
    int32_t download_browser = 0;
};

// Reads the device identifier ("id") and the browser ("br") out of the candidate addresses.
DownloadOrigin ParseDownloadAddresses(const std::vector<std::string>& addresses);

}  // namespace Kestrin::ClientInstaller

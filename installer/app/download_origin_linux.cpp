#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <boost/filesystem.hpp>

#include "foundation/logging.h"
#include "installer_app/download_origin.h"

namespace Kestrin::ClientInstaller {

namespace {

namespace fs = boost::filesystem;

// Set by Linux browsers on what they download.
constexpr const char* kOriginAttribute = "user.xdg.origin.url";
// Browsers bound an address far below this.
constexpr size_t kMaxAddressSize = 64 * 1024;

bool IsRegularFile(const std::string& path) {
    boost::system::error_code error;
    return fs::is_regular_file(path, error);
}

// The file behind the loop device that holds `path`'s file system (a partition of one counts
// too); nothing when that file system is not on a loop device.
std::optional<std::string> LoopBackingFile(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    boost::system::error_code error;
    fs::path device = fs::canonical("/sys/dev/block/" + std::to_string(major(status.st_dev)) + ":" +
                                        std::to_string(minor(status.st_dev)),
                                    error);
    if (error) {
        return std::nullopt;
    }
    if (fs::exists(device / "partition", error)) {
        device = device.parent_path();
    }
    std::ifstream in((device / "loop" / "backing_file").string());
    std::string backing_file;
    if (!std::getline(in, backing_file) || backing_file.empty()) {
        return std::nullopt;
    }
    return backing_file;
}

// The file named by the environment variable `name`, when it names a regular file.
std::optional<std::string> NamedFile(const char* name) {
    const char* path = std::getenv(name);
    if (path != nullptr && *path == '/' && IsRegularFile(path)) {
        return std::string(path);
    }
    return std::nullopt;
}

// The file the bundle came in: the release file (a makeself archive) names itself in MS_BUNDLE
// as it starts the Installer it unpacked, an AppImage in APPIMAGE; a mounted disk image is the
// file behind the loop device under the bundle.
std::optional<std::string> ImageHoldingBundle(const std::string& bundle_path) {
    for (const char* name : {"MS_BUNDLE", "APPIMAGE"}) {
        if (auto file = NamedFile(name)) {
            return file;
        }
    }
    return LoopBackingFile(bundle_path);
}

std::optional<std::string> OriginAddress(const std::string& image) {
    std::string value(kMaxAddressSize, '\0');
    const ssize_t size = ::getxattr(image.c_str(), kOriginAttribute, value.data(), value.size());
    if (size <= 0) {
        return std::nullopt;
    }
    value.resize(static_cast<size_t>(size));
    // Some tools store the terminating NUL with the text.
    while (!value.empty() && value.back() == '\0') {
        value.pop_back();
    }
    if (value.empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::vector<std::string> FindDownloadAddresses(const std::string& bundle_path) {
    try {
        const auto image = ImageHoldingBundle(bundle_path);
        if (!image) {
            return {};
        }
        Logging::log("App loaded from dmg path: ", *image);
        if (auto address = OriginAddress(*image)) {
            return {*address};
        }
    } catch (const std::exception&) {
    }
    return {};
}

}  // namespace Kestrin::ClientInstaller

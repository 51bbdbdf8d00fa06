#include "package.h"

#include <minizip/zip.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/filesystem.hpp>

#include "messaging/shared_names.h"

namespace Kestrin::VendorSim {

namespace {

// The mode holds permission bits only; the file type follows from the trailing slash and is added
// when the archive is written.
struct Entry {
    std::string path;  // ends in "/" for a directory
    std::string content;
    unsigned mode;
};

// The arguments go into the XML unescaped, so they must not contain characters such as "&" or "<".
// The executable name also serves as the bundle name.
std::string InfoPlist(const std::string& executable, const std::string& identifier,
                      const std::string& packageType) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>" +
           executable +
           "</string>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>" +
           identifier +
           "</string>\n"
           "\t<key>CFBundleName</key>\n\t<string>" +
           executable +
           "</string>\n"
           "\t<key>CFBundlePackageType</key>\n\t<string>" +
           packageType +
           "</string>\n"
           "\t<key>CFBundleShortVersionString</key>\n\t<string>1.2.3</string>\n"
           "</dict>\n</plist>\n";
}

// The program is a single array element, so a path with spaces, such as one under "Application
// Support", remains one argument. Arguments are not escaped here either.
std::string LaunchdPlist(const std::string& label, const std::string& program, bool keepAlive) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Label</key>\n\t<string>" +
           label +
           "</string>\n"
           "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" +
           program +
           "</string>\n\t</array>\n"
           "\t<key>RunAtLoad</key>\n\t<true/>\n"
           "\t<key>KeepAlive</key>\n\t" +
           (keepAlive ? "<true/>" : "<false/>") +
           "\n"
           "</dict>\n</plist>\n";
}

// The signed development program, the same bytes under every executable's name.
const std::string& Program() {
    // Read once, on first use, and then shared by all callers. If the read throws, the static
    // stays uninitialised and the next call tries again.
    static const std::string bytes = [] {
        std::ifstream file(TOVI_VENDOR_SIM_PROGRAM, std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        if (!file || content.str().empty()) {
            throw std::runtime_error("cannot read " TOVI_VENDOR_SIM_PROGRAM);
        }
        return content.str();
    }();
    return bytes;
}

// The root is given without a trailing slash. The executable's name is used for both the plist and
// the file under MacOS, because the system finds the program through the plist's
// CFBundleExecutable.
void AddBundle(std::vector<Entry>& entries, const std::string& root, const std::string& executable,
               const std::string& identifier, const std::string& type) {
    entries.push_back({root + "/", "", 0755});
    entries.push_back({root + "/Contents/", "", 0755});
    entries.push_back(
        {root + "/Contents/Info.plist", InfoPlist(executable, identifier, type), 0644});
    entries.push_back({root + "/Contents/MacOS/", "", 0755});
    entries.push_back({root + "/Contents/MacOS/" + executable, Program(), 0755});
}

std::vector<Entry> ProductEntries() {
    const std::string support = "/Library/Application Support/tovi/";
    std::vector<Entry> entries;
    AddBundle(entries, "Tovi.app", "Tovi", "com.tovi.app", "APPL");
    // The nested bundle does not create the folders above its own root, so they are listed before
    // it.
    entries.push_back({"Tovi.app/Contents/Library/", "", 0755});
    entries.push_back({"Tovi.app/Contents/Library/LoginItems/", "", 0755});
    AddBundle(entries, "Tovi.app/Contents/Library/LoginItems/helper.app", "helper", "com.tovi.a",
              "APPL");
    AddBundle(entries, "ToviUninstaller.app", "ToviUninstaller", "com.tovi.uninstaller", "APPL");
    entries.push_back({"tovi_s", Program(), 0755});
    entries.push_back({"tovi_u", Program(), 0755});
    entries.push_back({"vkd/", "", 0755});
    entries.push_back({"vkd/vkcore.so.macosx-x86_64", Program(), 0644});
    entries.push_back({"scannerlibs/", "", 0755});
    entries.push_back({"scannerlibs/libvkscan.so", "VKSCAN development scanner library\n", 0644});
    entries.push_back(
        {"com.tovi.s.plist", LaunchdPlist("com.tovi.s", support + "tovi_s", true), 0644});
    entries.push_back(
        {"com.tovi.u.plist", LaunchdPlist("com.tovi.u", support + "tovi_u", true), 0644});
    // This path must match where the helper bundle is placed above, seen from /Applications.
    // Moving that bundle means changing both.
    entries.push_back({"com.tovi.a.plist",
                       LaunchdPlist("com.tovi.a",
                                    "/Applications/Tovi.app/Contents/Library/LoginItems/helper.app/"
                                    "Contents/MacOS/helper",
                                    false),
                       0644});
    AddBundle(entries, "IOKitVKAv.kext", "IOKitVKAv", Shared::kKextBundleId, "KEXT");
    return entries;
}

std::string ReadFile(const boost::filesystem::path& path) {
    std::ifstream file(path.string(), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    // Reading through rdbuf does not set flags on the file stream, so this detects a file that did
    // not open. An empty file is accepted and gives an empty string.
    if (!file) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return content.str();
}

// The product folder's tree as archive entries, parents before their contents.
std::vector<Entry> FolderEntries(const std::string& folder) {
    namespace fs = boost::filesystem;
    if (!fs::is_directory(folder)) {
        throw std::runtime_error("no product at " + folder +
                                 " (the build makes it: the vendor_sim_product target)");
    }
    std::vector<Entry> entries;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        // Looks at the link itself instead of its target, so a symbolic link is neither a
        // directory nor a regular file here and ends in the exception below.
        const auto status = fs::symlink_status(it->path());
        const auto relative = fs::relative(it->path(), folder).generic_string();
        // Keeps the setuid, setgid and sticky bits along with the nine permission bits.
        const auto mode = static_cast<unsigned>(status.permissions()) & 07777;
        if (fs::is_directory(status)) {
            entries.push_back({relative + "/", "", mode});
        } else if (fs::is_regular_file(status)) {
            entries.push_back({relative, ReadFile(it->path()), mode});
        } else {
            throw std::runtime_error("not a file or folder: " + it->path().string());
        }
    }
    // Directory iteration has no fixed order. A directory's path, slash included, is a prefix of
    // its contents' paths, and a prefix sorts first: "vkd/" comes before
    // "vkd/vkcore.so.macosx-x86_64".
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return entries;
}

}  // namespace

// Deletes whatever is at the given path first, so nothing from an earlier layout remains. Do not
// point it at a folder with other contents.
void WriteProduct(const std::string& folder) {
    namespace fs = boost::filesystem;
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const Entry& entry : ProductEntries()) {
        const fs::path path = fs::path(folder) / entry.path;
        if (entry.path.back() == '/') {
            fs::create_directories(path);
        } else {
            // The temporary stream closes at the end of this statement, so the content is on file
            // before the mode is changed.
            std::ofstream(path.string(), std::ios::binary) << entry.content;
        }
        // Set explicitly because the process's umask limits the modes that files and folders are
        // created with.
        fs::permissions(path, static_cast<fs::perms>(entry.mode));
    }
}

// The scratch path is overwritten and then removed, so it must not name a file worth keeping. The
// folder is read before the archive is opened, so a missing product leaves no scratch file behind.
std::string BuildPackage(const std::string& productFolder, const std::string& scratchPath,
                         bool withVkdb) {
    auto entries = FolderEntries(productFolder);
    if (withVkdb) {
        entries.push_back({"vkdb", "VKDB development engine definitions\n", 0644});
    }
    zipFile archive = zipOpen64(scratchPath.c_str(), APPEND_STATUS_CREATE);
    if (archive == nullptr) {
        throw std::runtime_error("cannot create " + scratchPath);
    }
    const std::time_t now = std::time(nullptr);
    // ZIP timestamps are local time without a zone. One reading of the clock serves the whole
    // archive.
    std::tm local{};
    localtime_r(&now, &local);
    bool ok = true;
    for (const Entry& entry : entries) {
        zip_fileinfo info{};
        info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        // tm_year counts from 1900, so 124 becomes 2024; the month stays zero-based, as minizip
        // expects.
        info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
        const bool directory = entry.path.back() == '/';
        // The upper 16 bits carry the Unix type and mode, the low byte the DOS attributes, where
        // 0x10 marks a directory. A 0755 directory gives 0x41ED0010 and a 0644 file 0x81A40000.
        info.external_fa =
            ((directory ? S_IFDIR : S_IFREG) | entry.mode) << 16 | (directory ? 0x10 : 0);
        // Made by Unix (3), so that the permission bits count.
        ok = ok && zipOpenNewFileInZip4_64(archive, entry.path.c_str(), &info, nullptr, 0, nullptr,
                                           0, nullptr, directory ? 0 : Z_DEFLATED,
                                           directory ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                           DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                           (3 << 8) | 20, 0, 0) == ZIP_OK;
        // Directories and empty files have nothing to write, but their entry is still opened and
        // closed so that it appears in the archive.
        if (ok && !entry.content.empty()) {
            ok = zipWriteInFileInZip(archive, entry.content.data(),
                                     static_cast<unsigned>(entry.content.size())) == ZIP_OK;
        }
        ok = ok && zipCloseFileInZip(archive) == ZIP_OK;
    }
    // zipClose stands first so that it runs even after an earlier failure: it releases the handle
    // and writes the central directory, without which the bytes read next would not be a complete
    // archive.
    ok = zipClose(archive, nullptr) == ZIP_OK && ok;
    std::ifstream file(scratchPath, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    // Removed before the check below, so a failed build leaves no partial archive either.
    std::remove(scratchPath.c_str());
    if (!ok) {
        throw std::runtime_error("cannot build the product package");
    }
    return bytes.str();
}

}  // namespace Kestrin::VendorSim

/*
 * Lists the application bundles below a directory with their identifiers, versions and signing
 * teams. CollectApps walks the folders recursively and hands each bundle to AddBundle, which reads
 * the property list and appends to the shared result. One bad bundle costs only its own entry,
 * whereas a failure while advancing through a folder can end the whole walk.
 */
#include "telemetry/app_stats.h"

#include <cerrno>

#include <boost/filesystem.hpp>

#include "foundation/filesystem.h"
#include "foundation/plist.h"
#include "foundation/strings.h"
#include "team_id.h"

namespace Kestrin::Stats {

namespace {

constexpr const char* kApplicationsDirectory = "/Applications";

// An entry that cannot be examined (no access, a name too long) is not known
// to be a folder: it is skipped like any other non-folder.
bool IsFolder(const std::string& path) {
    try {
        return Utilities::Directory::IsDirectory(path);
    } catch (const boost::filesystem::filesystem_error&) {
        return false;
    }
}

// Case-sensitive. The size check comes first because size() - 4 would wrap around on a shorter
// string and make compare throw.
bool EndsWithApp(const std::string& path) {
    return path.size() >= 4 && path.compare(path.size() - 4, 4, ".app") == 0;
}

void AddBundle(const std::string& bundle_path, std::vector<App>& apps) {
    const Utilities::Bundle::BundleReader bundle(bundle_path);
    App app;
    app.bundle_id = bundle.ReadKey("CFBundleIdentifier");
    app.name = bundle.ReadKey("CFBundleName");
    app.version = bundle.ReadKey("CFBundleShortVersionString");
    const std::string executable = Utilities::String::FindAndReplace(
        Utilities::String::Concat("/", bundle_path, "Contents/MacOS",
                                  bundle.ReadKey("CFBundleExecutable")),
        "//", "/");
    app.team_id = TeamIdIfExists(executable);
    // rfind with position 0 is a prefix test. A bundle with the Apple prefix but no team id is
    // dropped, while any other bundle without a team id is still reported with the field empty.
    if (app.team_id.empty() && app.bundle_id.rfind(kAppleBundlePrefix, 0) == 0) {
        return;
    }
    apps.push_back(std::move(app));
}

}  // namespace

std::vector<App> AppStats::CollectApps(const std::string& directory) {
    std::vector<App> apps;
    const std::string root = directory.empty() ? kApplicationsDirectory : directory;
    boost::system::error_code error;
    boost::filesystem::directory_iterator entry(root, error);
    if (error) {
        return apps;
    }
    for (const boost::filesystem::directory_iterator end; entry != end;) {
        const std::string path = entry->path().string();
        if (IsFolder(path)) {
            // Plain folders are descended into, bundles are not, so an application nested inside
            // another bundle is not listed.
            if (!EndsWithApp(path)) {
                auto nested = CollectApps(path);
                apps.insert(apps.end(), std::make_move_iterator(nested.begin()),
                            std::make_move_iterator(nested.end()));
            } else {
                try {
                    AddBundle(path, apps);
                } catch (...) {
                    // An unreadable bundle is left out.
                }
            }
        }
        entry.increment(error);
        // With ENOENT the entries gathered so far are kept. Other errors throw, and from a nested
        // folder the exception passes through the callers' loops, so their partial lists are lost
        // too.
        if (error && error.value() != ENOENT) {
            throw boost::filesystem::filesystem_error("directory_iterator::operator++", root,
                                                      error);
        }
    }
    return apps;
}

}  // namespace Kestrin::Stats

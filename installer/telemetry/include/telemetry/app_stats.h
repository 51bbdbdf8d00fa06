#pragma once

#include <string>
#include <vector>

namespace Kestrin::Stats {

// One installed application; team_id is "" when its executable carries no team.
struct App {
    std::string bundle_id;
    std::string name;
    std::string version;
    std::string team_id;
};

class AppStats {
  public:
    // Applications under directory ("" means "/Applications"): every ".app" folder,
    // found through sub-folders but never inside a bundle; links are skipped.
    // Unsigned Apple bundles are left out. Raises the file-system error when the
    // listing breaks for any reason other than a vanished entry.
    static std::vector<App> CollectApps(const std::string& directory);
};

}  // namespace Kestrin::Stats

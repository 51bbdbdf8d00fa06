#pragma once

#include <optional>
#include <string>

#include "foundation/release.h"

// The release root installs only forward from: the highest of the release the InstallHelper
// recorded when it last installed the product, the releases the installed items' own seals name,
// and the minimum built into the programs. Read by the helper to decide, and by the Installer to
// say why the helper refused.
namespace Kestrin::Utilities::Releases {

// "/var/db/tovi/release": "release VERSION ID", a file of root's in a folder only root may change.
extern const std::string kRecordPath;

// The release recorded there; nothing when there is none, or it is not a plain file of root's
// that holds a release (logged).
std::optional<Release> ReadRecord();

struct Reference {
    Version version;
    std::optional<std::string> id;  // none for the built-in minimum
    std::string what;               // "the release installed on this machine"
};

// The release this build seals: the product release the Installer of this build brings.
Release BuildRelease();

// The highest of the built-in minimum, the record and the installed items' valid seals.
Reference InstalledReference();

// Why `staged` does not go forward from `reference`, in words that name both releases: it is
// older, or another release of the same version. Nothing when it does.
std::optional<std::string> NotForward(const Release& staged, const Reference& reference);

}  // namespace Kestrin::Utilities::Releases

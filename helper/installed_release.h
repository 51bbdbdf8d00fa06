#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/release.h"

// Which product release root may install: only forward from what the machine has. The reference
// is the highest of the release the helper recorded when it last installed the product, the
// releases the installed items' own seals name, and the minimum built into the helper. A newer
// release replaces, an equal one repairs, an older one is refused unless the machine's
// administrator allows it.
namespace Kestrin::ClientInstallerHelper::InstalledRelease {

using Utilities::Releases::Release;

// "/etc/tovi/installer.conf", the administrator's settings ("allow_downgrade=true").
extern const std::string kSettingsPath;

// Replaces the record (Releases::kRecordPath) atomically, never through a link. Raises
// std::system_error, or UntrustedFolder for its folder.
void WriteRecord(const Release& release);

// Whether the administrator allows an older release: `root_asks`, an Installer running as root
// asked for it (its option), or the settings file says so; a settings file that is not root's
// alone, or unreadable, allows nothing (logged).
bool DowngradeAllowed(bool root_asks);

// Whether the installed daemons and extension are loaded: not when the Installer left
// Shared::kStagedNoStart, nor when the settings file says start_after_install=false.
bool StartAllowed(bool asked_not_to);

// The one release all of `items` (name and the release its seal names) belong to. Raises
// RequestRefused naming two items of different releases.
Release SameRelease(const std::vector<std::pair<std::string, Release>>& items);

// Raises RequestRefused, logged with both releases, when `staged` is older than the reference
// (Releases::InstalledReference), or is another release of the reference's version; unless the
// administrator allows it (DowngradeAllowed), which is logged too.
void RequireForward(const Release& staged, bool root_asks);

}  // namespace Kestrin::ClientInstallerHelper::InstalledRelease

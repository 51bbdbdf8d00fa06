#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/seal.h"

// The file work of the install requests. The staging folder and everything in it belong to the
// user who runs the Installer, who can change any of it at any moment, so root never moves,
// changes or runs anything there: each staged item is read through descriptors opened beneath
// the staging folder without following links, copied into a fresh folder that only root can
// enter on the destination's file system, given its owners and modes there, checked, and only
// then renamed into place. Destinations are reached through folders that only root can write.
namespace Kestrin::ClientInstallerHelper {

// A request that must not be carried out: it is logged, nothing of it is published, and the
// helper goes on serving.
class RequestRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace StagedFiles {

// One open folder.
class Folder {
  public:
    Folder(std::shared_ptr<int> descriptor, std::string path);
    int descriptor() const { return descriptor_ ? *descriptor_ : -1; }
    const std::string& path() const { return path_; }

  private:
    std::shared_ptr<int> descriptor_;
    std::string path_;
};

// The staging folder named in a request: "/tmp/" and one path component, a folder (not a link)
// owned by `uid` that neither group nor others may write. Raises RequestRefused.
Folder OpenStagingFolder(const std::string& path, uint32_t uid);

// The system folder at the absolute `path`, as Directory::OpenRootFolder opens it: each missing
// level created (mode 0755). Raises std::system_error when a level cannot be created and
// RequestRefused when a level is a link, is not root's, or may be written by anyone but root and
// root's group. With `shared_last`, the last level may be anybody's (a folder where root only
// adds links).
Folder OpenSystemFolder(const std::string& path, bool shared_last = false);

enum class Kind { kMissing, kFile, kFolder };

// What the staging folder holds under `name`. Raises RequestRefused for anything but a regular
// file or a folder owned by `uid`, and for a file with more than one link.
Kind StagedKind(const Folder& staging, const std::string& name, uint32_t uid);

// Bytes and entries one request may copy: the free space of the destination, which ordinary
// users may fill, and a ceiling on entries.
struct CopyBudget {
    uint64_t bytes = 0;
    uint64_t entries = 0;
};
CopyBudget BudgetFor(const Folder& destination);

// A fresh folder that only root can enter, inside `parent`; it is removed with whatever is
// left in it when the object goes.
class Scratch {
  public:
    explicit Scratch(const Folder& parent);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const Folder& folder() const { return folder_; }
    std::string Path(const std::string& name) const;

  private:
    std::shared_ptr<int> parent_;
    std::string name_;
    Folder folder_;
};

// Copies the staged item `name` (a regular file, or a folder of such files and folders, every
// one owned by `uid` and every file with one link) into `scratch` as `target`, owned by root
// with the item's modes stripped of group and other write and of set-id bits. Raises
// RequestRefused for anything else in the tree and when the budget runs out.
void CopyStagedItem(const Folder& staging, const std::string& name, uint32_t uid,
                    const Scratch& scratch, const std::string& target, CopyBudget& budget);

// Copies the staged folder `name` as CopyStagedItem does and records the tree it copied, for its
// seal: each entry's path, kind, size, whether executable, and the SHA-256 of the bytes hashed as
// they are copied, so that what is checked is what root now holds. Raises RequestRefused, also
// when `name` is not a folder.
Utilities::Seal::Manifest CopySealedItem(const Folder& staging, const std::string& name,
                                         uint32_t uid, const Scratch& scratch,
                                         const std::string& target, CopyBudget& budget);

// The list in the seal at `relative` below `root`, which must verify and name the team the
// helper admits its peers by. Raises RequestRefused naming what is wrong.
Utilities::Seal::Manifest ReadSeal(const Folder& root, const std::string& relative);

// Removes the staged item `name` after it was installed, so that it is gone from the staging
// folder as a move would leave it; failures are ignored.
void RemoveStagedItem(const Folder& staging, const std::string& name);

// Modes for the entries of a copied tree; empty keeps the copy's (already safe) mode.
struct TreeModes {
    std::optional<unsigned int> directory;
    std::optional<unsigned int> file;
    bool recursive = true;  // false: only the direct entries
};

// Sets the mode of `relative` below the folder `root` (components separated by "/", "." and ".."
// refused); nothing when it is missing.
void SetMode(const Folder& root, const std::string& relative, unsigned int mode);

// Sets the modes of the entries below `relative` in `root`, parents before their entries.
void SetEntryModes(const Folder& root, const std::string& relative, const TreeModes& modes);

// True when `relative` below `root` is a regular file validly signed by the team the helper
// admits its peers by.
bool IsSignedByTheTeam(const Folder& root, const std::string& relative);

// The installed items the helper keeps up itself, in folders only root may change.

// True when `relative` below `folder` names anything, links not followed.
bool Exists(const Folder& folder, const std::string& relative);

// True when `relative` below `root` is a regular file, links not followed.
bool IsRegularFile(const Folder& root, const std::string& relative);

// True when `name` in `folder` is a folder, links followed.
bool IsFolder(const Folder& folder, const std::string& name);

// Removes `name` in `folder` with everything below it; nothing when it is missing.
void DeleteItem(const Folder& folder, const std::string& name);

// In the folder `relative` below `root`: removes `link` unless it is a folder, then makes it a
// hard link to `existing`. Results are ignored.
void ReplaceWithHardLink(const Folder& root, const std::string& relative,
                         const std::string& existing, const std::string& link);

// Makes `name` in `folder` a symbolic link to `target`; nothing when `name` exists.
void CreateSymbolicLink(const Folder& folder, const std::string& name, const std::string& target);

// Owner and group 0 and `mode` for the open folder itself.
void GiveToRoot(const Folder& folder, unsigned int mode);

// Renames `name` from the scratch folder to `target` in `destination`. An existing item of the
// same kind there is replaced atomically (a folder is exchanged, and the old one goes with the
// scratch folder). Raises filesystem_error ("rename") otherwise, as a move would.
void Publish(const Scratch& scratch, const std::string& name, const Folder& destination,
             const std::string& target);

// Publishes only when nothing is at `target` yet; raises filesystem_error otherwise.
void PublishNew(const Scratch& scratch, const std::string& name, const Folder& destination,
                const std::string& target);

}  // namespace StagedFiles
}  // namespace Kestrin::ClientInstallerHelper

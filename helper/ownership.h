#pragma once

#include <optional>
#include <string>

// Owner and mode changes for items the helper has moved out of the user's staging
// directory. The staged tree is written by the user while the helper runs as root, so no
// change ever follows a symbolic link: a link met at the end of a path gets the new owner
// itself and keeps its mode, and a link met on the way stops the change. Each change is made
// through a descriptor of the item opened without following links, so an entry the user swaps
// for a link meanwhile is never followed. Results are ignored: a change that fails never stops
// an install.
namespace Kestrin::ClientInstallerHelper::Ownership {

// Owner and group 0 for the item at `path` (the item itself when it is a link).
void GiveToRoot(const std::string& path);

// Sets the mode of the item at `path`; nothing for a link or a missing item.
void SetMode(const std::string& path, unsigned int mode);

// Sets the mode of `relative` (components separated by "/") below the directory `root`,
// resolved one component at a time; nothing when `root` or any component is a link, when a
// component is "." or "..", or when the item is missing.
void SetModeBelow(const std::string& root, const std::string& relative, unsigned int mode);

struct TreeModes {
    std::optional<unsigned int> directory;  // mode for directories; unchanged when empty
    std::optional<unsigned int> other;      // mode for everything else except links
    bool recursive = true;                  // false: only the direct entries
};

// Gives every entry below the directory `root` to root and sets its mode, parents before
// their entries. `root` itself is not changed; nothing happens when it is a link.
void GiveEntriesToRoot(const std::string& root, const TreeModes& modes);

}  // namespace Kestrin::ClientInstallerHelper::Ownership

#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/release.h"

// The vendor's seal over one item of the product that is code, or that code loads: a bundle, the
// kernel extension, the engine's folders. It lists every file and folder below the item (path,
// kind, size, whether executable, SHA-256 of the bytes) and is signed like a program: the seal's
// text, then the signature trailer of "foundation/signature_trailer.h", made by the team's
// certificate. An item is the vendor's exactly when its tree equals the list its valid seal holds.
//
// The text: the format, the product release the item belongs to, what kind of item it is and its
// name, then one entry a line, sorted by path (bytewise), paths relative and "/"-separated:
//
//   tovi-seal 2
//   release 1.2.3 tovi-1.2.3
//   kind kernel-extension
//   item IOKitVKAv.kext
//   folder Contents
//   file 812 - 3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b Contents/Info.plist
//   file 16384 x 9f64a747e1b97f131fabb6b447296c9b6f0201e79fb3c5356e6c77e89b6a806a Contents/MacOS/IOKitVKAv
namespace Kestrin::Utilities::Seal {

// A seal that cannot be read, does not verify, or a tree that cannot be sealed.
class SealError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Entry {
    std::string path;
    bool folder = false;
    uint64_t size = 0;        // files only
    bool executable = false;  // files only: any execute bit
    std::string sha256;       // files only: lower-case hexadecimal

    bool operator==(const Entry& other) const;
};

struct Manifest {
    Releases::Release release;   // the product release the item belongs to
    std::string item;            // the item's own name, e.g. "Tovi.app"
    std::vector<Entry> entries;  // sorted by path

    // Sorts the entries by path.
    void Sort();
};

// Where the seal of the item named `item` lives, relative to the folder that holds the item: in
// a bundle ("*.app", "*.kext") at "Contents/Seal", so that it travels with the bundle; beside
// any other folder as "<item>.seal".
std::string SealPathFor(const std::string& item);

// The seal's path inside the item's own tree ("Contents/Seal" for a bundle); "" when the seal
// lies beside the item. That entry is not part of what the seal lists.
std::string InnerSealPath(const std::string& item);

// What kind of item `item` is, by its name: "application" (*.app), "kernel-extension" (*.kext)
// or "folder".
std::string KindOf(const std::string& item);

std::string Serialize(const Manifest& manifest);

// Raises SealError for anything but a well-formed seal text of this format: a release, the kind
// that fits the item's name, entries sorted, no repeated path, no absolute path or "." or ".."
// component. A seal of the first format, which names no release, is refused.

Manifest Parse(std::string_view text);

// The first way in which `found` differs from what `sealed` lists, in words ("Contents/x.so is
// not sealed", "Contents/MacOS/IOKitVKAv was altered"); nothing when they are the same.
std::optional<std::string> FirstDifference(const Manifest& sealed, const Manifest& found);

// Records the tree below the open folder `folder` as the item `item` of `release`, with the walk
// of "foundation/tree_walk.h"; the relative path `skip` is left out. Raises SealError for what
// the walk refuses.
Manifest RecordTree(int folder, const std::string& item, const Releases::Release& release,
                    const std::string& skip = "");

// The list in the open seal file when its signature verifies under the compiled-in anchors and
// names `team`. Raises SealError otherwise, or when the signed text is not a seal.
Manifest ReadSeal(int descriptor, std::string_view team);

// The first difference between the item named `item` in the open folder `parent` and what its
// seal (inside or beside it, SealPathFor) lists; nothing when the seal verifies, names `team` and
// matches the tree exactly ("no seal" when there is none). Differences do not name the item.
// Read below `parent` without following links, and only once: for trees that no one else can
// change meanwhile (root's), or where a changed answer does no harm.
// With `sealed`, the seal's list is kept there (also when the tree differs).
std::optional<std::string> CheckSealedItem(int parent, const std::string& item,
                                           std::string_view team, Manifest* sealed = nullptr);

// Whether one file name may appear in a seal.
bool SealableName(std::string_view name);

}  // namespace Kestrin::Utilities::Seal

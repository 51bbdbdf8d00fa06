#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "foundation/unique_pointer.h"

namespace Kestrin::Utilities::Plist {

// The platform's property-list reference, released by FreePlist.
using PlistRef = void*;
void FreePlist(PlistRef reference);
using PlistPointer = Pointer::CFUniquePointer<PlistRef, FreePlist>;

// Parses XML or binary property-list bytes; an empty handle when they are not a property list.
PlistPointer LoadPlist(const char* data, const size_t& length);

// One parsed property list, released with the reader.
class PlistReader {
  public:
    explicit PlistReader(PlistPointer plist) : plist_(std::move(plist)) {}
    virtual ~PlistReader() = default;
    PlistReader(PlistReader&&) = default;
    PlistReader& operator=(PlistReader&&) = default;

    // The text of a string value under `key` in the top-level dictionary; "" when the key is
    // absent, not ASCII, or its value is not text.
    std::string ReadKey(const std::string& key) const;

    // The keys of the top-level dictionary, in the list's order; empty for anything else.
    std::vector<std::string> Keys() const;

    // The texts of an array of strings under `key` in the top-level dictionary; nothing when the
    // key is absent or its value is not an array of strings only.
    std::optional<std::vector<std::string>> ReadStringArray(const std::string& key) const;

  protected:
    PlistReader() = default;
    PlistPointer plist_;
};

}  // namespace Kestrin::Utilities::Plist

namespace Kestrin::Utilities::Bundle {

inline const std::string kCFBundleExecutableKey = "CFBundleExecutable";

// The bundle's "Contents/Info.plist". Raises std::runtime_error "doesn't exist" when the file is
// missing, std::out_of_range when it is empty and std::runtime_error "failed parse" when it is not
// a property list; file-system errors propagate.
class BundleReader : public Plist::PlistReader {
  public:
    explicit BundleReader(const std::string& bundle_path);
};

// The executable's file name from the bundle's Info.plist; "" when it cannot be read, lacks it, or
// the value is not a plain file name (a "/", ".", "..").
std::string GetAppExecutablePath(const std::string& bundle_path);

}  // namespace Kestrin::Utilities::Bundle

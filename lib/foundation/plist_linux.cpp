/*
 * Reads property lists through libplist and, on top of that, the executable name from a bundle's
 * Contents/Info.plist. Bytes are parsed into an owning handle, and the readers look up entries of
 * its top-level dictionary. Failure changes form on the way up: parsing gives an empty handle,
 * BundleReader turns that into an exception, and GetAppExecutablePath turns exceptions into an
 * empty string.
 */
#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/filesystem.h"
#include "foundation/plist.h"

namespace Kestrin::Utilities::Plist {

void FreePlist(PlistRef reference) {
    plist_free(reference);
}

}  // namespace Kestrin::Utilities::Plist

namespace Kestrin::Utilities::Plist {

PlistPointer LoadPlist(const char* data, const size_t& length) {
    // The parser takes a 32-bit length, so a larger one is refused rather than cut by the cast:
    // 4294967297 would become 1.
    if (data == nullptr || length == 0 || length > std::numeric_limits<uint32_t>::max()) {
        return PlistPointer();
    }
    // Stays null when the data does not parse, which makes the returned handle empty.
    plist_t plist = nullptr;
    plist_from_memory(data, static_cast<uint32_t>(length), &plist);
    return PlistPointer(plist);
}

std::string PlistReader::ReadKey(const std::string& key) const {
    // The lookup takes a C string, which ends at the first null byte: without this check a key of
    // "a", null, "b" would find the entry "a".
    const bool ascii = std::all_of(key.begin(), key.end(), [](char byte) {
        return static_cast<unsigned char>(byte) < 0x80 && byte != '\0';
    });
    if (!plist_ || !ascii || plist_get_node_type(plist_.get()) != PLIST_DICT) {
        return "";
    }
    // The node still belongs to the dictionary and must not be freed here.
    plist_t value = plist_dict_get_item(plist_.get(), key.c_str());
    if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) {
        return "";
    }
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(value, &length);
    // Copied with its length, so the result does not depend on the tree staying alive.
    return text ? std::string(text, length) : "";
}

std::vector<std::string> PlistReader::Keys() const {
    std::vector<std::string> keys;
    if (!plist_ || plist_get_node_type(plist_.get()) != PLIST_DICT) {
        return keys;
    }
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(plist_.get(), &iterator);
    while (iterator != nullptr) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(plist_.get(), iterator, &key, &value);
        // A null key marks the end of the dictionary.
        if (key == nullptr) {
            break;
        }
        keys.emplace_back(key);
        // The iterator hands out an allocated copy of each key, which the caller frees; the value
        // stays the dictionary's.
        std::free(key);
    }
    std::free(iterator);
    return keys;
}

std::optional<std::vector<std::string>> PlistReader::ReadStringArray(const std::string& key) const {
    if (!plist_ || plist_get_node_type(plist_.get()) != PLIST_DICT) {
        return std::nullopt;
    }
    plist_t array = plist_dict_get_item(plist_.get(), key.c_str());
    if (array == nullptr || plist_get_node_type(array) != PLIST_ARRAY) {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < plist_array_get_size(array); ++i) {
        plist_t item = plist_array_get_item(array, i);
        // One item of another type rejects the whole array: "a" followed by a number gives
        // nullopt, not a shorter list. An empty array gives an empty vector, so callers can tell
        // it from a missing one.
        if (plist_get_node_type(item) != PLIST_STRING) {
            return std::nullopt;
        }
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(item, &length);
        texts.emplace_back(text ? std::string(text, length) : std::string());
    }
    return texts;
}

}  // namespace Kestrin::Utilities::Plist

namespace Kestrin::Utilities::Bundle {

BundleReader::BundleReader(const std::string& bundle_path) {
    const std::string info_path = Path::PathCombine(bundle_path, "Contents/Info.plist");
    if (!boost::filesystem::exists(info_path)) {
        throw std::runtime_error("doesn't exist");
    }
    const auto size = boost::filesystem::file_size(info_path);
    if (size == 0) {
        throw std::out_of_range("empty Info.plist");
    }
    std::vector<char> buffer(size);
    std::ifstream file(info_path, std::ios::binary);
    // Reading fewer bytes than the size taken above also fails, so a file that shrank in between
    // is not parsed in part.
    if (!file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
        throw std::runtime_error("failed parse");
    }
    plist_ = Plist::LoadPlist(buffer.data(), buffer.size());
    if (!plist_) {
        throw std::runtime_error("failed parse");
    }
}

std::string GetAppExecutablePath(const std::string& bundle_path) {
    std::string name;
    try {
        name = BundleReader(bundle_path).ReadKey(kCFBundleExecutableKey);
    } catch (const std::exception&) {
        // Catches both the runtime_error and the out_of_range that BundleReader raises, so a
        // missing, empty or unparsable Info.plist looks the same as one without the key.
        return "";
    }
    // Callers join the name to the bundle's "Contents/MacOS" and change modes there as root:
    // anything but a plain file name would lead them out of the bundle.
    if (name == "." || name == ".." ||
        name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        // The explicit length 2 keeps the null byte in the searched set; a plain literal would end
        // after the slash.
        return "";
    }
    return name;
}

}  // namespace Kestrin::Utilities::Bundle

/*
 * Offers stateless text helpers for substitution, splitting, hexadecimal output, URL escaping and
 * Base64 decoding. Each builds a new value and leaves its argument untouched. They work on bytes,
 * not characters, so a two-byte UTF-8 letter becomes two escapes in UrlEncode.
 */
#include "foundation/strings.h"

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/remove_whitespace.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <cstring>

namespace Kestrin::Utilities::String {

std::string FindAndReplace(const std::string& source, const std::string& search,
                           const std::string& replacement) {
    std::string result = source;
    // An empty search string matches at every position, so the loop below would not end.
    if (search.empty()) {
        return result;
    }
    std::string::size_type position = 0;
    while ((position = result.find(search, position)) != std::string::npos) {
        result.replace(position, search.size(), replacement);
        // Inserted text is not searched again: replacing a with aa in "aba" gives "aabaa" and
        // ends.
        position += replacement.size();
    }
    return result;
}

std::string ToHex(const std::vector<char>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (char byte : bytes) {
        // Where char is signed, byte 0xff is -1 and the shift would give a negative index.
        const auto value = static_cast<unsigned char>(byte);
        text.push_back(kDigits[value >> 4]);
        text.push_back(kDigits[value & 0x0f]);
    }
    return text;
}

std::vector<std::string> Split(const std::string& text, const std::string& delimiters) {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(delimiters),
                            boost::algorithm::token_compress_off);
    return pieces;
}

}  // namespace Kestrin::Utilities::String

namespace Kestrin::Utilities::Url {

std::string UrlEncode(const std::string& text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // The percent sign passes through, so text that is already escaped is not escaped twice; a
    // space becomes %20 and a plus sign %2B.
    static constexpr char kUnreserved[] = "%&,-./:=?_|~";
    std::string encoded;
    encoded.reserve(text.size());
    for (char byte : text) {
        const auto value = static_cast<unsigned char>(byte);
        const bool alphanumeric = (value >= '0' && value <= '9') ||
                                  (value >= 'a' && value <= 'z') || (value >= 'A' && value <= 'Z');
        // strchr also finds the terminating zero, so the value 0 is excluded first.
        if (alphanumeric || (value != 0 && std::strchr(kUnreserved, value) != nullptr)) {
            encoded.push_back(byte);
        } else {
            encoded.push_back('%');
            encoded.push_back(kDigits[value >> 4]);
            encoded.push_back(kDigits[value & 0x0f]);
        }
    }
    return encoded;
}

}  // namespace Kestrin::Utilities::Url

namespace Kestrin::Utilities::Encoding {

std::vector<char> Base64DecodeString(const std::string& text) {
    using namespace boost::archive::iterators;
    using Decoder =
        transform_width<binary_from_base64<remove_whitespace<std::string::const_iterator>>, 8, 6>;

    std::string padded = text;
    // The outer % 4 adds nothing when the length is already a multiple of 4.
    padded.append((4 - padded.size() % 4) % 4, '=');
    const auto padding = static_cast<std::size_t>(std::count(padded.begin(), padded.end(), '='));

    std::vector<char> bytes(Decoder(padded.cbegin()), Decoder(padded.cend()));
    // Pad characters decode as zero bits and are cut off again: "TWE" becomes "TWE=", decodes to
    // three bytes and loses one, which leaves "Ma".
    bytes.resize(bytes.size() > padding ? bytes.size() - padding : 0);
    return bytes;
}

}  // namespace Kestrin::Utilities::Encoding

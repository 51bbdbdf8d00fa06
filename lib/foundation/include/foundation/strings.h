#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace Kestrin::Utilities::String {

// A well-formed absolute URL made from ASCII text, or nothing: the text is
// returned unchanged when it is one, so callers keep what they were given.
std::optional<std::string> ConvertStdStringToCFUrl(const std::string& text);

// Replaces every non-overlapping occurrence of `search`, left to right. Text
// put in by a replacement is never searched again.
std::string FindAndReplace(const std::string& source, const std::string& search,
                           const std::string& replacement);

// Two lower-case hexadecimal digits per byte.
std::string ToHex(const std::vector<char>& bytes);

// Pieces between any of the delimiter characters; empty pieces are kept.
std::vector<std::string> Split(const std::string& text, const std::string& delimiters);

// The pieces as a stream writes them, joined with `separator`.
template <typename... Pieces>
std::string Concat(const std::string& separator, const Pieces&... pieces) {
    std::ostringstream stream;
    ((stream << pieces << separator), ...);
    std::string text = stream.str();
    if (text.size() > separator.size()) {
        text.resize(text.size() - separator.size());
    }
    return text;
}

// The value as a stream writes it; enumerations as their integer value.
template <typename T>
std::string ToString(const T& value) {
    std::ostringstream stream;
    if constexpr (std::is_enum_v<T>) {
        stream << static_cast<std::underlying_type_t<T>>(value);
    } else {
        stream << value;
    }
    return stream.str();
}

}  // namespace Kestrin::Utilities::String

namespace Kestrin::Utilities::Url {

// Percent-encodes every byte except ASCII letters, digits and
// "%&,-./:=?_|~" ("%" stays, so encoded text passes unchanged).
std::string UrlEncode(const std::string& text);

}  // namespace Kestrin::Utilities::Url

namespace Kestrin::Utilities::Encoding {

// Decodes Base64 text, padding it with "=" to a multiple of four first. Every
// "=" in the text removes one byte from the end of the result. A character
// outside the alphabet raises boost::archive::iterators::dataflow_exception.
std::vector<char> Base64DecodeString(const std::string& text);

}  // namespace Kestrin::Utilities::Encoding

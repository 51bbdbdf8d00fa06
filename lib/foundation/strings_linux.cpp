#include <curl/curl.h>

#include <algorithm>
#include <new>

#include "foundation/strings.h"
#include "foundation/unique_pointer.h"

namespace Kestrin::Utilities::String {
namespace {
using UrlPointer = Pointer::CFUniquePointer<CURLU*, curl_url_cleanup>;
}  // namespace
}  // namespace Kestrin::Utilities::String

namespace Kestrin::Utilities::String {

std::optional<std::string> ConvertStdStringToCFUrl(const std::string& text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char byte) {
        return static_cast<unsigned char>(byte) < 0x80 && byte != '\0';
    });
    if (!ascii) {
        return std::nullopt;
    }
    UrlPointer url(curl_url());
    if (!url) {
        throw std::bad_alloc();
    }
    // Any scheme is a URL here; what a client can fetch is the client's concern.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    return text;
}

}  // namespace Kestrin::Utilities::String

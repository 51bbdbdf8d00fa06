// Input: one flags byte (bit 0: masked transport, bit 1: staging key), then
// the "X-Integrity-Vorn-S" value, a newline, the "X-Integrity-Vorn-K" value,
// a newline, and the body.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "web/api_web_client.h"

// Cuts the input at its first two newlines, puts the two values into a client's response headers,
// then has that same client validate and decode the body. An exception from either call is an
// accepted outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t first = input.find('\n');
    const size_t second =
        first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
    if (second == std::string::npos) return 0;

    Kestrin::Web::KestrinAPIWebClient client((data[0] & 1) != 0, (data[0] & 2) != 0);
    client.responseHeaders["X-Integrity-Vorn-S"] = input.substr(0, first);
    // With ab, newline, c, newline, d after the flags byte, first is 2 and second is 4, which
    // gives ab, c and the body d.
    client.responseHeaders["X-Integrity-Vorn-K"] = input.substr(first + 1, second - first - 1);
    const std::vector<char> body(input.begin() + static_cast<std::ptrdiff_t>(second) + 1,
                                 input.end());
    try {
        client.ValidateDataFromResponse(body);
    } catch (const Kestrin::Web::KestrinAPIDecryptException&) {
    } catch (const std::exception&) {
    }
    // Has a try of its own, so it runs even when validation has thrown.
    try {
        client.GetDataFromResponse(body);
    } catch (const Kestrin::Web::KestrinAPIDecryptException&) {
    } catch (const Kestrin::Web::KestrinAPIException&) {
    } catch (const std::exception&) {
    }
    return 0;
}

#include "web/api_web_client.h"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "api_keys.h"
#include "foundation/hashing.h"
#include "foundation/strings.h"
#include "web/crypto.h"

namespace Kestrin::Web {

namespace {

// A missing header and an empty one give the same result. The map compares names exactly, upper
// and lower case included.
std::string HeaderValue(const std::map<std::string, std::string>& headers, const char* name) {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

}  // namespace

void KestrinAPIWebClient::SetHeaders() {
    std::map<std::string, std::string> headers{
        {"Content-Type", "application/json"},
        {"Accept", "*/*"},
    };
    // The same flag decides in UnmaskResponse whether the body is decoded, so it must not change
    // between request and answer.
    if (forceObfuscate) {
        headers.emplace(kForceObfuscateHeader, "1");
    }
    requestHeaders = std::move(headers);
}

std::vector<char> KestrinAPIWebClient::GetSigned(const std::string& url) {
    std::vector<char> body = GetData(url);
    if (!signatureFiles || body.empty()) {
        return body;
    }
    const std::vector<char> signature = GetData(url + ".sig");
    std::string header(signature.begin(), signature.end());
    header.erase(header.find_last_not_of(" \t\r\n") + 1);
    responseHeaders[kSignatureHeader] = header;
    return body;
}

nlohmann::json KestrinAPIWebClient::GetJson(const std::string& url) {
    SetHeaders();
    const std::vector<char> body = GetSigned(url);
    if (!ValidateDataFromResponse(body)) {
        throw KestrinAPITamperedResponseException();
    }
    return GetDataFromResponse(body);
}

std::string KestrinAPIWebClient::GetEnvelopeText(const std::string& url) {
    SetHeaders();
    std::vector<char> body = GetSigned(url);
    if (!ValidateDataFromResponse(body)) {
        throw KestrinAPITamperedResponseException();
    }
    return UnmaskResponse(std::move(body));
}

// Gives nothing when the RSA step fails, so that each caller can throw its own code: 4 for the
// signature, 3 for the key. An absent header throws missing_code, an unusable modulus 5.
std::optional<std::vector<char>> KestrinAPIWebClient::OpenHeaderBlock(const char* name,
                                                                      int32_t missing_code,
                                                                      const char* empty_message) {
    const std::string header = HeaderValue(responseHeaders, name);
    if (header.empty()) {
        throw KestrinAPIDecryptException(missing_code);
    }
    const std::vector<char> block = Utilities::Encoding::Base64DecodeString(header);
    const auto key = Utilities::Crypto::RSAGetKey(staging ? staging_modulus : modulus);
    if (!key) {
        throw KestrinAPIDecryptException(5);
    }
    if (block.empty()) {
        throw std::out_of_range(empty_message);
    }
    std::vector<char> opened;
    if (Utilities::Crypto::RSAPublicDecryptData(key, block.data(), block.size(), opened) == -1) {
        return std::nullopt;
    }
    return opened;
}

bool KestrinAPIWebClient::ValidateDataFromResponse(const std::vector<char>& body) {
    if (body.empty()) {
        return true;
    }
    const auto digest = OpenHeaderBlock(kSignatureHeader, 2, "Signature header decodes to nothing");
    if (!digest) {
        throw KestrinAPIDecryptException(4);
    }
    // A block that ends right after the digest prefix opens without an error but leaves no digest
    // to compare.
    if (digest->empty()) {
        return false;
    }
    const std::vector<char> actual =
        Utilities::Hashing::SHA256HashBuffer(body.data(), body.size(), body.size());
    return Utilities::String::ToHex(*digest) == Utilities::String::ToHex(actual);
}

std::string KestrinAPIWebClient::UnmaskResponse(std::vector<char> body) {
    if (body.empty() || !forceObfuscate) {
        return std::string(body.begin(), body.end());
    }
    const auto mask = OpenHeaderBlock(kKeyHeader, 1, "Key header decodes to nothing");
    // A block that holds only the digest prefix carries no key to unmask with.
    if (!mask || mask->empty()) {
        throw KestrinAPIDecryptException(3);
    }
    std::string encoded(body.begin(), body.end());
    body = {};  // a large answer is held once, not twice
    const std::vector<char> decoded = Utilities::Encoding::Base64DecodeString(encoded);
    encoded = {};
    std::string text(decoded.size(), '\0');
    for (size_t i = 0, j = 0; i < decoded.size(); ++i) {
        // XOR with the mask repeated over the text: with a mask of 3 bytes, byte 3 of the text
        // meets mask byte 0 again.
        text[i] = static_cast<char>(decoded[i] ^ (*mask)[j]);
        if (++j == mask->size()) j = 0;
    }
    return text;
}

nlohmann::json KestrinAPIWebClient::GetDataFromResponse(const std::vector<char>& body) {
    if (body.empty()) {
        return nullptr;
    }
    nlohmann::json envelope = nlohmann::json::parse(UnmaskResponse(body));
    CheckEnvelopeStatus(envelope);
    const auto data = envelope.find("data");
    // An envelope without data gives null, the same as an empty body.
    return data == envelope.end() ? nlohmann::json() : std::move(*data);
}

int64_t WholeNumber(const nlohmann::json& value, int64_t lowest, int64_t highest) {
    // Each kind of number is bounded in its own type: the library's conversion wraps an integer
    // that does not fit (2^32 read as 0) and is undefined for a fraction past every integer's
    // range, and its comparisons take an unsigned number past 2^63 for a negative one.
    bool fits = false;
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        fits = highest >= 0 && number <= static_cast<uint64_t>(highest) &&
               (lowest <= 0 || number >= static_cast<uint64_t>(lowest));
    } else if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        fits = number >= lowest && number <= highest;
    } else if (value.is_number_float()) {
        // A fraction is cut toward zero, as the library cuts it.
        const double number = std::trunc(value.get<double>());
        fits = number >= static_cast<double>(lowest) && number < static_cast<double>(highest) + 1;
    } else {
        return value.get<int64_t>();  // as before: a boolean is 0 or 1, the rest a type error
    }
    if (!fits) {
        throw nlohmann::json::out_of_range::create(406, "number " + value.dump() + " out of range",
                                                   &value);
    }
    return value.get<int64_t>();
}

std::string ManifestVersion(const nlohmann::json& manifest) {
    const auto& numbers = manifest.at("version");
    const auto part = [&](const char* name) {
        return WholeNumber(numbers.at(name), std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max());
    };
    return Utilities::String::Concat(".", part("major"), part("minor"), part("build"));
}

void CheckEnvelopeStatus(const nlohmann::json& envelope) {
    // A missing member reads as null, which the library refuses as a type error.
    nlohmann::json fields;
    if (envelope.is_object()) {
        for (auto it = envelope.begin(); it != envelope.end(); ++it) {
            if (it.key() != "data") fields[it.key()] = it.value();
        }
    } else {
        fields = envelope;
    }
    const auto status =
        static_cast<int32_t>(WholeNumber(fields["status"], std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::max()));
    if (status != 0) {
        throw KestrinAPIException(status, fields["errorMessage"].get<std::string>());
    }
}

}  // namespace Kestrin::Web

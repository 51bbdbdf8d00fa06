#include "installer/web/api_web_client.h"

#include <stdexcept>

#include "foundation/hashing.h"
#include "foundation/strings.h"
#include "installer/web/api_keys.h"
#include "installer/web/crypto.h"

namespace Kestrin::Web {

namespace {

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
    if (forceObfuscate) {
        headers.emplace(kForceObfuscateHeader, "1");
    }
    requestHeaders = std::move(headers);
}

nlohmann::json KestrinAPIWebClient::GetJson(const std::string& url) {
    SetHeaders();
    const std::vector<char> body = GetData(url);
    if (!ValidateDataFromResponse(body)) {
        throw KestrinAPITamperedResponseException();
    }
    return GetDataFromResponse(body);
}

bool KestrinAPIWebClient::ValidateDataFromResponse(const std::vector<char>& body) {
    if (body.empty()) {
        return true;
    }
    const std::string header = HeaderValue(responseHeaders, kSignatureHeader);
    if (header.empty()) {
        throw KestrinAPIDecryptException(2);
    }
    const std::vector<char> signature = Utilities::Encoding::Base64DecodeString(header);
    const auto key = Utilities::Crypto::RSAGetKey(staging ? staging_modulus : modulus);
    if (!key) {
        throw KestrinAPIDecryptException(5);
    }
    if (signature.empty()) {
        throw std::out_of_range("Signature header decodes to nothing");
    }
    std::vector<char> digest;
    if (Utilities::Crypto::RSAPublicDecryptData(key, signature.data(), signature.size(), digest) ==
        -1) {
        throw KestrinAPIDecryptException(4);
    }
    if (digest.empty()) {
        return false;
    }
    const std::vector<char> actual =
        Utilities::Hashing::SHA256HashBuffer(body.data(), body.size(), body.size());
    return Utilities::String::ToHex(digest) == Utilities::String::ToHex(actual);
}

nlohmann::json KestrinAPIWebClient::GetDataFromResponse(const std::vector<char>& body) {
    if (body.empty()) {
        return nullptr;
    }
    nlohmann::json envelope;
    if (forceObfuscate) {
        const std::string header = HeaderValue(responseHeaders, kKeyHeader);
        if (header.empty()) {
            throw KestrinAPIDecryptException(1);
        }
        const std::vector<char> block = Utilities::Encoding::Base64DecodeString(header);
        const auto key = Utilities::Crypto::RSAGetKey(staging ? staging_modulus : modulus);
        if (!key) {
            throw KestrinAPIDecryptException(5);
        }
        if (block.empty()) {
            throw std::out_of_range("Key header decodes to nothing");
        }
        std::vector<char> mask;
        // A block that holds only the digest prefix carries no key to unmask with.
        if (Utilities::Crypto::RSAPublicDecryptData(key, block.data(), block.size(), mask) == -1 ||
            mask.empty()) {
            throw KestrinAPIDecryptException(3);
        }
        std::vector<char> text =
            Utilities::Encoding::Base64DecodeString(std::string(body.begin(), body.end()));
        for (size_t i = 0, j = 0; i < text.size(); ++i) {
            text[i] = static_cast<char>(text[i] ^ mask[j]);
            if (++j == mask.size()) j = 0;
        }
        envelope = nlohmann::json::parse(text.begin(), text.end());
    } else {
        envelope = nlohmann::json::parse(body.begin(), body.end());
    }
    // A missing member reads as null, which the library refuses as a type error.
    const int32_t status = envelope["status"].get<int32_t>();
    if (status != 0) {
        throw KestrinAPIException(status, envelope["errorMessage"].get<std::string>());
    }
    const auto data = envelope.find("data");
    return data == envelope.end() ? nlohmann::json() : *data;
}

}  // namespace Kestrin::Web

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/web_client.h"

namespace Kestrin::Web {

// The envelope's "status" was not 0.
class KestrinAPIException {
  public:
    KestrinAPIException(int32_t status, std::string errorMessage)
        : status(status), errorMessage(std::move(errorMessage)) {}

    int32_t status;
    std::string errorMessage;
};

// 1: obfuscation key header missing; 2: signature header missing;
// 3: key block unusable; 4: signature block unusable; 5: no public key.
class KestrinAPIDecryptException {
  public:
    explicit KestrinAPIDecryptException(int32_t code) : code(code) {}

    int32_t code;
};

// The body's digest does not match its signature.
class KestrinAPITamperedResponseException {};

// Client of the vendor API: every answer must carry the vendor's signature
// over its body, and may come XOR-masked with an RSA-wrapped key.
class KestrinAPIWebClient : public CFWebClient {
  public:
    explicit KestrinAPIWebClient(bool forceObfuscate = false, bool staging = false)
        : forceObfuscate(forceObfuscate), staging(staging) {}

    void SetHeaders();
    // "GET", verified and unwrapped: the envelope's "data" (null if none).
    nlohmann::json GetJson(const std::string& url);
    // "GET", verified and unmasked: the envelope's JSON text, "" for an empty
    // answer. For callers that read large answers without a JSON tree.
    std::string GetEnvelopeText(const std::string& url);
    bool ValidateDataFromResponse(const std::vector<char>& body);
    nlohmann::json GetDataFromResponse(const std::vector<char>& body);
    // The envelope's text of a verified body, unmasked when masking was asked for.
    std::string UnmaskResponse(std::vector<char> body);

    bool forceObfuscate;
    bool staging;
    // The answers come from a mirror, a static server that sends no integrity headers: the
    // signature of the answer at URL is the text of URL + ".sig", the vendor's header as sent.
    bool signatureFiles = false;

    static constexpr const char* kSignatureHeader = "X-Integrity-Vorn-S";
    static constexpr const char* kKeyHeader = "X-Integrity-Vorn-K";
    static constexpr const char* kForceObfuscateHeader = "X-Integrity-Force-Obfuscate";

  private:
    // GetData, and with signatureFiles the signature file as the answer's header.
    std::vector<char> GetSigned(const std::string& url);

    // The header's Base64 block opened with the API's public key; nothing
    // when the key cannot open it. Throws KestrinAPIDecryptException with
    // missing_code when the header is absent, and with 5 without a key.
    std::optional<std::vector<char>> OpenHeaderBlock(const char* name, int32_t missing_code,
                                                     const char* empty_message);
};

// Throws KestrinAPIException when the envelope's "status" is not 0, the
// JSON library's type error when it is missing or not a number, and its
// out-of-range error when it does not fit 32 bits. Only the members other
// than "data" are read.
void CheckEnvelopeStatus(const nlohmann::json& envelope);

// The whole number a JSON value holds, a fraction cut toward zero, and the
// JSON library's out-of-range error when it lies outside [lowest, highest].
// Anything else reads as the library converts it: a boolean as 0 or 1, a
// string, null, array or object as its type error.
int64_t WholeNumber(const nlohmann::json& value, int64_t lowest, int64_t highest);

// An update manifest's "version" object as "major.minor.build".
std::string ManifestVersion(const nlohmann::json& manifest);

}  // namespace Kestrin::Web

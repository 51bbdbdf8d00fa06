#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/hashing.h"
#include "foundation/strings.h"
#include "test_support/files.h"
#include "vendor_sim_testing/vendor_sim_fixture.h"
#include "web/api_web_client.h"
#include "web/hosts.h"

namespace Kestrin::Web {
namespace {

using Testing::VendorSimProcess;

class ApiWebClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim_ = std::make_unique<VendorSimProcess>(); }
    static void TearDownTestSuite() { sim_.reset(); }

    static std::string Url(const std::string& pathAndQuery, bool staging = false) {
        return sim_->Url(pathAndQuery, Hosts::ApiHost(staging));
    }

    // The decrypt code thrown by GetJson, or 0.
    static int DecryptCode(KestrinAPIWebClient& client, const std::string& url) {
        try {
            client.GetJson(url);
        } catch (const KestrinAPIDecryptException& error) {
            return error.code;
        }
        // Other exception types pass through and fail the test, so 0 means that GetJson returned
        // normally.
        return 0;
    }

    static std::unique_ptr<VendorSimProcess> sim_;
};

std::unique_ptr<VendorSimProcess> ApiWebClientTest::sim_;

TEST_F(ApiWebClientTest, SignedAnswersAreUnwrappedPlainAndMasked) {
    for (const bool staging : {false, true}) {
        for (const bool masked : {false, true}) {
            KestrinAPIWebClient client(masked, staging);
            const auto data = client.GetJson(Url("/api/sig/cert/0", staging));
            EXPECT_EQ(data["versionKey"], "cert-1") << masked << staging;
            // The unwrapped data is the same in both modes, so the presence of the key header is
            // what shows that masking was really in use.
            EXPECT_EQ(client.responseHeaders.count("X-Integrity-Vorn-K"), masked ? 1u : 0u);
        }
    }
}

TEST_F(ApiWebClientTest, MaskKeyRepeatsOverTheText) {
    // 100 bytes of envelope under a 32-byte key: the key restarts at 32, 64 and 96.
    KestrinAPIWebClient client(true);
    const auto data = client.GetJson(Url("/api/test/sized?size=100&mask_len=32"));
    // The envelope takes 22 of the 100 bytes, which leaves 78 for the text. The last stretch,
    // bytes 96 to 99, uses just the first four key bytes.
    EXPECT_EQ(data, std::string(100 - 22, 'x'));
    KestrinAPIWebClient oneByteKey(true);
    EXPECT_EQ(oneByteKey.GetJson(Url("/api/test/sized?size=100&mask_len=1")), std::string(78, 'x'));
}

TEST_F(ApiWebClientTest, EmptyBodyIsNullWithoutAnyHeader) {
    // An empty body gives JSON null in masked mode too, where a body without its key header ends
    // in decrypt code 1.
    for (const bool masked : {false, true}) {
        KestrinAPIWebClient client(masked);
        EXPECT_TRUE(client.GetJson(Url("/api/test/empty")).is_null());
    }
}

TEST_F(ApiWebClientTest, ApiErrorCarriesStatusAndMessage) {
    KestrinAPIWebClient client;
    try {
        client.GetJson(Url("/api/echo?api_status=3&api_message=Device%20unknown"));
        // Without this, a call that returns normally would skip the handler and pass.
        FAIL() << "no API error";
    } catch (const KestrinAPIException& error) {
        EXPECT_EQ(error.status, 3);
        EXPECT_EQ(error.errorMessage, "Device unknown");
    }
}

// A number is read only where it fits: a status that would wrap to 0 is no success, one past
// 2^63 is no negative status, and one past every integer's range is refused, not converted. Each
// envelope has a message, so a status taken for an API error would throw that error instead.
TEST(EnvelopeStatus, OnlyANumberInRangeIsRead) {
    const auto envelope = [](const std::string& status) {
        return nlohmann::json::parse(R"({"status":)" + status + R"(,"errorMessage":"no"})");
    };
    EXPECT_NO_THROW(CheckEnvelopeStatus(envelope("0")));
    for (const char* status : {"3", "-2147483648", "2147483647"}) {
        EXPECT_THROW(CheckEnvelopeStatus(envelope(status)), KestrinAPIException) << status;
    }
    for (const char* status : {"4294967296", "-2147483649", "18446744073709551615", "5.6e65",
                               "-1e300", "\"0\"", "null"}) {
        EXPECT_THROW(CheckEnvelopeStatus(envelope(status)), nlohmann::json::exception) << status;
    }

    const auto version = [](const std::string& major) {
        return ManifestVersion(
            nlohmann::json::parse(R"({"version":{"major":)" + major + R"(,"minor":2,"build":3}})"));
    };
    EXPECT_EQ(version("1"), "1.2.3");
    for (const char* major : {"18446744073709551615", "1e300", "\"1\""}) {
        EXPECT_THROW(version(major), nlohmann::json::exception) << major;
    }
}

TEST_F(ApiWebClientTest, AlteredOrForeignAnswersAreRefused) {
    for (const bool masked : {false, true}) {
        KestrinAPIWebClient client(masked);
        EXPECT_THROW(client.GetJson(Url("/api/sig/cert/0?tamper=1")),
                     KestrinAPITamperedResponseException);
    }
    // Production-signed, checked with the staging key, and the reverse.
    for (const bool staging : {false, true}) {
        KestrinAPIWebClient client(false, staging);
        const std::string url =
            Url(std::string("/api/echo?sign=") + (staging ? "production" : "staging"), staging);
        try {
            client.GetJson(url);
            // Records the failure without leaving the test, so the second pairing still runs.
            ADD_FAILURE() << "foreign signature accepted";
        } catch (const KestrinAPIDecryptException& error) {
            // A foreign signature may be refused in either of two ways; if it ends as a decrypt
            // error, the code has to be 4.
            EXPECT_EQ(error.code, 4);
        } catch (const KestrinAPITamperedResponseException&) {
        }
    }
}

TEST_F(ApiWebClientTest, MissingOrUnusableIntegrityHeaders) {
    KestrinAPIWebClient plain;
    EXPECT_EQ(DecryptCode(plain, Url("/api/echo?sign=none")), 2);

    // The signature passes, then the missing key is noticed.
    KestrinAPIWebClient masked(true);
    EXPECT_EQ(DecryptCode(masked, Url("/api/echo?no_key=1")), 1);
    EXPECT_TRUE(masked.ValidateDataFromResponse(masked.GetData(Url("/api/echo?no_key=1"))));

    // A key block with nothing after the digest prefix.
    EXPECT_EQ(DecryptCode(masked, Url("/api/echo?mask_len=0")), 3);
}

TEST_F(ApiWebClientTest, RequestHeadersFollowTheObfuscationSetting) {
    for (const bool masked : {false, true}) {
        KestrinAPIWebClient client(masked);
        // GetJson replaces the request headers instead of adding to them, so a header left from
        // earlier use must not reach the server.
        client.requestHeaders = {{"X-Stale", "1"}};
        const auto headers = client.GetJson(Url("/api/echo"))["headers"];
        EXPECT_EQ(headers["Content-Type"], "application/json");
        EXPECT_EQ(headers["Accept"], "*/*");
        EXPECT_EQ(headers.count("X-Stale"), 0u);
        if (masked) {
            EXPECT_EQ(headers["X-Integrity-Force-Obfuscate"], "1");
        } else {
            EXPECT_EQ(headers.count("X-Integrity-Force-Obfuscate"), 0u);
        }
    }
}

TEST_F(ApiWebClientTest, PostSequenceForTheDeviceMerge) {
    KestrinAPIWebClient client;
    // The steps of GetJson are taken one by one here: set the headers, send, check the signature,
    // then unwrap. The headers have to be in place before the upload that carries them.
    client.SetHeaders();
    const std::string body = R"({"actualId":"abc","suggestedId":"def"})";
    const auto answer = client.UploadData(Url("/api/client/merge"), body.data(), body.size());
    ASSERT_TRUE(client.ValidateDataFromResponse(answer));
    EXPECT_TRUE(client.GetDataFromResponse(answer).is_null());
}

TEST_F(ApiWebClientTest, ManifestNamesAPackageThatMatchesItsDigest) {
    KestrinAPIWebClient client;
    const auto manifest =
        client.GetJson(Url("/api/updates/0123456789abcdef0123456789abcdef/0.0.0"));
    EXPECT_EQ(manifest["version"]["major"], 1);
    const std::string path = "/tmp/package.zip";
    client.DownloadToFile(manifest["downloadUrl"].get<std::string>(), path);
    const std::string package = Kestrin::Testing::ReadFile(path);
    // The digests are compared as text, so ToHex and the manifest must agree on the case of the
    // letters.
    EXPECT_EQ(Utilities::String::ToHex(Utilities::Hashing::SHA256HashBuffer(
                  package.data(), package.size(), package.size())),
              manifest["fileHash"]);
}

}  // namespace
}  // namespace Kestrin::Web

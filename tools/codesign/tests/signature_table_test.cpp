// What a signature is accepted as, and until when: the kind it was made for, its certificate's
// validity and its timestamp. Certificates that have expired since are made with past dates; the
// development authority stamps at a chosen time; nothing moves the clock.
#include <fcntl.h>
#include <openssl/cms.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "codesign/signer.h"
#include "foundation/code_signature.h"
#include "foundation/filesystem.h"
#include "foundation/signature_trailer.h"
#include "test_support/certificates.h"
#include "test_support/files.h"
#include "test_support/wait.h"

extern char** environ;

namespace {

using namespace Kestrin::Utilities;
using Kestrin::CodeSign::SignFile;
using Kestrin::CodeSign::Timestamping;
using Kestrin::Testing::CertificateFiles;
using Kestrin::Testing::CertificateUse;
using Kind = File::SignatureKind;
using Team = std::optional<std::string>;

const std::string kTeamId(File::kExpectedTeamId);
const CertificateFiles kTeam{TEST_team_CERT, TEST_team_KEY};
// Issues the short-lived certificate in SetUp, so that its expiry is the only thing wrong with it.
const CertificateFiles kAnchor{TEST_ANCHOR_CERT, TEST_ANCHOR_KEY};
const CertificateFiles kAuthority{TEST_TSA_CERT, TEST_TSA_KEY};

// kExpired stands for a certificate valid from born_ to born_ + 2, which is over before any test
// body runs.
enum class Signer { kValid, kExpired };
// kNow and kWhileValid use the trusted authority and differ only in the time stamped; kUntrusted
// stamps the present time with a key the anchors don't vouch for.
enum class Stamp { kNone, kNow, kWhileValid, kUntrusted };

// Googletest builds a new fixture for each test, so each gets its own folder and certificates, and
// Signed needs names that are unique only within one test.
class SignatureTable : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!File::kDevelopmentSigningIdentity) {
            GTEST_SKIP() << "the certificates are issued under the development anchors";
        }
        // Every row's times fall after the build's anchors and authority came to be.
        born_ = std::max({Kestrin::Testing::NotBefore(TEST_ANCHOR_CERT),
                          Kestrin::Testing::NotBefore(TEST_TSA_ANCHOR_CERT),
                          Kestrin::Testing::NotBefore(TEST_TSA_CERT)});
        // With born_ at 1000, the certificate runs from 1000 to 1002, kWhileValid stamps 1001, and
        // tests start at 1004 or later, so kNow always falls after the expiry. The loop only waits
        // when the anchors were made seconds ago.
        while (::time(nullptr) < born_ + 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const time_t now = ::time(nullptr);
        expired_ = MakeCertificate(temp_.Path(), "expired", kTeamId, CertificateUse::kCodeSigning,
                                   born_, born_ + 2, &kAnchor);
        // Made without kAnchor but valid for an hour either way, so a refused stamp is down to who
        // made it and not to its dates.
        rogue_authority_ = MakeCertificate(temp_.Path(), "rogue-tsa", "",
                                           CertificateUse::kTimestamping, now - 3600, now + 3600);
    }

    // A copy of a real program, signed as `kind` by `signer` and stamped as `stamp` says.
    std::string Signed(const std::string& name, Signer signer, Kind kind, Stamp stamp) const {
        // Writing the bytes anew gives every case an unsigned start and leaves the shared
        // TEST_PEER untouched.
        const std::string path = temp_.Path(name);
        Kestrin::Testing::WriteFile(path, Kestrin::Testing::ReadFile(TEST_PEER));
        const CertificateFiles& identity = signer == Signer::kValid ? kTeam : expired_;
        // Left at its defaults, this asks for no timestamp at all.
        Timestamping timestamping;
        if (stamp != Stamp::kNone) {
            const CertificateFiles& authority =
                stamp == Stamp::kUntrusted ? rogue_authority_ : kAuthority;
            // With an empty address and a certificate and key, the stamp is made locally. The last
            // field is the time to stamp; without one it is the present.
            timestamping = {"", authority.certificate, authority.key, std::nullopt};
        }
        if (stamp == Stamp::kWhileValid) {
            // Halfway through the expired certificate's two seconds, so a stamp made now can claim
            // a moment when signing was still allowed.
            timestamping.time = born_ + 1;
        }
        SignFile(path, identity.certificate, identity.key, kTeamId, kind, timestamping);
        return path;
    }

    // Passes true for a full check, where a signature that isn't accepted gives no value at all,
    // not an empty team.
    static Team Checked(const std::string& path, Kind kind) {
        return File::GetSignatureTeamId(path, true, kind);
    }

    // Asks the same question through an open descriptor, so the table covers both ways in. A file
    // that can't be opened counts as unsigned, which would fail the rows that expect acceptance.
    static bool SignedByTeam(const std::string& path, Kind kind) {
        const auto descriptor = File::GetSharedFileDescriptor(path, O_RDONLY);
        return descriptor && File::IsSignedByTeam(*descriptor, kTeamId, kind);
    }

    Kestrin::Testing::TempDir temp_{"signature-table"};
    // The latest start of validity among the anchors and the authority; every made-up time is
    // counted from it, so no certificate is used before it began.
    time_t born_ = 0;
    CertificateFiles expired_;
    CertificateFiles rogue_authority_;
};

TEST_F(SignatureTable, KindCertificateAndTimestamp) {
    // The kind signed and the kind asked for are separate columns so that a valid signature can be
    // presented as something it isn't.
    struct Row {
        const char* name;
        Signer signer;
        Kind signed_as;
        Stamp stamp;
        Kind asked;
        bool accepted;
    };
    // Each refused row differs from some accepted row in a single column, so a wrong result points
    // at one rule. The expired, unstamped program, for example, differs from the accepted expired
    // one only in its stamp.
    const Row rows[] = {
        {"valid certificate", Signer::kValid, Kind::kProgram, Stamp::kNone, Kind::kProgram, true},
        {"valid certificate, stamped", Signer::kValid, Kind::kProgram, Stamp::kNow, Kind::kProgram,
         true},
        {"expired, stamped while it was valid", Signer::kExpired, Kind::kProgram,
         Stamp::kWhileValid, Kind::kProgram, true},
        {"expired, unstamped", Signer::kExpired, Kind::kProgram, Stamp::kNone, Kind::kProgram,
         false},
        {"expired, stamped after it expired", Signer::kExpired, Kind::kProgram, Stamp::kNow,
         Kind::kProgram, false},
        {"stamped by an untrusted authority", Signer::kValid, Kind::kProgram, Stamp::kUntrusted,
         Kind::kProgram, false},
        {"a seal presented as a program", Signer::kValid, Kind::kSeal, Stamp::kNow, Kind::kProgram,
         false},
        {"a program presented as a seal", Signer::kValid, Kind::kProgram, Stamp::kNow, Kind::kSeal,
         false},
        {"the release file presented as a program", Signer::kValid, Kind::kReleaseFile, Stamp::kNow,
         Kind::kProgram, false},
        {"a program presented as the release file", Signer::kValid, Kind::kProgram, Stamp::kNow,
         Kind::kReleaseFile, false},
        {"a seal", Signer::kValid, Kind::kSeal, Stamp::kNow, Kind::kSeal, true},
        {"an expired seal, stamped while it was valid", Signer::kExpired, Kind::kSeal,
         Stamp::kWhileValid, Kind::kSeal, true},
        {"the release file", Signer::kValid, Kind::kReleaseFile, Stamp::kNow, Kind::kReleaseFile,
         true},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path =
            Signed("row" + std::to_string(index++), row.signer, row.signed_as, row.stamp);
        // The unchecked call further down differs in two ways: it ignores expiry and stamps, so an
        // expired row still names the team, and a wrong kind gives an empty string where this
        // checked call gives no value.
        EXPECT_EQ(Checked(path, row.asked), row.accepted ? Team(kTeamId) : Team());
        EXPECT_EQ(SignedByTeam(path, row.asked), row.accepted);
        // Unchecked, a signature of another kind names no team either.
        EXPECT_EQ(File::GetSignatureTeamId(path, false, row.asked),
                  Team(row.signed_as == row.asked ? kTeamId : ""));
    }
}

// A token proves the time of the signature whose value it stamped, and of no other.
TEST_F(SignatureTable, ATimestampOfAnotherSignatureProvesNothing) {
    // Both files use the expired certificate, so acceptance hangs on the timestamp alone.
    const std::string stamped =
        Signed("stamped", Signer::kExpired, Kind::kProgram, Stamp::kWhileValid);
    const std::string unstamped =
        Signed("unstamped", Signer::kExpired, Kind::kProgram, Stamp::kNone);
    // Shows that the token works where it belongs; otherwise the refusal at the end could come
    // from a bad token.
    ASSERT_EQ(Checked(stamped, Kind::kProgram), kTeamId);

    // The unstamped file's signature with the other's token among its unsigned attributes.
    const auto cms_of = [](const std::string& bytes, std::string* content) {
        // A signed file is the content, then the DER signature, then a footer of fixed size that
        // gives the lengths of both. The footer is therefore read from the end, and with 1000
        // bytes of content the signature starts at offset 1000.
        const auto* end = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
        const auto trailer = File::ParseSignatureFooter(
            bytes.size(), end - File::kSignatureFooterSize, File::kSignatureFooterSize);
        const auto* der =
            reinterpret_cast<const unsigned char*>(bytes.data()) + trailer->content_size;
        *content = bytes.substr(0, trailer->content_size);
        // Allocates a structure that the caller has to free.
        return d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(trailer->signature_size));
    };
    // Filled by both calls, and the second one's value is kept. The unstamped file must be read
    // last, because its content is what gets written back below.
    std::string content;
    CMS_ContentInfo* donor = cms_of(Kestrin::Testing::ReadFile(stamped), &content);
    CMS_ContentInfo* taker = cms_of(Kestrin::Testing::ReadFile(unstamped), &content);
    ASSERT_TRUE(donor && taker);
    // These signer entries belong to their CMS structures and must not be freed on their own.
    CMS_SignerInfo* from = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(donor), 0);
    CMS_SignerInfo* to = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(taker), 0);
    // The search starts at -1 to include the first attribute. The attribute returned still belongs
    // to the donor.
    X509_ATTRIBUTE* token = CMS_unsigned_get_attr(
        from, CMS_unsigned_get_attr_by_NID(from, NID_id_smime_aa_timeStampToken, -1));
    ASSERT_TRUE(token);
    // add1 stores a copy, so donor and taker can be freed independently. Unsigned attributes are
    // outside what the signature covers, so adding one leaves the signature itself intact.
    ASSERT_EQ(CMS_unsigned_add1_attr(to, token), 1);
    // Being null, it makes i2d_CMS_ContentInfo allocate the buffer, which then has to go back
    // through OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(taker, &der);
    ASSERT_GT(length, 0);
    // The added token made the signature longer, so the old footer would give the wrong length and
    // the file could not be split again.
    const auto footer = File::MakeSignatureFooter(static_cast<size_t>(length));
    Kestrin::Testing::WriteFile(unstamped, content +
                                               std::string(reinterpret_cast<char*>(der), length) +
                                               std::string(footer.begin(), footer.end()));
    OPENSSL_free(der);
    CMS_ContentInfo_free(donor);
    CMS_ContentInfo_free(taker);

    // Proves that the splice produced a readable file, so the refusal on the next check is about
    // the token and not about broken bytes.
    EXPECT_EQ(File::GetSignatureTeamId(unstamped, false, Kind::kProgram), kTeamId)
        << "still a well-formed signature";
    EXPECT_EQ(Checked(unstamped, Kind::kProgram), Team());
}

// tovi-tsa, the development authority over HTTP: a signature stamped through it verifies when its
// key is one the anchors vouch for, and not otherwise.
class Responder {
  public:
    // Its standard output goes to `output`, where it names its address.
    Responder(const CertificateFiles& authority, const std::string& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opened in the child as descriptor 1 and truncated, so an address left from an earlier
        // run can't be taken for this one's.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const char* argv[] = {
            TEST_TSA_RESPONDER,    "--cert", authority.certificate.c_str(), "--key",
            authority.key.c_str(), nullptr};
        // posix_spawn returns the error number and doesn't set errno.
        const int error = posix_spawn(&pid_, TEST_TSA_RESPONDER, &actions, nullptr,
                                      const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            // The value of pid_ is unspecified after a failed spawn; resetting it keeps the
            // destructor from signalling some other process.
            pid_ = -1;
            return;
        }
        Kestrin::Testing::WaitUntil(
            [&] {
                // Read again on each poll until a newline shows that the line is complete. Without
                // that, a port such as 8080 could be picked up as 80.
                url_ = Kestrin::Testing::ReadFile(output);
                return url_.find('\n') != std::string::npos;
            },
            std::chrono::seconds(30));
        url_ = url_.substr(0, url_.find('\n'));
    }
    ~Responder() {
        // Waiting after the signal reaps the child, so no responder outlives its test.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& url() const { return url_; }

  private:
    pid_t pid_ = -1;
    std::string url_;
};

TEST_F(SignatureTable, StampedThroughAnAuthorityOverHttp) {
    const Responder trusted(kAuthority, temp_.Path("trusted.out"));
    const Responder rogue(rogue_authority_, temp_.Path("rogue.out"));
    // rfind with position 0 matches only at the start, so this is a prefix test. It stops here if
    // a responder never gave its address, before that could look like a signing failure.
    ASSERT_EQ(trusted.url().rfind("http://127.0.0.1:", 0), 0u) << trusted.url();
    ASSERT_EQ(rogue.url().rfind("http://127.0.0.1:", 0), 0u) << rogue.url();

    const std::string path = temp_.Path("program");
    Kestrin::Testing::WriteFile(path, Kestrin::Testing::ReadFile(TEST_PEER));
    // An address with an empty certificate and key sends the request over HTTP, the reverse of
    // what Signed does.
    SignFile(path, kTeam.certificate, kTeam.key, kTeamId, Kind::kProgram,
             Timestamping{trusted.url(), "", "", std::nullopt});
    EXPECT_EQ(Checked(path, Kind::kProgram), kTeamId);
    // Signing succeeds even with an authority nobody vouches for; it is the later check that
    // refuses the stamp. The signing certificate is the valid one, so the stamp is the only
    // reason.
    SignFile(path, kTeam.certificate, kTeam.key, kTeamId, Kind::kProgram,
             Timestamping{rogue.url(), "", "", std::nullopt});
    EXPECT_EQ(Checked(path, Kind::kProgram), Team());

    // No authority at the address: nothing is signed.
    const std::string before = Kestrin::Testing::ReadFile(path);
    EXPECT_THROW(SignFile(path, kTeam.certificate, kTeam.key, kTeamId, Kind::kProgram,
                          Timestamping{"http://127.0.0.1:1/", "", "", std::nullopt}),
                 std::runtime_error);
    // The stamp has to be obtained before the file is written, or a failed request would leave it
    // changed. The bytes compared include the rogue-stamped signature from the step before.
    EXPECT_EQ(Kestrin::Testing::ReadFile(path), before);
}

}  // namespace

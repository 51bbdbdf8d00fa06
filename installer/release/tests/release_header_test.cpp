// The release file's own check, run as a user runs the file (here with --help, which the Installer
// answers at once): the header accepts the team's signature made for a release file, valid now or
// stamped while its certificate was valid, and refuses any other before anything of it runs.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "codesign/signer.h"
#include "foundation/process.h"
#include "foundation/signing_identity.h"
#include "test_support/certificates.h"
#include "test_support/files.h"

namespace {

using Kestrin::CodeSign::Timestamping;
using Kestrin::Testing::CertificateFiles;
using Kestrin::Testing::CertificateUse;
using Kind = Kestrin::Utilities::File::SignatureKind;

constexpr int kAccepted = 0;  // the Installer ran and printed its usage
constexpr int kRefused = 6;   // the header refused the file as damaged

TEST(ReleaseHeader, AcceptsOnlyTheTeamsReleaseSignatureValidWhenMade) {
    if (!Kestrin::Utilities::File::kDevelopmentSigningIdentity) {
        GTEST_SKIP() << "the certificates are issued under the development anchors";
    }
    const Kestrin::Testing::TempDir temp("release-header");
    // The header makes its private folder here.
    ASSERT_EQ(::setenv("TMPDIR", temp.Path().c_str(), 1), 0);
    const std::string team(Kestrin::Utilities::File::kExpectedTeamId);
    const CertificateFiles valid{TEST_TEAM_CERT, TEST_TEAM_KEY};
    const CertificateFiles anchor{TEST_ANCHOR_CERT, TEST_ANCHOR_KEY};
    const CertificateFiles authority{TEST_TSA_CERT, TEST_TSA_KEY};
    const time_t born = std::max({Kestrin::Testing::NotBefore(TEST_ANCHOR_CERT),
                                  Kestrin::Testing::NotBefore(TEST_TSA_CERT)});
    while (::time(nullptr) < born + 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const time_t now = ::time(nullptr);
    const auto expired = Kestrin::Testing::MakeCertificate(
        temp.Path(), "expired", team, CertificateUse::kCodeSigning, born, born + 2, &anchor);
    const auto rogue = Kestrin::Testing::MakeCertificate(
        temp.Path(), "rogue-tsa", "", CertificateUse::kTimestamping, now - 3600, now + 3600);
    const auto other_team = Kestrin::Testing::MakeCertificate(
        temp.Path(), "other-team", "OTHERTEAM1", CertificateUse::kCodeSigning, born, now + 3600,
        &anchor);
    const auto not_code = Kestrin::Testing::MakeCertificate(
        temp.Path(), "not-code", team, CertificateUse::kTimestamping, born, now + 3600, &anchor);

    const Timestamping unstamped;
    const Timestamping stamped{"", authority.certificate, authority.key, std::nullopt};
    const Timestamping while_valid{"", authority.certificate, authority.key, born + 1};
    const Timestamping untrusted{"", rogue.certificate, rogue.key, std::nullopt};
    struct Case {
        const char* name;
        const CertificateFiles* signer;
        Kind kind;
        const Timestamping* stamp;
        int status;
        std::string signer_team = "";  // the signer's certificate's team, when not ours
    };
    const Case cases[] = {
        {"the team's release signature, stamped", &valid, Kind::kReleaseFile, &stamped, kAccepted},
        {"an expired certificate, stamped while it was valid", &expired, Kind::kReleaseFile,
         &while_valid, kAccepted},
        {"signed as a program", &valid, Kind::kProgram, &stamped, kRefused},
        {"signed as a seal", &valid, Kind::kSeal, &stamped, kRefused},
        {"an expired certificate, unstamped", &expired, Kind::kReleaseFile, &unstamped, kRefused},
        {"an expired certificate, stamped after it expired", &expired, Kind::kReleaseFile, &stamped,
         kRefused},
        {"stamped by an untrusted authority", &valid, Kind::kReleaseFile, &untrusted, kRefused},
        {"another team's certificate", &other_team, Kind::kReleaseFile, &stamped, kRefused,
         "OTHERTEAM1"},
        {"the team's certificate for timestamps, not code", &not_code, Kind::kReleaseFile,
         &stamped, kRefused},
    };
    const std::string release = Kestrin::Testing::ReadFile(TOVI_RELEASE_FILE);
    int index = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string file = temp.Path("Tovi-Installer-" + std::to_string(index++) + ".run");
        Kestrin::Testing::WriteFile(file, release);
        ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
        // Signing again replaces the build's signature over the same bytes.
        Kestrin::CodeSign::SignFile(file, each.signer->certificate, each.signer->key,
                                    each.signer_team.empty() ? team : each.signer_team, each.kind,
                                    *each.stamp);
        EXPECT_EQ(Kestrin::Utilities::Process::RunProcess(file, {"--help"}), each.status);
    }
}

}  // namespace

#include "codesign_tool.h"

#include <fcntl.h>

#include <exception>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "codesign/signer.h"
#include "foundation/code_signature.h"
#include "foundation/command_line.h"
#include "foundation/filesystem.h"
#include "foundation/seal.h"

namespace Kestrin::CodeSign {
namespace {

using Utilities::CommandLine::Single;

constexpr const char* kUsage =
    "usage: tovi-codesign sign --cert CERT.pem --key KEY.pem [--team TEAMID]\n"
    "                          [--kind program|release] [STAMP] FILE...\n"
    "       tovi-codesign team [--kind KIND] FILE\n"
    "                                    the signer's team, unchecked (empty when unsigned or\n"
    "                                    signed as another kind)\n"
    "       tovi-codesign verify [--kind program|seal|release] FILE\n"
    "                                    the team, only when the file is signed as that kind\n"
    "                                    (default: program) and the signature verifies against\n"
    "                                    the anchors built into this tool\n"
    "       tovi-codesign seal --cert CERT.pem --key KEY.pem [--team TEAMID]\n"
    "                          --release VERSION [--release-id ID] [STAMP] ITEM...\n"
    "                                    seals each folder as part of the release VERSION\n"
    "                                    (e.g. 1.2.3; its identifier ID, default tovi-VERSION):\n"
    "                                    inside a bundle (*.app, *.kext) as Contents/Seal,\n"
    "                                    beside any other folder as ITEM.seal\n"
    "       tovi-codesign verify-seal [--team TEAMID] ITEM...\n"
    "                                    whether each item is exactly what its seal lists, the\n"
    "                                    seal signed by the team (default: the one the helper\n"
    "                                    admits) under the anchors built into this tool\n"
    "STAMP, the signature's RFC 3161 timestamp (none: valid only while the certificate is):\n"
    "       --tsa URL                    from a time-stamping authority over HTTP(S)\n"
    "       --tsa-cert TSA.pem --tsa-key TSA.key\n"
    "                                    from a local authority with this certificate and key\n";

// The kind named by --kind, `fallback` without it; nothing for a kind that is not one.
std::optional<Utilities::File::SignatureKind> KindOption(
    const Utilities::CommandLine::CommandArguments& arguments,
    Utilities::File::SignatureKind fallback) {
    // Asks for presence, not for a value, so that a --kind with no usable value is looked up and
    // refused instead of quietly becoming the fallback.
    if (!arguments.count("--kind")) {
        return fallback;
    }
    return Utilities::File::SignatureKindNamed(Single(arguments, "--kind"));
}

// The authority named by --tsa, or --tsa-cert and --tsa-key; nothing when they are half given.
std::optional<Timestamping> StampOption(const Utilities::CommandLine::CommandArguments& arguments) {
    Timestamping timestamping{Single(arguments, "--tsa"), Single(arguments, "--tsa-cert"),
                              Single(arguments, "--tsa-key"), std::nullopt};
    // Either half of the pair counts as asking for a local authority, so a certificate without its
    // key is noticed below.
    const bool local = !timestamping.certificate_path.empty() || !timestamping.key_path.empty();
    // Refuses three requests: --tsa without a single value, one half of the local pair, and a URL
    // together with local files. With none of the options, all fields stay empty and the result is
    // still a value, meaning no timestamp; nullopt is kept for the refusals.
    if ((arguments.count("--tsa") && timestamping.url.empty()) ||
        (local && (timestamping.certificate_path.empty() || timestamping.key_path.empty() ||
                   !timestamping.url.empty()))) {
        return std::nullopt;
    }
    return timestamping;
}

// The item's first difference from its seal, opened below its parent folder.
std::optional<std::string> VerifySeal(const std::string& item_path, std::string_view team) {
    const boost::filesystem::path item = boost::filesystem::path(item_path).lexically_normal();
    // "build/My.app" opens "build" and checks "My.app" below it; a bare "My.app" has no parent
    // path, so the current folder is opened. O_DIRECTORY makes the open fail when the parent is
    // not a folder.
    const auto parent = Utilities::File::GetSharedFileDescriptor(
        item.has_parent_path() ? item.parent_path().string() : ".", O_RDONLY | O_DIRECTORY);
    // Reported as a difference, not thrown, so the caller can go on with its remaining items. An
    // empty result means that the item matches its seal.
    if (!parent) {
        return std::string("its folder cannot be opened");
    }
    return Utilities::Seal::CheckSealedItem(*parent, item.filename().string(), team);
}

}  // namespace

int RunCodeSignTool(int argc, const char** argv, std::ostream& out, std::ostream& error) {
    const auto arguments = Utilities::CommandLine::ParseCommandArgs(argc, argv, "--");
    const auto plain = arguments.count("") ? arguments.at("") : std::vector<std::string>{};
    // Three is the least that makes a request: the program's name, a command and one file. The
    // reads of plain[1] and of the files from index 2 on rely on this check.
    if (plain.size() < 3) {
        error << kUsage;
        return 2;
    }
    const std::string& command = plain[1];
    const std::vector<std::string> files(plain.begin() + 2, plain.end());
    try {
        if (command == "sign" || command == "seal") {
            const std::string certificate = Single(arguments, "--cert");
            const std::string key = Single(arguments, "--key");
            const std::string team = Single(arguments, "--team");
            // Also worked out for "seal", where the default passes the checks below and the value
            // is then unused.
            const auto kind = KindOption(arguments, Utilities::File::SignatureKind::kProgram);
            const auto timestamping = StampOption(arguments);
            const std::string version = Single(arguments, "--release");
            // Seals are signed as seals, by "seal" alone.
            if (certificate.empty() || key.empty() || !timestamping || !kind ||
                *kind == Utilities::File::SignatureKind::kSeal ||
                (command == "seal" && (arguments.count("--kind") || version.empty()))) {
                error << kUsage;
                return 2;
            }
            // Filled in before the loop, so an exception over the version or the identifier comes
            // before the first item is touched. With --release 1.2.3 and no --release-id, the
            // identifier is tovi-1.2.3.
            Utilities::Releases::Release release;
            if (command == "seal") {
                const std::string id = Single(arguments, "--release-id");
                release = {Utilities::Releases::ParseVersion(version),
                           id.empty() ? "tovi-" + version : id};
                Utilities::Releases::CheckReleaseId(release.id);
            }
            // Items are handled in the order given, and the first exception ends the run with
            // status 1. Items finished before it keep their new signatures or seals.
            for (const auto& file : files) {
                if (command == "sign") {
                    SignFile(file, certificate, key, team, *kind, *timestamping);
                } else {
                    // The returned value is printed at once, so after a failure the output still
                    // shows which items were sealed.
                    out << SealItem(file, certificate, key, release, team, *timestamping) << "\n";
                }
            }
            return 0;
        }
        if (command == "verify-seal") {
            const auto team = Single(arguments, "--team");
            int status = 0;
            // Unlike signing, this goes on after an item that differs, so one run reports them
            // all; a single difference is enough for status 1. An exception still ends the run
            // early.
            for (const auto& item : files) {
                // The cast makes both branches a view. It points either at the built-in team or at
                // the local `team`, which outlives the call.
                const auto difference = VerifySeal(
                    item, team.empty() ? std::string_view(Utilities::File::kExpectedTeamId) : team);
                if (difference) {
                    error << item << ": " << *difference << "\n";
                    status = 1;
                } else {
                    out << item << ": sealed\n";
                }
            }
            return status;
        }
        const auto kind = KindOption(arguments, Utilities::File::SignatureKind::kProgram);
        // These two commands take exactly one file, since their output is a bare team with no file
        // name beside it. More files, an unknown command or a bad kind fall through to the usage
        // text.
        if ((command == "team" || command == "verify") && files.size() == 1 && kind) {
            // The second argument is what separates the commands: "verify" asks for the signature
            // to be checked, while "team" reads the name as it stands. The output of "team" is
            // therefore no proof of who signed.
            const auto team =
                Utilities::File::GetSignatureTeamId(files.front(), command == "verify", *kind);
            if (!team) {
                error << files.front()
                      << (command == "verify"
                              ? ": not validly signed as " +
                                    std::string(Utilities::File::SignatureKindName(*kind)) + "\n"
                              : std::string(": cannot be read\n"));
                return 1;
            }
            // For "team" this line may be empty with status 0, so a script has to look at the text
            // as well as the status.
            out << *team << "\n";
            return 0;
        }
    } catch (const std::exception& failure) {
        // Options with wrong values can land here too, such as a version that fails to parse, and
        // then give status 1, not 2.
        error << "tovi-codesign: " << failure.what() << "\n";
        return 1;
    }
    error << kUsage;
    return 2;
}

}  // namespace Kestrin::CodeSign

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

constexpr const char* kUsage =
    "usage: tovi-codesign sign --cert CERT.pem --key KEY.pem [--team TEAMID] FILE...\n"
    "       tovi-codesign team FILE      the signer's team, unchecked (empty when unsigned)\n"
    "       tovi-codesign verify FILE    the team, only when the signature verifies against\n"
    "                                    the anchors built into this tool\n"
    "       tovi-codesign seal --cert CERT.pem --key KEY.pem [--team TEAMID]\n"
    "                          --release VERSION [--release-id ID] ITEM...\n"
    "                                    seals each folder as part of the release VERSION\n"
    "                                    (e.g. 1.2.3; its identifier ID, default tovi-VERSION):\n"
    "                                    inside a bundle (*.app, *.kext) as Contents/Seal,\n"
    "                                    beside any other folder as ITEM.seal\n"
    "       tovi-codesign verify-seal [--team TEAMID] ITEM...\n"
    "                                    whether each item is exactly what its seal lists, the\n"
    "                                    seal signed by the team (default: the one the helper\n"
    "                                    admits) under the anchors built into this tool\n";

std::string Single(const Utilities::CommandLine::CommandArguments& arguments,
                   const std::string& option) {
    const auto found = arguments.find(option);
    if (found == arguments.end() || found->second.size() != 1) {
        return "";
    }
    return found->second.front();
}

// The item's first difference from its seal, opened below its parent folder.
std::optional<std::string> VerifySeal(const std::string& item_path, std::string_view team) {
    const boost::filesystem::path item = boost::filesystem::path(item_path).lexically_normal();
    const auto parent = Utilities::File::GetSharedFileDescriptor(
        item.has_parent_path() ? item.parent_path().string() : ".", O_RDONLY | O_DIRECTORY);
    if (!parent) {
        return std::string("its folder cannot be opened");
    }
    return Utilities::Seal::CheckSealedItem(*parent, item.filename().string(), team);
}

}  // namespace

int RunCodeSignTool(int argc, const char** argv, std::ostream& out, std::ostream& error) {
    const auto arguments = Utilities::CommandLine::ParseCommandArgs(argc, argv, "--");
    const auto plain = arguments.count("") ? arguments.at("") : std::vector<std::string>{};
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
            const std::string version = Single(arguments, "--release");
            if (certificate.empty() || key.empty() || (command == "seal" && version.empty())) {
                error << kUsage;
                return 2;
            }
            Utilities::Releases::Release release;
            if (command == "seal") {
                const std::string id = Single(arguments, "--release-id");
                release = {Utilities::Releases::ParseVersion(version),
                           id.empty() ? "tovi-" + version : id};
                Utilities::Releases::CheckReleaseId(release.id);
            }
            for (const auto& file : files) {
                if (command == "sign") {
                    SignFile(file, certificate, key, team);
                } else {
                    out << SealItem(file, certificate, key, release, team) << "\n";
                }
            }
            return 0;
        }
        if (command == "verify-seal") {
            const auto team = Single(arguments, "--team");
            int status = 0;
            for (const auto& item : files) {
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
        if ((command == "team" || command == "verify") && files.size() == 1) {
            const auto team =
                Utilities::File::GetSignatureTeamId(files.front(), command == "verify");
            if (!team) {
                error << files.front()
                      << (command == "verify" ? ": not validly signed\n" : ": cannot be read\n");
                return 1;
            }
            out << *team << "\n";
            return 0;
        }
    } catch (const std::exception& failure) {
        error << "tovi-codesign: " << failure.what() << "\n";
        return 1;
    }
    error << kUsage;
    return 2;
}

}  // namespace Kestrin::CodeSign

#include "codesign_tool.h"

#include <exception>
#include <string>

#include "codesign/signer.h"
#include "foundation/code_signature.h"
#include "foundation/command_line.h"

namespace Kestrin::CodeSign {
namespace {

constexpr const char* kUsage =
    "usage: tovi-codesign sign --cert CERT.pem --key KEY.pem [--team TEAMID] FILE...\n"
    "       tovi-codesign team FILE      the signer's team, unchecked (empty when unsigned)\n"
    "       tovi-codesign verify FILE    the team, only when the signature verifies against\n"
    "                                    the anchors built into this tool\n";

std::string Single(const Utilities::CommandLine::CommandArguments& arguments,
                   const std::string& option) {
    const auto found = arguments.find(option);
    if (found == arguments.end() || found->second.size() != 1) {
        return "";
    }
    return found->second.front();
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
        if (command == "sign") {
            const std::string certificate = Single(arguments, "--cert");
            const std::string key = Single(arguments, "--key");
            if (certificate.empty() || key.empty()) {
                error << kUsage;
                return 2;
            }
            for (const auto& file : files) {
                SignFile(file, certificate, key, Single(arguments, "--team"));
            }
            return 0;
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

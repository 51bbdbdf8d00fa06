// Writes seeds for codesign_fuzzer in its framed form (mode byte: the kind asked for, content
// length, content, signature), each signed by one of this build's identities, unstamped and
// stamped by the development time-stamping authority; the team also signs a stamped seal:
//   codesign_fuzz_seeds OUT_DIR TSA_CERT,TSA_KEY NAME=CERT,KEY...
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "codesign/signer.h"
#include "foundation/signature_trailer.h"

namespace {

using Kestrin::Utilities::File::SignatureKind;

void WriteSeed(const std::string& folder, const std::string& name, const std::string& certificate,
               const std::string& key, SignatureKind kind,
               const Kestrin::CodeSign::Timestamping& timestamping) {
    const std::string content =
        "\x7f"
        "ELF a small program's bytes\n";
    const std::string scratch = folder + "/" + name + ".signed";
    std::ofstream(scratch, std::ios::binary | std::ios::trunc) << content;
    Kestrin::CodeSign::SignFile(scratch, certificate, key, "", kind, timestamping);
    std::ifstream in(scratch, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), {});
    const std::string signature =
        file.substr(content.size(),
                    file.size() - content.size() - Kestrin::Utilities::File::kSignatureFooterSize);
    // Bits 1-2 of the mode byte: the kind the fuzzer asks for.
    const char mode = kind == SignatureKind::kSeal          ? 2
                      : kind == SignatureKind::kReleaseFile ? 4
                                                            : 0;
    std::ofstream seed(folder + "/" + name, std::ios::binary | std::ios::trunc);
    seed << mode << static_cast<char>(content.size() & 0xff)
         << static_cast<char>(content.size() >> 8) << content << signature;
    std::remove(scratch.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: codesign_fuzz_seeds OUT_DIR TSA_CERT,TSA_KEY NAME=CERT,KEY...\n";
        return 2;
    }
    const std::string folder = argv[1];
    const std::string authority = argv[2];
    const auto split = authority.find(',');
    const Kestrin::CodeSign::Timestamping stamped{"", authority.substr(0, split),
                                                  authority.substr(split + 1), std::nullopt};
    for (int i = 3; i < argc; ++i) {
        const std::string spec = argv[i];
        const auto equals = spec.find('=');
        const auto comma = spec.find(',', equals);
        const std::string name = spec.substr(0, equals);
        const std::string certificate = spec.substr(equals + 1, comma - equals - 1);
        const std::string key = spec.substr(comma + 1);
        WriteSeed(folder, name, certificate, key, SignatureKind::kProgram, {});
        WriteSeed(folder, name + "-stamped", certificate, key, SignatureKind::kProgram, stamped);
        if (name == "team") {
            WriteSeed(folder, name + "-seal-stamped", certificate, key, SignatureKind::kSeal,
                      stamped);
        }
    }
    return 0;
}

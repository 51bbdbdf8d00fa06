// Writes seeds for codesign_fuzzer in its framed form (mode byte 0, content length, content,
// signature), each signed by one of this build's identities:
//   codesign_fuzz_seeds OUT_DIR NAME=CERT,KEY...
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "codesign/signer.h"
#include "foundation/signature_trailer.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: codesign_fuzz_seeds OUT_DIR NAME=CERT,KEY...\n";
        return 2;
    }
    const std::string folder = argv[1];
    const std::string content =
        "\x7f"
        "ELF a small program's bytes\n";
    for (int i = 2; i < argc; ++i) {
        const std::string spec = argv[i];
        const auto equals = spec.find('=');
        const auto comma = spec.find(',', equals);
        const std::string name = spec.substr(0, equals);
        const std::string scratch = folder + "/" + name + ".signed";
        std::ofstream(scratch, std::ios::binary | std::ios::trunc) << content;
        Kestrin::CodeSign::SignFile(scratch, spec.substr(equals + 1, comma - equals - 1),
                                    spec.substr(comma + 1));
        std::ifstream in(scratch, std::ios::binary);
        const std::string file((std::istreambuf_iterator<char>(in)), {});
        const std::string signature =
            file.substr(content.size(), file.size() - content.size() -
                                            Kestrin::Utilities::File::kSignatureFooterSize);
        std::ofstream seed(folder + "/" + name, std::ios::binary | std::ios::trunc);
        seed << '\0' << static_cast<char>(content.size() & 0xff)
             << static_cast<char>(content.size() >> 8) << content << signature;
        std::remove(scratch.c_str());
    }
    return 0;
}

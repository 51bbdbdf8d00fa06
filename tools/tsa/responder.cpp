#include "responder.h"

#include <exception>
#include <string>

#include <httplib.h>

#include "foundation/command_line.h"
#include "tsa/authority.h"

namespace Kestrin::Tsa {
namespace {

constexpr const char* kUsage = "usage: tovi-tsa --cert TSA.pem --key TSA.key [--port PORT]\n";
constexpr size_t kMaxRequestBody = 64 * 1024;

using Utilities::CommandLine::Single;

}  // namespace

int RunResponder(int argc, const char** argv, std::ostream& out, std::ostream& error) {
    const auto arguments = Utilities::CommandLine::ParseCommandArgs(argc, argv, "--");
    const std::string certificate = Single(arguments, "--cert");
    const std::string key = Single(arguments, "--key");
    const std::string port_text = Single(arguments, "--port");
    if (certificate.empty() || key.empty() || arguments.at("").size() != 1) {
        error << kUsage;
        return 2;
    }
    try {
        const int port = port_text.empty() ? 0 : std::stoi(port_text);
        const Authority authority(certificate, key);
        httplib::Server server;
        server.set_payload_max_length(kMaxRequestBody);
        server.Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
            if (request.get_header_value("Content-Type") != "application/timestamp-query") {
                response.status = 415;
                return;
            }
            try {
                const auto answer = authority.Answer(
                    std::vector<unsigned char>(request.body.begin(), request.body.end()));
                response.set_content(std::string(answer.begin(), answer.end()),
                                     "application/timestamp-reply");
            } catch (const std::exception&) {
                // A rejection encoded by the authority is still an ordinary reply; this status is
                // for answers that could not be built at all.
                response.status = 500;
            }
        });
        // One call returns the chosen port and the other a bool, so the bool is mapped to the port
        // or -1 for a shared check.
        const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                    : (server.bind_to_port("127.0.0.1", port) ? port : -1);
        if (bound <= 0) {
            error << "tovi-tsa: cannot listen on 127.0.0.1" << (port ? ":" + port_text : "")
                  << "\n";
            return 1;
        }
        // Printed after the bind, so a process waiting for this line can connect at once;
        // std::endl flushes it through a pipe.
        out << "http://127.0.0.1:" << bound << "/" << std::endl;
        return server.listen_after_bind() ? 0 : 1;
    } catch (const std::exception& failure) {
        error << "tovi-tsa: " << failure.what() << "\n";
        return 1;
    }
}

}  // namespace Kestrin::Tsa

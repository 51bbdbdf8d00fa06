#include "installer_app/json_lines.h"

#include <mutex>

#include "installer_app/run_outcome.h"

namespace Kestrin::ClientInstaller::JsonLines {

namespace {

struct Output {
    std::mutex mutex;
    std::FILE* out = nullptr;
    bool ended = false;
};

Output& TheOutput() {
    static Output output;
    return output;
}

}  // namespace

void Enable(std::FILE* out) {
    std::lock_guard lock(TheOutput().mutex);
    TheOutput().out = out;
}

bool Enabled() {
    std::lock_guard lock(TheOutput().mutex);
    return TheOutput().out != nullptr;
}

void Write(const nlohmann::json& line) {
    auto& output = TheOutput();
    std::lock_guard lock(output.mutex);
    if (output.out == nullptr || output.ended) {
        return;
    }
    // Invalid UTF-8 (a path, a server's words) is replaced, never a reason to lose the line.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fprintf(output.out, "%s\n", text.c_str());
    std::fflush(output.out);
    output.ended = line.value("type", "") == "outcome";
}

nlohmann::json EndingLine(int status, const std::string& message) {
    const int exit_status = status & 0xff;
    const char* outcome = exit_status == ExitCode::kIntegrityFailed ? "damaged"
                          : ExitCode::IsQuit(exit_status)           ? "cancelled"
                                                                    : "failed";
    return {{"type", "outcome"},
            {"outcome", outcome},
            {"exit_status", exit_status},
            {"cause", nullptr},
            {"http_status", nullptr},
            {"release", nullptr},
            {"message", message}};
}

void EnsureOutcome(int status, const std::string& message) {
    Write(EndingLine(status, message));
}

}  // namespace Kestrin::ClientInstaller::JsonLines

#pragma once

#include <memory>
#include <string>

namespace Kestrin::ServerLogging {
class ServerLogger;
}

namespace Kestrin::ClientInstaller {

// What the event senders read from the run's context: the run's Context derives
// from it, so a Context* is accepted wherever a TelemetryContext* is.
struct TelemetryContext {
    std::shared_ptr<ServerLogging::ServerLogger> server_logger;
    std::string suggested_device_id;
    std::string device_id;
    std::string session_id;
};

}  // namespace Kestrin::ClientInstaller

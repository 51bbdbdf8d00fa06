#pragma once

#include <cstdint>
#include <string>

namespace Kestrin::ServerLogging {

// Anything the server logger can post. Owned through shared pointers made from
// the concrete type, so the concrete destructor runs without a virtual one here.
class ServerLogMessageInterface {
  public:
    virtual std::string Serialize() const = 0;
    virtual const char* GetId() const = 0;
    virtual std::int32_t GetType() const = 0;

  protected:
    ~ServerLogMessageInterface() = default;
};

}  // namespace Kestrin::ServerLogging

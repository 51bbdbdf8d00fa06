#pragma once

// The envelope of one frame: message identifier and payload, in the protocol-buffer
// encoding of "WrapperMessage.proto".

#include <cstdint>
#include <sstream>
#include <string>

#include "WrapperMessage.pb.h"

namespace Kestrin::Communication {

// Ends every frame; readers look for the first 15 bytes only.
inline const std::string kEndMagicStr("kestrinmsgdelim\0\0", 17);
inline const std::string kMessageDelimiter = kEndMagicStr.substr(0, 15);

class IMessageWrapper {
  public:
    virtual uint32_t get_id() = 0;
    virtual const char* get_payload() = 0;
    virtual std::size_t get_payload_size() = 0;
    virtual void Serialize(std::ostringstream& out) = 0;
    virtual void Deserialize(std::istringstream& in) = 0;
    virtual ~IMessageWrapper() = default;
};

class SocketMessageWrapper : public IMessageWrapper {
  public:
    SocketMessageWrapper() = default;
    SocketMessageWrapper(uint32_t id, std::string payload);

    uint32_t get_id() override;
    const char* get_payload() override;
    std::size_t get_payload_size() override;
    void Serialize(std::ostringstream& out) override;
    // Tolerant: fields decoded before a malformed byte stay set and the failure is ignored.
    void Deserialize(std::istringstream& in) override;

  private:
    SocketMessages::WrapperMessage message_;
};

}  // namespace Kestrin::Communication

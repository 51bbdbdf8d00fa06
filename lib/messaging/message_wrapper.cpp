/*
 * Carries one message id and its payload bytes in a protobuf message and converts it to and from a
 * stream.
 */
#include "messaging/message_wrapper.h"

#include <iterator>

namespace Kestrin::Communication {

SocketMessageWrapper::SocketMessageWrapper(uint32_t id, std::string payload) {
    message_.set_message_id(id);
    message_.set_payload(std::move(payload));
}

uint32_t SocketMessageWrapper::get_id() {
    return message_.message_id();
}

// The pointer belongs to message_ and holds only until the payload changes. The bytes may include
// zeros, so take the length from get_payload_size.
const char* SocketMessageWrapper::get_payload() {
    return message_.payload().data();
}

std::size_t SocketMessageWrapper::get_payload_size() {
    return message_.payload().size();
}

void SocketMessageWrapper::Serialize(std::ostringstream& out) {
    message_.SerializePartialToOstream(&out);
}

void SocketMessageWrapper::Deserialize(std::istringstream& in) {
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    (void)message_.ParsePartialFromString(bytes);
}

}  // namespace Kestrin::Communication

#pragma once

// Frames on the socket: envelope bytes followed by kEndMagicStr. BuildFrame writes one;
// ReadOneFrame runs one pass of the reader over a receive buffer that holds a delimiter.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/streambuf.hpp>

#include "messaging/message_wrapper.h"
#include "messaging/messages.h"

namespace Kestrin::Communication {

// A receive buffer never grows past this; a peer that sends this much without a delimiter
// loses its connection.
constexpr std::size_t kMaxReceiveBufferSize = 1024 * 1024;

std::string BuildFrame(IMessage& message);

using FrameTranslator =
    std::function<std::shared_ptr<IMessage>(std::shared_ptr<SocketMessageWrapper>)>;
using FrameDeliverer = std::function<void(std::shared_ptr<IMessage>)>;
// Receives the log line for a frame that could not be decoded.
using FrameFailure = std::function<void(const std::string& line)>;

// Drops leading NULs (the tail of the previous terminator), decodes the first frame and
// hands its message to `deliver`, then consumes the frame and the terminator NULs that follow it. A
// frame whose decoding throws is reported to `on_failure` and consumed the same way.
void ReadOneFrame(boost::asio::streambuf& buffer, std::size_t bytes_transferred,
                  const FrameTranslator& translate, const FrameDeliverer& deliver,
                  const FrameFailure& on_failure);

// The message the translation table builds from an envelope, or null when its identifier
// has no entry. Throws what the factory throws.
std::shared_ptr<IMessage> TranslateEnvelope(const MessageTranslations& translations,
                                            SocketMessageWrapper& wrapper);

}  // namespace Kestrin::Communication

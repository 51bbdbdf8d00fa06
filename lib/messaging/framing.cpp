/*
 * Packs a message into the bytes that go on the socket and takes such bytes apart again.
 * BuildFrame nests the message's payload in an envelope and adds the terminator; ReadOneFrame cuts
 * the first envelope out of the receive buffer and runs it through the caller's callbacks, while
 * TranslateEnvelope looks up the factory for an envelope. What stays in the buffer is the only
 * state one pass leaves for the next.
 */
#include "messaging/framing.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <string_view>

namespace Kestrin::Communication {
namespace {

// The two NULs of the 17-byte kEndMagicStr that follow the 15 bytes of kMessageDelimiter; it must
// change with those lengths.
constexpr std::size_t kTerminatorTail = 2;

// The view points into the buffer, so it must be taken again after a consume().
std::string_view BufferedBytes(const boost::asio::streambuf& buffer) {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

void DropLeadingNuls(boost::asio::streambuf& buffer) {
    const auto bytes = BufferedBytes(buffer);
    const auto first = bytes.find_first_not_of('\0');
    buffer.consume(first == std::string_view::npos ? bytes.size() : first);
}

// Bytes through the end of the first delimiter, or 0 when no delimiter is buffered.
std::size_t FrameLength(const boost::asio::streambuf& buffer) {
    const auto position = BufferedBytes(buffer).find(kMessageDelimiter);
    // A delimiter at offset 40 gives 55; even an empty envelope gives 15, which leaves 0 free to
    // mean none.
    return position == std::string_view::npos ? 0 : position + kMessageDelimiter.size();
}

// The frame and its terminator's NULs; a byte that is not NUL already belongs to the next
// frame (after a delimiter that sat inside a payload) and is kept.
void ConsumeFrame(boost::asio::streambuf& buffer, std::size_t frame_length) {
    buffer.consume(frame_length);
    const auto tail = BufferedBytes(buffer).substr(0, kTerminatorTail);
    // An empty or all-NUL tail gives npos, which min turns into the tail's size: two NULs drop 2,
    // a NUL and a letter drop 1, a leading letter drops 0.
    buffer.consume(std::min(tail.find_first_not_of('\0'), tail.size()));
}

}  // namespace

std::string BuildFrame(IMessage& message) {
    std::ostringstream payload;
    message.Serialize(payload);
    SocketMessageWrapper wrapper(static_cast<uint32_t>(message.get_id()), payload.str());
    std::ostringstream frame;
    wrapper.Serialize(frame);
    // Streamed as a std::string, so both NULs are written too: a 40-byte envelope makes a 57-byte
    // frame.
    frame << kEndMagicStr;
    return frame.str();
}

std::shared_ptr<IMessage> TranslateEnvelope(const MessageTranslations& translations,
                                            SocketMessageWrapper& wrapper) {
    if (translations.Empty()) {
        return nullptr;
    }
    const auto factory = translations.Find(wrapper.get_id());
    if (!factory) {
        return nullptr;
    }
    // The explicit size keeps NUL bytes within the payload, where a C string would end.
    std::istringstream payload(std::string(wrapper.get_payload(), wrapper.get_payload_size()));
    return (*factory)(payload);
}

void ReadOneFrame(boost::asio::streambuf& buffer, std::size_t bytes_transferred,
                  const FrameTranslator& translate, const FrameDeliverer& deliver,
                  const FrameFailure& on_failure) {
    DropLeadingNuls(buffer);
    const std::size_t frame_length = FrameLength(buffer);
    if (frame_length == 0) {
        // Only when the caller's read did not really end at a delimiter.
        buffer.consume(std::min(bytes_transferred, buffer.size()));
        return;
    }
    try {
        const auto envelope_bytes =
            BufferedBytes(buffer).substr(0, frame_length - kMessageDelimiter.size());
        std::istringstream envelope{std::string(envelope_bytes)};
        auto wrapper = std::make_shared<SocketMessageWrapper>();
        wrapper->Deserialize(envelope);
        // Both callbacks run inside the try, so what they throw is reported like a malformed
        // envelope.
        if (auto message = translate(wrapper)) {
            deliver(message);
        }
    } catch (const std::exception& error) {
        on_failure(std::string("Socket message parse failure: ") + error.what());
    } catch (...) {
        on_failure("Socket message parse generic failure");
    }
    // Comes after the handlers so that a failed frame leaves the buffer too; otherwise the next
    // pass would find it again.
    ConsumeFrame(buffer, frame_length);
}

}  // namespace Kestrin::Communication

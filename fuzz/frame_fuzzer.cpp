// Arbitrary bytes from a peer: cut into reads of varying size, run through the frame reader
// with every message factory registered, and handed to each factory as a payload. Every
// message that decodes must survive a round trip through a frame of its own.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "messaging/framing.h"
#include "messaging/messages.h"

namespace {

using namespace Kestrin::Communication;

const MessageTranslations& AllTranslations() {
    static const auto* table = [] {
        static MessageTranslations translations;
        translations.Add(31, MakeMessageFactory<RootInstallFilesMessage>());
        translations.Add(32, MakeMessageFactory<RootInstallDaemonsMessage>());
        translations.Add(33, MakeMessageFactory<RootInstallKextMessage>());
        translations.Add(34, MakeMessageFactory<RootUninstallHelperMessage>());
        translations.Add(35, MakeMessageFactory<RootUninstallHelperResponseMessage>());
        translations.Add(65, MakeMessageFactory<RootInstallAppAgentMessage>());
        return &translations;
    }();
    return *table;
}

std::string_view Buffered(const boost::asio::streambuf& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

std::string PathOf(const std::shared_ptr<IMessage>& message) {
    auto with_path = std::dynamic_pointer_cast<PathMessage>(message);
    return with_path ? with_path->path_ : std::string();
}

// What a read-until-delimiter would do: hand over each frame once its delimiter is buffered.
template <class Deliver>
void ReadAll(boost::asio::streambuf& buffer, const Deliver& deliver) {
    const FrameTranslator translate = [](std::shared_ptr<SocketMessageWrapper> wrapper) {
        return TranslateEnvelope(AllTranslations(), *wrapper);
    };
    for (auto position = Buffered(buffer).find(kMessageDelimiter); position != std::string::npos;
         position = Buffered(buffer).find(kMessageDelimiter)) {
        const std::size_t before = buffer.size();
        ReadOneFrame(buffer, position + kMessageDelimiter.size(), translate, deliver,
                     [](const std::string&) {});
        if (buffer.size() >= before) {
            __builtin_trap();  // no progress
        }
    }
}

void CheckRoundTrip(const std::shared_ptr<IMessage>& message) {
    const std::string frame = BuildFrame(*message);
    if (frame.find(kMessageDelimiter) != frame.size() - kEndMagicStr.size()) {
        return;  // a path holding the delimiter cannot travel; the reader drops such frames
    }
    boost::asio::streambuf buffer;
    std::size_t count = 0;
    buffer.sputn(frame.data(), static_cast<std::streamsize>(frame.size()));
    ReadAll(buffer, [&](std::shared_ptr<IMessage> back) {
        ++count;
        if (back->get_id() != message->get_id() ||
            back->get_sender_id() != message->get_sender_id() || PathOf(back) != PathOf(message)) {
            __builtin_trap();
        }
    });
    if (count != 1 || buffer.size() != 0) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t read_size = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    boost::asio::streambuf buffer(kMaxReceiveBufferSize);
    for (std::size_t offset = 0; offset < bytes.size(); offset += read_size) {
        const auto read = bytes.substr(offset, read_size);
        if (buffer.size() + read.size() > buffer.max_size()) {
            break;  // the session disconnects such a peer
        }
        buffer.sputn(read.data(), static_cast<std::streamsize>(read.size()));
        ReadAll(buffer, CheckRoundTrip);
    }

    for (uint64_t id : {31, 34}) {
        std::istringstream payload{std::string(bytes)};
        try {
            if (auto message = (*AllTranslations().Find(id))(payload)) {
                CheckRoundTrip(message);
            }
        } catch (const std::exception&) {
        }
    }
    return 0;
}

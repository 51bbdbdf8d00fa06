#include "messaging/messages.h"

#include <algorithm>
#include <string_view>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>

namespace Kestrin::Communication {

template <class Archive>
void SocketMessage::serialize(Archive& archive, const unsigned int) {
    archive& id_;
    archive& sender_id_;
}

}  // namespace Kestrin::Communication

namespace Kestrin::Communication {
namespace {

// The payload stream a path message is being read from, so that the path's stated length can be
// checked against the bytes that are really there before anything is allocated for it.
thread_local std::istream* loading_stream = nullptr;

class LoadingStream {
  public:
    explicit LoadingStream(std::istream& in) { loading_stream = &in; }
    ~LoadingStream() { loading_stream = nullptr; }
};

[[noreturn]] void ThrowInputError() {
    throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error);
}

// The archive reader allocates whatever length the signature's prefix states, so a payload
// that does not begin with the signature is refused before the reader sees it.
void CheckArchiveSignature(std::istringstream& in) {
    static constexpr std::string_view kSignature = "22 serialization::archive ";
    const std::string content = in.str();
    const auto position = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
    const auto start = content.find_first_not_of(" \t\n\v\f\r", position);
    if (start == std::string::npos || content.compare(start, kSignature.size(), kSignature) != 0) {
        throw boost::archive::archive_exception(
            boost::archive::archive_exception::invalid_signature);
    }
}

}  // namespace
}  // namespace Kestrin::Communication

namespace boost::serialization {

// Path messages archive their base part and then the path (its length, one space, its bytes),
// so the payload is the same for every request class.
template <class Archive>
void save(Archive& archive, const Kestrin::Communication::PathMessage& message,
          const unsigned int) {
    archive& boost::serialization::base_object<Kestrin::Communication::SocketMessage>(message);
    archive& message.path_;
}

template <class Archive>
void load(Archive& archive, Kestrin::Communication::PathMessage& message, const unsigned int) {
    using Kestrin::Communication::loading_stream;
    archive& boost::serialization::base_object<Kestrin::Communication::SocketMessage>(message);
    std::size_t size = 0;
    archive& size;
    if (loading_stream == nullptr || loading_stream->get() != ' ') {
        Kestrin::Communication::ThrowInputError();
    }
    const auto available = loading_stream->rdbuf()->in_avail();
    if (available < 0 || size > static_cast<std::size_t>(available)) {
        Kestrin::Communication::ThrowInputError();
    }
    message.path_.resize(size);
    loading_stream->read(message.path_.data(), static_cast<std::streamsize>(size));
}

template <class Archive>
void serialize(Archive& archive, Kestrin::Communication::PathMessage& message,
               const unsigned int version) {
    split_free(archive, message, version);
}

template <class Archive>
void serialize(Archive& archive, Kestrin::Communication::PlainMessage& message,
               const unsigned int) {
    archive& boost::serialization::base_object<Kestrin::Communication::SocketMessage>(message);
}

}  // namespace boost::serialization

namespace Kestrin::Communication {

void PathMessage::Serialize(std::ostringstream& out) {
    boost::archive::text_oarchive archive(out);
    archive << static_cast<const PathMessage&>(*this);
}

void PathMessage::Deserialize(std::istringstream& in) {
    CheckArchiveSignature(in);
    LoadingStream loading(in);
    boost::archive::text_iarchive archive(in);
    archive >> *this;
}

void PlainMessage::Serialize(std::ostringstream& out) {
    boost::archive::text_oarchive archive(out);
    archive << static_cast<const PlainMessage&>(*this);
}

void PlainMessage::Deserialize(std::istringstream& in) {
    CheckArchiveSignature(in);
    boost::archive::text_iarchive archive(in);
    archive >> *this;
}

void MessageTranslations::Add(uint64_t id, MessageFactory factory) {
    std::lock_guard lock(mutex_);
    factories_[id] = std::move(factory);
}

std::optional<MessageFactory> MessageTranslations::Find(uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto found = factories_.find(id);
    if (found == factories_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool MessageTranslations::Empty() const {
    std::lock_guard lock(mutex_);
    return factories_.empty();
}

}  // namespace Kestrin::Communication

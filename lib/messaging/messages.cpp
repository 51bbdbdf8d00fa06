#include "messaging/messages.h"

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/string.hpp>

namespace Kestrin::Communication {

template <class Archive>
void SocketMessage::serialize(Archive& archive, const unsigned int) {
    archive& id_;
    archive& sender_id_;
}

}  // namespace Kestrin::Communication

namespace boost::serialization {

// Path messages archive their base part and then the path, so the payload is the same
// for every request class.
template <class Archive>
void serialize(Archive& archive, Kestrin::Communication::PathMessage& message, const unsigned int) {
    archive& boost::serialization::base_object<Kestrin::Communication::SocketMessage>(message);
    archive& message.path_;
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
    boost::archive::text_iarchive archive(in);
    archive >> *this;
    // The archive reader takes a path shorter than its stated length without complaint.
    if (in.fail()) {
        throw boost::archive::archive_exception(
            boost::archive::archive_exception::input_stream_error);
    }
}

void PlainMessage::Serialize(std::ostringstream& out) {
    boost::archive::text_oarchive archive(out);
    archive << static_cast<const PlainMessage&>(*this);
}

void PlainMessage::Deserialize(std::istringstream& in) {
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

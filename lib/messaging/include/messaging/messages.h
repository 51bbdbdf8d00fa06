#pragma once

// Install messages that cross the socket between the Installer and the InstallHelper, and
// the translation table that turns an identifier and a payload back into a message object.
//
//   auto request = std::make_shared<RootInstallFilesMessage>();
//   request->path_ = staging_dir;
//   translations->Add(31, MakeMessageFactory<RootInstallFilesMessage>());

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace boost::serialization {
class access;
}

namespace Kestrin::Communication {

class IMessage {
  public:
    virtual uint64_t get_id() const = 0;
    virtual uint64_t get_sender_id() const = 0;
    virtual void set_sender_id(unsigned long sender_id) = 0;
    virtual void Serialize(std::ostringstream& out) = 0;
    virtual void Deserialize(std::istringstream& in) = 0;
    virtual ~IMessage() = default;
};

class SocketMessage : public IMessage {
  public:
    uint64_t get_id() const override { return id_; }
    uint64_t get_sender_id() const override { return sender_id_; }
    void set_sender_id(unsigned long sender_id) override { sender_id_ = sender_id; }

  protected:
    explicit SocketMessage(uint64_t id) : id_(id) {}

    uint64_t id_;
    uint64_t sender_id_ = 0;

  private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

// A message that carries the Installer's staging directory.
class PathMessage : public SocketMessage {
  public:
    void Serialize(std::ostringstream& out) override;
    void Deserialize(std::istringstream& in) override;

    std::string path_;

  protected:
    explicit PathMessage(uint64_t id) : SocketMessage(id) {}
};

// A message with no field beyond the identifiers.
class PlainMessage : public SocketMessage {
  public:
    void Serialize(std::ostringstream& out) override;
    void Deserialize(std::istringstream& in) override;

  protected:
    explicit PlainMessage(uint64_t id) : SocketMessage(id) {}
};

class RootInstallFilesMessage : public PathMessage {
  public:
    static constexpr uint64_t kId = 31;
    RootInstallFilesMessage() : PathMessage(kId) {}
};

class RootInstallDaemonsMessage : public PathMessage {
  public:
    static constexpr uint64_t kId = 32;
    RootInstallDaemonsMessage() : PathMessage(kId) {}
};

class RootInstallKextMessage : public PathMessage {
  public:
    static constexpr uint64_t kId = 33;
    RootInstallKextMessage() : PathMessage(kId) {}
};

class RootUninstallHelperMessage : public PlainMessage {
  public:
    static constexpr uint64_t kId = 34;
    RootUninstallHelperMessage() : PlainMessage(kId) {}
};

class RootUninstallHelperResponseMessage : public PlainMessage {
  public:
    static constexpr uint64_t kId = 35;
    RootUninstallHelperResponseMessage() : PlainMessage(kId) {}
};

class RootInstallAppAgentMessage : public PathMessage {
  public:
    static constexpr uint64_t kId = 65;
    RootInstallAppAgentMessage() : PathMessage(kId) {}
};

using MessageFactory = std::function<std::shared_ptr<IMessage>(std::istringstream&)>;

// Builds a message from a payload; throws when the payload is not a valid archive of the class.
// An archive that names another message's identifier is refused, so that a message's class and
// its get_id() always agree.
template <class Message>
MessageFactory MakeMessageFactory() {
    return [](std::istringstream& in) -> std::shared_ptr<IMessage> {
        auto message = std::make_shared<Message>();
        message->Deserialize(in);
        if (message->get_id() != Message::kId) {
            throw std::runtime_error("message identifier " + std::to_string(message->get_id()) +
                                     " in a payload of message " + std::to_string(Message::kId));
        }
        return message;
    };
}

// Identifier to factory. Registration may run while a session's thread translates, so
// every access is locked.
class MessageTranslations {
  public:
    // Replaces any factory already registered under `id`.
    void Add(uint64_t id, MessageFactory factory);
    std::optional<MessageFactory> Find(uint64_t id) const;
    bool Empty() const;

  private:
    mutable std::mutex mutex_;
    std::map<uint64_t, MessageFactory> factories_;
};

}  // namespace Kestrin::Communication

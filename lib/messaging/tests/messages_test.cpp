/*
 * Pins the text and bytes that messages turn into, and checks that the same text turns back into
 * messages. PayloadOf writes a message's archive text and Load feeds such text to one class's
 * factory, so both directions run without a socket. BuildFrame adds the envelope and the end
 * marker around that text, and TranslateEnvelope picks a factory by the envelope's identifier.
 * Expected values are written out as literals, so a change to the format on both the writing and
 * the reading side still fails here.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "messaging/framing.h"
#include "messaging/messages.h"

namespace Kestrin::Communication {
namespace {

// Takes a non-const reference because Serialize is not a const method. The result is the archive
// text alone, without the envelope and end marker that BuildFrame puts around it.
std::string PayloadOf(IMessage& message) {
    std::ostringstream out;
    message.Serialize(out);
    return out.str();
}

// Returns the base type the factory gives. A caller that needs path_ casts down to the same class
// it named as Message, which is why an unchecked static cast is enough there.
template <class Message>
std::shared_ptr<IMessage> Load(const std::string& payload) {
    std::istringstream in(payload);
    return MakeMessageFactory<Message>()(in);
}

// The frame is 4 envelope bytes, the payload and a 17-byte end marker: 4 + 42 + 17 = 63. In the
// envelope 0x22 is the identifier 34 and 0x2a the payload length 42. The explicit lengths 4 and 17
// count bytes; without the 17, the string would stop at the first NUL and lose both of them.
TEST(MessagesTest, UninstallFrameIsByteExact) {
    RootUninstallHelperMessage message;
    const std::string payload = "22 serialization::archive 18 0 0 0 0 34 0\n";
    const std::string expected =
        std::string("\x08\x22\x12\x2a", 4) + payload + std::string("kestrinmsgdelim\0\0", 17);
    EXPECT_EQ(payload.size(), 42u);
    EXPECT_EQ(BuildFrame(message), expected);
    EXPECT_EQ(BuildFrame(message).size(), 63u);
}

// After the shared header come the identifier, the sender and, for classes with a path, the path's
// length and text: "31 0 10 /tmp/stage" is message 31, sender 0, 10 characters. The response has
// no path, so its text ends after the sender, 7.
TEST(MessagesTest, PayloadsOfEveryClass) {
    RootInstallFilesMessage files;
    files.path_ = "/tmp/stage";
    RootInstallDaemonsMessage daemons;
    daemons.path_ = "/tmp/stage";
    RootInstallKextMessage kext;
    kext.path_ = "/tmp/stage";
    RootInstallAppAgentMessage agent;
    agent.path_ = "/tmp/stage";
    RootUninstallHelperResponseMessage response;
    response.set_sender_id(7);
    const std::string header = "22 serialization::archive 18 0 0 0 0 ";
    EXPECT_EQ(PayloadOf(files), header + "31 0 10 /tmp/stage\n");
    EXPECT_EQ(PayloadOf(daemons), header + "32 0 10 /tmp/stage\n");
    EXPECT_EQ(PayloadOf(kext), header + "33 0 10 /tmp/stage\n");
    EXPECT_EQ(PayloadOf(agent), header + "65 0 10 /tmp/stage\n");
    EXPECT_EQ(PayloadOf(response), header + "35 7\n");
}

TEST(MessagesTest, ReadsArchivesOfTheOlderLibraryVersion) {
    const auto message =
        Load<RootUninstallHelperMessage>("22 serialization::archive 17 0 0 0 0 34 0\n");
    EXPECT_EQ(message->get_id(), 34u);
    EXPECT_EQ(message->get_sender_id(), 0u);

    // The length 8 covers "/a b/c d" with both spaces, so the path is read by count and does not
    // end at the first blank.
    const auto request =
        Load<RootInstallKextMessage>("22 serialization::archive 17 0 0 0 0 33 5 8 /a b/c d\n");
    EXPECT_EQ(request->get_sender_id(), 5u);
    EXPECT_EQ(std::static_pointer_cast<RootInstallKextMessage>(request)->path_, "/a b/c d");
}

TEST(MessagesTest, PathsRoundTripWithSpacesEmptyAndNewlines) {
    for (const std::string path : {"/tmp/with space/and  two", "", "/tmp/line\nbreak", " "}) {
        RootInstallFilesMessage sent;
        sent.path_ = path;
        const std::string payload = PayloadOf(sent);
        const auto received = std::static_pointer_cast<RootInstallFilesMessage>(
            Load<RootInstallFilesMessage>(payload));
        EXPECT_EQ(received->path_, path);
        EXPECT_EQ(received->get_id(), 31u);
    }
    RootInstallFilesMessage empty;
    // An empty path still writes its length 0 and the separating space, which leaves a blank
    // before the newline.
    EXPECT_EQ(PayloadOf(empty), "22 serialization::archive 18 0 0 0 0 31 0 0 \n");
}

TEST(MessagesTest, FactoriesRejectBadArchives) {
    for (const std::string payload : {
             std::string(""),
             std::string("garbage"),
             std::string("22 serialization::archive 99 0 0 0 0 34 0\n"),  // newer library
             std::string("21 serialization::archiv 17 0 0 0 0 34 0\n"),
             std::string("22 serialization::archive 17 0 0 0 0 31 0 50 short\n"),
             std::string("22 serialization::archive 17 0 0 0 0 31 0 4449999999999 huge\n"),
             std::string("4444444444444 serialization::archive 17 0 0 0 0 31 0 0 \n"),
         }) {
        // The last three archives announce more characters than follow, two of them by trillions.
        // Such a length has to end in an exception that the caller can catch.
        EXPECT_ANY_THROW(Load<RootInstallFilesMessage>(payload)) << payload;
    }
    // A payload that names another message than the one its envelope asked for.
    EXPECT_ANY_THROW(
        Load<RootUninstallHelperMessage>("22 serialization::archive 18 0 0 0 0 35 0\n"));
    // The archive says 31 while the daemons class is 32. Both carry a path, so only the identifier
    // tells them apart.
    EXPECT_ANY_THROW(
        Load<RootInstallDaemonsMessage>("22 serialization::archive 18 0 0 0 0 31 0 2 /a\n"));
}

// The length byte 0x50 announces 80 bytes, but 3 follow. The literal is split before abc because
// those letters are hex digits and would be read as part of the escape. Deserialize returns
// without throwing, so a caller has to look at the fields: the identifier 34 is kept and the
// payload size stays 0.
TEST(MessagesTest, EnvelopeParseKeepsFieldsDecodedBeforeAnError) {
    // Identifier 34, then a payload whose length runs past the end.
    std::istringstream truncated(
        std::string("\x08\x22\x12\x50"
                    "abc",
                    7));
    SocketMessageWrapper wrapper;
    wrapper.Deserialize(truncated);
    EXPECT_EQ(wrapper.get_id(), 34u);
    EXPECT_EQ(wrapper.get_payload_size(), 0u);

    std::istringstream empty("");
    SocketMessageWrapper nothing;
    nothing.Deserialize(empty);
    EXPECT_EQ(nothing.get_id(), 0u);
}

TEST(MessagesTest, TranslationTableReplacesAndMisses) {
    MessageTranslations table;
    EXPECT_TRUE(table.Empty());
    table.Add(34, MakeMessageFactory<RootUninstallHelperResponseMessage>());
    // Adding 34 again must replace the first factory. The cast below fails if the response class
    // still answers for 34.
    table.Add(34, MakeMessageFactory<RootUninstallHelperMessage>());
    std::istringstream payload("22 serialization::archive 18 0 0 0 0 34 0\n");
    SocketMessageWrapper known(34, payload.str());
    EXPECT_NE(
        std::dynamic_pointer_cast<RootUninstallHelperMessage>(TranslateEnvelope(table, known)),
        nullptr);
    // An identifier without a factory gives a null pointer, not an exception, even though the
    // payload itself is readable.
    SocketMessageWrapper unknown(35, payload.str());
    EXPECT_EQ(TranslateEnvelope(table, unknown), nullptr);
}

}  // namespace
}  // namespace Kestrin::Communication

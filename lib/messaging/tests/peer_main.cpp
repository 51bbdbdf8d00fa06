// A peer for admission tests: connects to the socket in argv[1], sends an install-files request
// carrying argv[2], then waits for one frame back.
// Exit status: 0 a frame came back, 3 the server closed the connection, 4 anything else.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <exception>

#include "messaging/framing.h"
#include "messaging/peer_identity.h"

namespace {

bool ClosedByPeer(const boost::system::error_code& error) {
    return error == boost::asio::error::eof || error == boost::asio::error::connection_reset ||
           error == boost::asio::error::broken_pipe;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace Kestrin::Communication;
    if (argc != 3) {
        return 4;
    }
    try {
        boost::asio::io_context io;
        boost::asio::local::stream_protocol::socket socket(io);
        // As the Installer's: never inherited by a program it starts.
        socket.assign(boost::asio::local::stream_protocol(), OpenPrivateLocalSocket());
        socket.connect(boost::asio::local::stream_protocol::endpoint(argv[1]));
        RootInstallFilesMessage request;
        request.path_ = argv[2];
        boost::system::error_code error;
        boost::asio::write(socket, boost::asio::buffer(BuildFrame(request)), error);
        if (!error) {
            boost::asio::streambuf reply;
            boost::asio::read_until(socket, reply, kMessageDelimiter, error);
        }
        if (ClosedByPeer(error)) {
            return 3;
        }
        return error ? 4 : 0;
    } catch (const std::exception&) {
        return 4;
    }
}

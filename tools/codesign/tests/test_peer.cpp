// Connects to the Unix socket named by its first argument and stays until the other side hangs
// up; with a second argument "exit" it leaves at once, holding the connection no longer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || std::strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
        return 2;
    }
    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, argv[1]);
    if (client < 0 ||
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return 1;
    }
    if (argc == 3 && std::strcmp(argv[2], "exit") == 0) {
        return 0;
    }
    char byte;
    while (::read(client, &byte, 1) > 0) {
    }
    ::close(client);
    return 0;
}

// A 7 MB program signed by the team that connects to the socket in argv[1], says "connected"
// and stays until killed: the peer whose admission the helper benchmark times.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Bulk, so that the program is as large as the Installer.
extern const unsigned char kBulk[7 << 20];
const unsigned char kBulk[7 << 20] = {1};

int main(int argc, char** argv) {
    ::prctl(PR_SET_DUMPABLE, 0);
    if (argc < 2) return 2;
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof(address.sun_path) - 1);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return 1;
    }
    std::printf("connected %d\n", kBulk[argc]);
    std::fflush(stdout);
    ::pause();
    return 0;
}

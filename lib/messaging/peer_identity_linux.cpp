#include "messaging/peer_identity.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/system/system_error.hpp>

#include "foundation/code_signature.h"
#include "foundation/filesystem.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace Kestrin::Communication {

namespace {

using Descriptor = std::shared_ptr<int>;
using Utilities::File::AdoptFileDescriptor;

// A loader variable that makes a program load or look up code chosen by whoever started it.
constexpr std::array<std::string_view, 3> kLoaderVariables = {
    "LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_AUDIT="};
// Far above any environment a program is started with.
constexpr size_t kMaxProcFileSize = 16 << 20;

// A file of the process's /proc folder; "exe" and "map_files/..." are the kernel's own links to
// what the process runs, and are followed.
Descriptor OpenAt(int directory, const char* name) {
    return AdoptFileDescriptor(::openat(directory, name, O_RDONLY | O_CLOEXEC));
}

// The whole of a small /proc file; nothing when it cannot be read.
std::optional<std::string> ReadProcFile(int directory, const char* name) {
    const auto file = OpenAt(directory, name);
    if (!file) {
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    while (text.size() < kMaxProcFileSize) {
        const ssize_t count = ::read(*file, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(count));
    }
    return std::nullopt;
}

bool ProcessAlive(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// The peer's process as a descriptor: the kernel's own record of the connecting process where
// it has one, else the process now holding the peer's number (checked against its start below).
Descriptor PeerProcess(int socket, int64_t pid) {
    int descriptor = -1;
    socklen_t length = sizeof(descriptor);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &descriptor, &length) == 0) {
        return AdoptFileDescriptor(length == sizeof(descriptor) ? descriptor : -1);
    }
    if (errno != ENOPROTOOPT) {
        return {};
    }
    return AdoptFileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Field 22 of /proc/PID/stat: when the process started, in clock ticks after boot. The command
// name before it may hold spaces and parentheses, so fields are counted from the last ")".
std::optional<std::string> StartTime(int process_directory) {
    const auto stat = ReadProcFile(process_directory, "stat");
    if (!stat) {
        return std::nullopt;
    }
    const auto end_of_name = stat->rfind(')');
    if (end_of_name == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat->substr(end_of_name + 1));
    std::string field;
    for (int number = 3; number <= 22; ++number) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    return field;
}

// The 16 random bytes the kernel gives every program it starts (AT_RANDOM): they differ for
// each exec, even of the same file into the same process, and no program can choose them.
std::optional<std::string> ExecToken(int process_directory) {
    const auto vector = ReadProcFile(process_directory, "auxv");
    if (!vector) {
        return std::nullopt;
    }
    uint64_t address = 0;
    for (size_t at = 0; at + sizeof(Elf64_auxv_t) <= vector->size(); at += sizeof(Elf64_auxv_t)) {
        Elf64_auxv_t entry;
        std::memcpy(&entry, vector->data() + at, sizeof(entry));
        if (entry.a_type == AT_RANDOM) {
            address = entry.a_un.a_val;
        }
    }
    const auto memory = OpenAt(process_directory, "mem");
    std::string token(16, '\0');
    if (address == 0 || !memory ||
        ::pread(*memory, token.data(), token.size(), static_cast<off_t>(address)) !=
            static_cast<ssize_t>(token.size())) {
        return std::nullopt;
    }
    return token;
}

// The inode of the other end of the connected local socket `socket`, as the kernel's socket
// diagnostics report it.
std::optional<uint32_t> PeerSocketInode(int socket) {
    struct stat status {};
    if (::fstat(socket, &status) != 0) {
        return std::nullopt;
    }
    const auto diagnostics =
        AdoptFileDescriptor(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diagnostics) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof(query);
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0u;
    query.request.udiag_ino = static_cast<uint32_t>(status.st_ino);
    query.request.udiag_show = UDIAG_SHOW_PEER;
    query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(*diagnostics, &query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) != static_cast<ssize_t>(sizeof(query))) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t length = ::recv(*diagnostics, buffer, sizeof(buffer), 0);
    if (length <= 0) {
        return std::nullopt;
    }
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    if (!NLMSG_OK(header, static_cast<unsigned int>(length)) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        return std::nullopt;
    }
    auto* message = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
    int attributes_length =
        static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
    for (auto* attribute = reinterpret_cast<rtattr*>(message + 1);
         RTA_OK(attribute, attributes_length); attribute = RTA_NEXT(attribute, attributes_length)) {
        if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
            uint32_t inode = 0;
            std::memcpy(&inode, RTA_DATA(attribute), sizeof(inode));
            return inode;
        }
    }
    return std::nullopt;
}

bool Fail(std::string* reason, const std::string& text) {
    if (reason != nullptr) {
        *reason = text;
    }
    return false;
}

}  // namespace

struct AdmittedPeer::Image {
    int64_t pid = 0;
    uint32_t uid = 0;
    Descriptor process;    // pidfd
    Descriptor directory;  // /proc/PID
    dev_t device = 0;      // of the executable image
    ino_t inode = 0;
    std::string start_time;
    std::string exec_token;
    uint32_t socket_inode = 0;  // the peer's end of the connection

    // The process still holds its end of the connection, and only so that no program it starts
    // inherits it: then no other program can hold it, as the process cannot be traced either.
    bool HoldsTheConnectionPrivately(std::string* reason) const {
        const auto folder = OpenAt(*directory, "fd");
        const int listing_descriptor = folder ? ::dup(*folder) : -1;
        DIR* listing = listing_descriptor < 0 ? nullptr : ::fdopendir(listing_descriptor);
        if (listing == nullptr) {
            if (listing_descriptor >= 0) ::close(listing_descriptor);
            return Fail(reason, "the process cannot be examined");
        }
        const std::string wanted = "socket:[" + std::to_string(socket_inode) + "]";
        bool held = false;
        bool inherited = false;
        while (const dirent* entry = ::readdir(listing)) {
            char target[64];
            const ssize_t length = ::readlinkat(*folder, entry->d_name, target, sizeof(target) - 1);
            if (length <= 0 || std::string_view(target, static_cast<size_t>(length)) != wanted) {
                continue;
            }
            held = true;
            const auto info =
                ReadProcFile(*directory, ("fdinfo/" + std::string(entry->d_name)).c_str());
            const auto flags_at = info ? info->find("flags:") : std::string::npos;
            unsigned long flags = 0;
            if (flags_at == std::string::npos ||
                !(std::istringstream(info->substr(flags_at + 6)) >> std::oct >> flags) ||
                (flags & O_CLOEXEC) == 0) {
                inherited = true;
            }
        }
        ::closedir(listing);
        if (!held) {
            return Fail(reason, "the process no longer holds the connection");
        }
        return !inherited || Fail(reason,
                                  "the process lets the programs it starts inherit the "
                                  "connection");
    }

    bool Alive(std::string* reason) const {
        return ProcessAlive(*process) || Fail(reason, "the process has ended");
    }

    bool SameImage(std::string* reason) const {
        const auto executable = OpenAt(*directory, "exe");
        struct stat status {};
        if (!executable || ::fstat(*executable, &status) != 0 || status.st_dev != device ||
            status.st_ino != inode) {
            return Fail(reason, "the process runs another program");
        }
        if (StartTime(*directory) != start_time || ExecToken(*directory) != exec_token) {
            return Fail(reason, "the process started a program again");
        }
        return true;
    }

    // No other process of the user may trace it or take its descriptors: the kernel then owns
    // its /proc files by root. Root's own processes are root's anyway.
    bool Guarded(std::string* reason) const {
        struct stat status {};
        if (::fstatat(*directory, "status", &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return Fail(reason, "the process cannot be examined");
        }
        if (uid != 0 && status.st_uid != 0) {
            return Fail(reason, "the process can be traced by its user");
        }
        const auto text = ReadProcFile(*directory, "status");
        const auto tracer = text ? text->find("\nTracerPid:") : std::string::npos;
        if (tracer == std::string::npos) {
            return Fail(reason, "the process cannot be examined");
        }
        std::istringstream line(text->substr(tracer + 11));
        long tracer_pid = -1;
        if (!(line >> tracer_pid) || tracer_pid != 0) {
            return Fail(reason, "the process is traced");
        }
        return true;
    }

    bool CleanEnvironment(std::string* reason) const {
        const auto environment = ReadProcFile(*directory, "environ");
        if (!environment) {
            return Fail(reason, "the process cannot be examined");
        }
        std::string_view rest(*environment);
        while (!rest.empty()) {
            const auto end = rest.find('\0');
            const auto variable = rest.substr(0, end);
            for (const auto& loader : kLoaderVariables) {
                if (variable.substr(0, loader.size()) == loader) {
                    return Fail(reason, "the process was started with " +
                                            std::string(loader.substr(0, loader.size() - 1)));
                }
            }
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        return true;
    }

    // Every file mapped for execution is the admitted program itself or root's and writable by
    // root alone, and runs as that file holds it: no executable memory that no file backs
    // (code copied or moved there, as a library that hides itself would) and no executable
    // pages of a file changed in memory, which the kernel reports as anonymous pages of the
    // mapping. Only the kernel's own pages ([vdso], [vsyscall]) are executable without a file.
    bool OnlyTrustedCode(std::string* reason) const {
        const auto smaps = ReadProcFile(*directory, "smaps");
        if (!smaps) {
            return Fail(reason, "the process cannot be examined");
        }
        std::istringstream lines(*smaps);
        std::string line;
        bool executable = false;  // the mapping whose fields follow
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string first;
            fields >> first;
            if (!first.empty() && first.back() == ':') {
                unsigned long long kilobytes = 0;
                if (executable && first == "Anonymous:" && (fields >> kilobytes) && kilobytes != 0) {
                    return Fail(reason, "the process changed its code in memory");
                }
                continue;
            }
            std::string permissions, offset, device_field, path;
            unsigned long long mapped_inode = 0;
            if (!(fields >> permissions >> offset >> device_field >> mapped_inode)) {
                return Fail(reason, "the process cannot be examined");
            }
            std::getline(fields >> std::ws, path);
            executable = permissions.size() >= 3 && permissions[2] == 'x';
            if (!executable) {
                continue;
            }
            if (mapped_inode == 0) {
                if (path == "[vdso]" || path == "[vsyscall]") {
                    continue;
                }
                return Fail(reason, "the process runs code that no file backs");
            }
            const auto file = OpenAt(*directory, ("map_files/" + first).c_str());
            struct stat status {};
            if (!file || ::fstat(*file, &status) != 0) {
                return Fail(reason, "a mapping of the process cannot be examined");
            }
            const bool program = status.st_dev == device && status.st_ino == inode;
            const bool roots = S_ISREG(status.st_mode) && status.st_uid == 0 &&
                               (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
            if (!program && !roots) {
                return Fail(reason, "the process runs code from " + path);
            }
        }
        return true;
    }

    // No other process holds the peer's end of the connection, whatever the process did to
    // hand it on.
    bool SoleHolder(std::string* reason) const {
        const auto proc = AdoptFileDescriptor(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* processes = proc ? ::fdopendir(::dup(*proc)) : nullptr;
        if (processes == nullptr) {
            return Fail(reason, "the processes cannot be examined");
        }
        const std::string wanted = "socket:[" + std::to_string(socket_inode) + "]";
        const std::string own = std::to_string(pid);
        bool shared = false;
        while (const dirent* process = ::readdir(processes)) {
            const std::string_view name(process->d_name);
            if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos ||
                name == own) {
                continue;
            }
            const auto folder = OpenAt(*proc, (std::string(name) + "/fd").c_str());
            DIR* entries = folder ? ::fdopendir(::dup(*folder)) : nullptr;
            while (entries != nullptr && !shared) {
                const dirent* entry = ::readdir(entries);
                if (entry == nullptr) break;
                char target[64];
                const ssize_t length =
                    ::readlinkat(*folder, entry->d_name, target, sizeof(target) - 1);
                shared =
                    length > 0 && std::string_view(target, static_cast<size_t>(length)) == wanted;
            }
            if (entries != nullptr) ::closedir(entries);
            if (shared) break;
        }
        ::closedir(processes);
        return !shared || Fail(reason, "another process holds the connection");
    }

    bool Conditions(std::string* reason) const {
        return Guarded(reason) && HoldsTheConnectionPrivately(reason) && CleanEnvironment(reason) &&
               OnlyTrustedCode(reason) && SoleHolder(reason) && Alive(reason);
    }
};

PeerCredentials GetPeerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        throw boost::system::system_error(
            boost::system::error_code(errno, boost::system::system_category()), "get_option");
    }
    return {credentials.pid, credentials.uid};
}

int OpenPrivateLocalSocket() {
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

AdmittedPeer::AdmittedPeer(std::unique_ptr<Image> image) : image_(std::move(image)) {}

AdmittedPeer::~AdmittedPeer() = default;

std::shared_ptr<AdmittedPeer> AdmittedPeer::Admit(int socket, std::string_view team,
                                                  std::string* reason) {
    try {
        auto image = std::make_unique<Image>();
        const auto credentials = GetPeerCredentials(socket);
        image->pid = credentials.pid;
        image->uid = credentials.uid;
        if (image->pid <= 0) {
            Fail(reason, "the peer has no process");
            return nullptr;
        }
        image->process = PeerProcess(socket, image->pid);
        image->directory = AdoptFileDescriptor(::open(
            ("/proc/" + std::to_string(image->pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Alive after the open: /proc/PID is that process, not a later one with its number.
        if (!image->process || !image->directory || !image->Alive(reason)) {
            Fail(reason, "the process has ended");
            return nullptr;
        }
        const auto socket_inode = PeerSocketInode(socket);
        if (!socket_inode) {
            Fail(reason, "the connection cannot be examined");
            return nullptr;
        }
        image->socket_inode = *socket_inode;
        const auto executable = OpenAt(*image->directory, "exe");
        struct stat status {};
        auto start_time = StartTime(*image->directory);
        auto exec_token = ExecToken(*image->directory);
        if (!executable || ::fstat(*executable, &status) != 0 || !start_time || !exec_token) {
            Fail(reason, "the process cannot be examined");
            return nullptr;
        }
        image->device = status.st_dev;
        image->inode = status.st_ino;
        image->start_time = std::move(*start_time);
        image->exec_token = std::move(*exec_token);
        if (!Utilities::File::IsSignedByTeam(*executable, team,
                                                      Utilities::File::SignatureKind::kProgram)) {
            Fail(reason, "the program is not signed by the team");
            return nullptr;
        }
        if (!image->Conditions(reason) || !image->SameImage(reason)) {
            return nullptr;
        }
        return std::shared_ptr<AdmittedPeer>(new AdmittedPeer(std::move(image)));
    } catch (const std::exception& failure) {
        Fail(reason, failure.what());
        return nullptr;
    }
}

bool AdmittedPeer::StillAdmitted(std::string* reason) const {
    try {
        return image_->Alive(reason) && image_->SameImage(reason) && image_->Conditions(reason);
    } catch (const std::exception& failure) {
        return Fail(reason, failure.what());
    }
}

uint32_t AdmittedPeer::uid() const {
    return image_->uid;
}

}  // namespace Kestrin::Communication

/*
 * Installs the helper from the user's bundle as root and starts it on behalf of one Installer
 * process. RunRegistrationStep checks its arguments, its rights and its ancestry, then installs,
 * then starts, and gives each kind of failure its own exit status. InstallEmbeddedHelper copies
 * the helper into a temporary file beside its destination and judges that copy, by its signature
 * and by the launchd job inside it, before anything gets its final name. Descriptors close with
 * their last owner, and a NewFile that was not renamed removes itself, so an exception at any step
 * needs no cleanup code.
 */
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/code_signature.h"
#include "foundation/filesystem.h"
#include "foundation/guid.h"
#include "foundation/plist.h"
#include "foundation/process.h"
#include "foundation/signing_identity.h"
#include "helper_install.h"
#include "messaging/shared_names.h"

namespace Kestrin::ClientInstaller::HelperInstall {

namespace {

using Descriptor = std::shared_ptr<int>;

// The helper is a small program; anything far larger is not it.
constexpr off_t kMaxHelperSize = 64 * 1024 * 1024;
// The sizes checked against these two limits are read from the file itself, so they are bounded
// before memory is reserved for them.
constexpr uint64_t kMaxJobSize = 64 * 1024;
constexpr uint64_t kMaxNameTableSize = 1024 * 1024;
constexpr const char* kJobSection = "__launchd_plist";
// How far above the step the Installer may be: pkexec runs it in its own place, a wrapper of
// pkexec adds a level or two.
constexpr int kInstallerDepth = 3;
// The one environment entry handed to the helper, so the caller's PATH has no say in which
// programs it finds.
constexpr const char* kHelperEnvironmentPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

// Takes errno as it stands, so it belongs directly after the call that failed.
[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// `name` is resolved below `directory`; `path` serves only the error text. Close-on-exec is added
// to whatever flags are given, so no descriptor opened here reaches the helper when it is started.
Descriptor OpenAt(int directory, const std::string& name, int flags, const std::string& path) {
    Descriptor descriptor =
        Utilities::File::AdoptFileDescriptor(::openat(directory, name.c_str(), flags | O_CLOEXEC));
    if (!descriptor) {
        ThrowErrno("open " + path);
    }
    return descriptor;
}

// Repeated and trailing slashes vanish: "/a//b/" gives "a" and "b". A ".." is refused and not
// resolved, because it would lead the walk back out of the folder just opened.
std::vector<std::string> Components(const std::string& absolute_path) {
    if (absolute_path.empty() || absolute_path[0] != '/') {
        throw HelperRefused("not an absolute path: " + absolute_path);
    }
    std::vector<std::string> components;
    for (const auto& piece : Utilities::String::Split(absolute_path, "/")) {
        if (piece == "." || piece == "..") {
            throw HelperRefused("a path with \".\" or \"..\": " + absolute_path);
        }
        if (!piece.empty()) {
            components.push_back(piece);
        }
    }
    return components;
}

// Each folder of the user's path opened below the one before, never through a symbolic link.
Descriptor OpenUsersFolder(const std::string& absolute_path) {
    // The walk begins at the root folder, which is also the result for the path "/".
    Descriptor folder = OpenAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, "/");
    std::string walked;
    for (const auto& name : Components(absolute_path)) {
        walked += "/" + name;
        // The parent's descriptor stays open until openat has used it; the assignment then lets it
        // go.
        folder = Utilities::File::AdoptFileDescriptor(
            ::openat(*folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            // A symbolic link can show up as either error when O_NOFOLLOW and O_DIRECTORY are
            // combined, so both are refusals. Anything else, such as a missing folder, is an
            // ordinary system error.
            if (errno == ELOOP || errno == ENOTDIR) {
                throw HelperRefused("not a folder or a symbolic link: " + walked);
            }
            ThrowErrno("open " + walked);
        }
    }
    return folder;
}

// A new root-only file in `folder` under a name nobody else uses, removed again unless it is
// renamed into place.
class NewFile {
  public:
    // O_EXCL makes the open fail if the name already exists, so a file or link put there earlier
    // is never written to. The members are initialised in the order they are declared, and
    // `descriptor_` needs the two before it.
    NewFile(Descriptor folder, const std::string& name)
        : folder_(std::move(folder)),
          name_("." + name + "." + Utilities::Guid::GenerateGuidString()),
          descriptor_(OpenAt(*folder_, name_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, name_)) {}
    // Does not run when the constructor throws, and then there is no file to remove. The result of
    // the removal is ignored, since a destructor has nobody to report it to.
    ~NewFile() {
        if (!renamed_) {
            ::unlinkat(*folder_, name_.c_str(), 0);
        }
    }
    // A copy would remove the same file a second time, or remove it while the other still needs
    // it.
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    int get() const { return *descriptor_; }

    // One write may take less than it was given: of 100 bytes it may accept 60, and the next round
    // offers the other 40. A count of zero is treated as a failure, or the loop could run forever.
    void WriteAll(const char* data, size_t size) {
        while (size > 0) {
            const ssize_t count = ::write(*descriptor_, data, size);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                ThrowErrno("write " + name_);
            }
            data += count;
            size -= static_cast<size_t>(count);
        }
    }

    // Ownership changes before the mode, so the final permissions are never granted to an earlier
    // owner. The fsync puts the content on disk before a rename can make it visible under its
    // final name.
    void Seal(mode_t mode) {
        if (::fchown(*descriptor_, 0, 0) != 0 || ::fchmod(*descriptor_, mode) != 0 ||
            ::fsync(*descriptor_) != 0) {
            ThrowErrno("seal " + name_);
        }
    }

    // Both names are in the same folder, so an existing file is replaced in one step and a reader
    // finds either the old file or the new one. The flag is set only on success, which leaves the
    // cleanup to the destructor otherwise.
    void RenameTo(const std::string& final_name) {
        if (::renameat(*folder_, name_.c_str(), *folder_, final_name.c_str()) != 0) {
            ThrowErrno("rename " + final_name);
        }
        renamed_ = true;
    }

  private:
    Descriptor folder_;
    std::string name_;
    Descriptor descriptor_;
    bool renamed_ = false;
};

// The bytes of the named section of a 64-bit ELF file of this machine; nothing when the file is
// not one or the section is missing, empty, larger than `max_size` or outside the file.
std::optional<std::string> ReadElfSection(int descriptor, const std::string& section,
                                          uint64_t max_size) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return std::nullopt;
    }
    const auto file_size = static_cast<uint64_t>(status.st_size);
    // Subtracts where offset + size could wrap around. In a file of 1000 bytes, offset 900 with
    // size 200 fails because 200 is more than the 100 left; the first test keeps the subtraction
    // from going below zero.
    auto inside = [file_size](uint64_t offset, uint64_t size) {
        return offset <= file_size && size <= file_size - offset;
    };
    // The entry size must match the struct because the table is read straight into an array of it.
    // Requiring e_shstrndx below e_shnum also rules out an empty table. The count has 16 bits and
    // is widened before the multiplication, so the table is at most 65535 * 64 bytes.
    Elf64_Ehdr header{};
    if (!Utilities::File::ReadAt(descriptor, 0, &header, sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum ||
        !inside(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr))) {
        return std::nullopt;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!Utilities::File::ReadAt(descriptor, header.e_shoff, sections.data(),
                                 sections.size() * sizeof(Elf64_Shdr))) {
        return std::nullopt;
    }
    // Section names are offsets into this one string table, so it has to be read before any
    // section can be found by name.
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    if (names.sh_type != SHT_STRTAB || names.sh_size > kMaxNameTableSize ||
        !inside(names.sh_offset, names.sh_size)) {
        return std::nullopt;
    }
    std::string name_table(names.sh_size, '\0');
    if (!Utilities::File::ReadAt(descriptor, names.sh_offset, name_table.data(),
                                 name_table.size())) {
        return std::nullopt;
    }
    for (const auto& entry : sections) {
        // An entry whose name lies outside the table is passed over; it does not make the whole
        // file unreadable.
        if (entry.sh_name >= name_table.size()) {
            continue;
        }
        const char* name = name_table.data() + entry.sh_name;
        // The name is searched for its end only within the table. With a table of 20 bytes and a
        // name at 15, `room` is 5; a length of 5 then means that no NUL was found, and the entry
        // is skipped.
        const size_t room = name_table.size() - entry.sh_name;
        const size_t length = ::strnlen(name, room);
        if (length == room || std::string_view(name, length) != section) {
            continue;
        }
        // The first section with the right name decides: if it is unusable the answer is nothing,
        // and no later one is tried. SHT_NOBITS sections take up no bytes in the file, so there
        // would be nothing to read.
        if (entry.sh_type == SHT_NOBITS || entry.sh_size == 0 || entry.sh_size > max_size ||
            !inside(entry.sh_offset, entry.sh_size)) {
            return std::nullopt;
        }
        std::string bytes(entry.sh_size, '\0');
        if (!Utilities::File::ReadAt(descriptor, entry.sh_offset, bytes.data(), bytes.size())) {
            return std::nullopt;
        }
        return bytes;
    }
    return std::nullopt;
}

// Copies the open embedded helper into `copy`, at most up to the size limit.
void CopyHelper(int source, NewFile& copy) {
    std::vector<char> buffer(1 << 16);
    off_t total = 0;
    while (true) {
        const ssize_t count = ::read(source, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            ThrowErrno("read the embedded helper");
        }
        if (count == 0) {
            return;
        }
        // Bytes are counted as they are read, because the user can make the file grow after its
        // size was looked up. The test comes before the write, so the copy never exceeds the
        // limit; exactly 64 MiB still passes.
        total += count;
        if (total > kMaxHelperSize) {
            throw HelperRefused("the embedded helper is too large");
        }
        copy.WriteAll(buffer.data(), static_cast<size_t>(count));
    }
}

// "/a/b" gives "/a" and "b". The path must contain a slash, which holds for the absolute paths
// passed here.
std::pair<std::string, std::string> SplitFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// Every check that can refuse the helper comes before the first rename, so a refusal leaves
// whatever was installed earlier untouched.
void InstallEmbeddedHelper(const std::string& bundle_path) {
    // The embedded helper, opened once and never through a link; from here on only this
    // descriptor is read, whatever the user does to the bundle meanwhile.
    const auto [embedded_folder, embedded_name] =
        SplitFolder(Utilities::Path::PathCombine(bundle_path, kEmbeddedHelperPath));
    const Descriptor folder = OpenUsersFolder(embedded_folder);
    const Descriptor source = Utilities::File::AdoptFileDescriptor(::openat(
        *folder, embedded_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source) {
        if (errno == ELOOP) {
            throw HelperRefused("the embedded helper is a symbolic link");
        }
        throw HelperRefused("cannot open the embedded helper: " +
                            std::string(std::strerror(errno)));
    }
    // Asks the open descriptor and not the path, so the answer is about the very file that is
    // copied below. O_NONBLOCK above keeps the open from waiting forever on a pipe put in the
    // helper's place, which is then refused here.
    struct stat status {};
    if (::fstat(*source, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw HelperRefused("the embedded helper is not a plain file");
    }

    const auto [helper_folder, helper_name] = SplitFolder(kInstalledHelperPath);
    const auto [job_folder, job_name] = SplitFolder(kHelperJobPath);
    // Created in the destination folder itself, because a rename cannot cross file systems.
    NewFile helper(Utilities::Directory::OpenRootFolder(helper_folder), helper_name);
    CopyHelper(*source, helper);
    // Sealed before it is judged, so the checks see the file with the owner and mode it will keep.
    helper.Seal(0544);
    // Judged on the copy only root can change, which is the file that is put in place.
    const auto team =
        Utilities::File::GetSignatureTeamId("/proc/self/fd/" + std::to_string(helper.get()), true,
                                            Utilities::File::SignatureKind::kProgram);
    // The signature was read through /proc/self/fd, which leads to the open copy whatever happens
    // to its name. A helper without a team is refused just like one with the wrong team.
    if (!team || *team != Utilities::File::kExpectedTeamId) {
        throw HelperRefused("the embedded helper is not signed by the expected team");
    }
    // Taken from the copy whose signature was just accepted, not from the bundle again.
    const auto job = ReadElfSection(helper.get(), kJobSection, kMaxJobSize);
    if (!job) {
        throw HelperRefused("the embedded helper carries no launchd job");
    }
    auto plist = Utilities::Plist::LoadPlist(job->data(), job->size());
    // The null test must come first, since the reader takes over the parsed document. Comparing
    // the label keeps a job with another name from being installed at the helper's path.
    if (!plist ||
        Utilities::Plist::PlistReader(std::move(plist)).ReadKey("Label") != Shared::kHelperName) {
        throw HelperRefused("the embedded helper's launchd job is not " + Shared::kHelperName);
    }

    // Made only after all the checks, so a refused helper leaves no trace in this folder.
    NewFile job_file(Utilities::Directory::OpenRootFolder(job_folder), job_name);
    job_file.WriteAll(job->data(), job->size());
    job_file.Seal(0644);
    // The helper goes first, so a new job never appears before the program it belongs with.
    helper.RenameTo(helper_name);
    job_file.RenameTo(job_name);
}

// `installer` is a handle on the process, not its number, so it cannot come to mean another
// process that was given the same number later.
void StartInstalledHelper(int installer) {
    Utilities::Process::StartDetached(kInstalledHelperPath, {},
                                      std::vector<std::string>{kHelperEnvironmentPath}, installer);
}

// The checks go from cheap to costly, and nothing on the system is changed until all of them have
// passed.
int RunRegistrationStep(int argc, const char* const* argv) {
    std::optional<pid_t> installer_pid;
    if (argc == 3) {
        char* end = nullptr;
        errno = 0;
        // strtol reports overflow only through errno, which is why it is cleared first. The end
        // pointer rejects "" and "12x", and the range rejects negative numbers, 0 and process 1.
        const long pid = std::strtol(argv[2], &end, 10);
        if (errno == 0 && end != argv[2] && *end == '\0' && pid > 1 && pid <= INT32_MAX) {
            installer_pid = static_cast<pid_t>(pid);
        }
    }
    // `argv[1]` is read only when a pid was accepted, which in turn requires argc to be 3.
    if (!installer_pid || argv[1][0] != '/') {
        std::cerr << "usage: RegisterHelper /absolute/path/of/Installer.app INSTALLER_PID"
                  << std::endl;
        return kUsage;
    }
    if (::geteuid() != 0) {
        std::cerr << "RegisterHelper: must run as root" << std::endl;
        return kNotRoot;
    }
    ::umask(022);
    // The number is only a claim: it must be the process that started this step (through
    // pkexec, perhaps through a wrapper of it), and a handle on it is what the helper watches.
    Utilities::Process::ProcessHandle installer;
    // An exception leaves the handle empty, so a failed lookup and an ancestor that was not found
    // end in the same status below.
    try {
        installer = Utilities::Process::OpenAncestorProcess(*installer_pid, kInstallerDepth);
    } catch (const std::exception& failure) {
        std::cerr << "RegisterHelper: " << failure.what() << std::endl;
    }
    if (!installer) {
        std::cerr << "RegisterHelper: the Installer that asked is gone" << std::endl;
        return kInstallerGone;
    }
    // HelperRefused is a std::exception too, so its handler must stay first for a refusal to keep
    // its own status.
    try {
        InstallEmbeddedHelper(argv[1]);
    } catch (const HelperRefused& refusal) {
        std::cerr << "RegisterHelper: helper refused: " << refusal.what() << std::endl;
        return kHelperRefused;
    } catch (const std::exception& failure) {
        std::cerr << "RegisterHelper: cannot install the helper: " << failure.what() << std::endl;
        return kInstallFailed;
    }
    // By now the helper and its job are in place, and they stay there when the start fails.
    try {
        StartInstalledHelper(*installer);
    } catch (const std::exception& failure) {
        std::cerr << "RegisterHelper: cannot start the helper: " << failure.what() << std::endl;
        return kStartFailed;
    }
    return kRegistered;
}

}  // namespace Kestrin::ClientInstaller::HelperInstall

// The sandbox's "/usr/bin/pkexec": installed setuid root, it records each call and then answers
// as polkit's pkexec does. The administrator's answer comes from the knob file
// "/etc/tovi-sandbox/pkexec" ("allow", "deny" or "dismiss"; no file: allow), and how long they
// take to give it, in milliseconds, from "/etc/tovi-sandbox/pkexec-wait" (no file: at once); only
// root may write either. Allowed, the program runs as the target user in the minimal environment
// pkexec gives; refused, the exit status and message are pkexec's: 127 denied, 126 dismissed.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kCallLog = "/var/log/tovi-sandbox/calls";
constexpr const char* kKnob = "/etc/tovi-sandbox/pkexec";
constexpr const char* kWaitKnob = "/etc/tovi-sandbox/pkexec-wait";
// Ten minutes, so that a mistyped number in the knob file can't hold a caller for days.
constexpr long kMaxWaitMs = 600000;
// Serves twice: as the search path when the caller has no PATH, and as the PATH given to the
// program.
constexpr const char* kSafePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr int kNotAuthorized = 127;
constexpr int kDismissed = 126;

// One line per call, like the sandbox's other stubs: the program's path and its arguments,
// separated by tabs.
void RecordCall(int argc, char** argv) {
    // The line is built whole and written in one call on an O_APPEND descriptor, so that calls
    // running at once each add at the end of the log.
    std::string line = "/usr/bin/pkexec";
    for (int i = 1; i < argc; ++i) {
        line += '\t';
        line += argv[i];
    }
    line += '\n';
    const int log = ::open(kCallLog, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The log is best effort: if it can't be opened, the call goes on unrecorded.
    if (log >= 0) {
        (void)::write(log, line.data(), line.size());
        ::close(log);
    }
}

// The first word of a knob file: `missing` without the file, `untrusted` when someone other
// than root could have written it.
std::string ReadKnob(const char* path, const std::string& missing, const std::string& untrusted) {
    // The process runs as root here, so O_NOFOLLOW keeps a link at this path from leading it to
    // another file.
    const int knob = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (knob < 0) {
        // Only a file that doesn't exist counts as missing. Any other failure, a symbolic link
        // included, gives the untrusted answer.
        return errno == ENOENT ? missing : untrusted;
    }
    struct stat status {};
    // Starts as the untrusted answer and is replaced only when every check below passes; an empty
    // file therefore counts as untrusted too.
    std::string word = untrusted;
    // Zeroed and read one byte short, so the text is always terminated for strcspn.
    char buffer[64] = {};
    // The checks use the open descriptor, so they concern the very file that is read. Mode 0644
    // passes because 0644 & 022 is 0; 0664 leaves 020 and fails.
    if (::fstat(knob, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0 &&
        (status.st_mode & 022) == 0 && ::read(knob, buffer, sizeof buffer - 1) > 0) {
        word = std::string(buffer, std::strcspn(buffer, " \t\r\n"));
    }
    ::close(knob);
    return word;
}

// What the administrator answers.
std::string Answer() {
    // Without a knob file calls are allowed, but one that can't be relied on denies.
    return ReadKnob(kKnob, "allow", "deny");
}

// The administrator reads the prompt before answering.
void WaitForTheAnswer() {
    const std::string wait = ReadKnob(kWaitKnob, "0", "0");
    char* end = nullptr;
    const long ms = std::strtol(wait.c_str(), &end, 10);
    // The whole word has to be a positive number: "250" waits a quarter of a second, while
    // "250ms", "-5" and an empty word don't wait. A number too large for long comes back as the
    // largest one and is then capped.
    if (end != wait.c_str() && *end == '\0' && ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kMaxWaitMs)));
    }
}

// A name with a slash is returned unsearched, even a relative one, which main then turns down. An
// empty result means nothing was found.
std::string FindInPath(const std::string& program, const char* search_path) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    std::string directories = search_path != nullptr ? search_path : kSafePath;
    size_t start = 0;
    // The last entry has no colon after it, so end becomes the length and start moves one past it,
    // which ends the loop: for "/bin", end is 4 and start becomes 5.
    while (start <= directories.size()) {
        size_t end = directories.find(':', start);
        if (end == std::string::npos) {
            end = directories.size();
        }
        const std::string candidate = directories.substr(start, end - start) + "/" + program;
        // An empty entry, as in "/bin::/usr/bin", is passed over. access checks with the real user
        // id, so the program must be executable for the caller, not just for root.
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

int Fail(const std::string& message, int status) {
    std::cerr << message << "\n";
    return status;
}

}  // namespace

// The request is checked in full before anyone is asked: options, program and user first, then the
// wait and the answer, and only then the change of user. A malformed call thus fails at once.
int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        return Fail("pkexec must be setuid root", kNotAuthorized);
    }
    // Comes before the options are read, so malformed and refused calls are logged as well.
    RecordCall(argc, argv);

    std::string user = "root";
    bool keep_cwd = false;
    int index = 1;
    // Ends at the first argument without a dash; what follows belongs to the program. In "pkexec
    // --user bob /bin/ls -l" index stops at 3 and "-l" is passed on.
    for (; index < argc && argv[index][0] == '-'; ++index) {
        const std::string option = argv[index];
        if (option == "--version") {
            std::cout << "pkexec version 122 (tovi sandbox stub)\n";
            return 0;
        }
        // Without a name after it, --user falls through to the usage message.
        if (option == "--user" && index + 1 < argc) {
            user = argv[++index];
        } else if (option == "--keep-cwd") {
            keep_cwd = true;
        } else if (option == "--disable-internal-agent") {
        } else if (option == "--") {
            // break skips the loop's own increment, so "--" has to be stepped over here.
            ++index;
            break;
        } else {
            return Fail(
                "pkexec --version |\n       --help |\n       --disable-internal-agent |\n"
                "       [--keep-cwd] [--user username] [PROGRAM] [ARGUMENTS...]",
                kNotAuthorized);
        }
    }
    if (index >= argc) {
        return Fail("pkexec: this stub needs a PROGRAM", kNotAuthorized);
    }
    const std::string program = FindInPath(argv[index], std::getenv("PATH"));
    if (program.empty() || program[0] != '/' || ::access(program.c_str(), F_OK) != 0) {
        return Fail(
            std::string("Cannot run program ") + argv[index] + ": No such file or directory",
            kNotAuthorized);
    }
    const passwd* target = ::getpwnam(user.c_str());
    if (target == nullptr) {
        return Fail("User `" + user + "' does not exist.", kNotAuthorized);
    }

    // The knob with the answer is read after the wait, so it can still be changed while the prompt
    // is supposedly open.
    WaitForTheAnswer();
    const std::string answer = Answer();
    if (answer == "dismiss") {
        return Fail("Error executing command as another user: Request dismissed", kDismissed);
    }
    // Any word other than "allow" refuses, misspelt ones included.
    if (answer != "allow") {
        return Fail(
            "Error executing command as another user: Not authorized\n\n"
            "This incident has been reported.",
            kNotAuthorized);
    }

    // Built from nothing: of the caller's variables only these language and terminal settings get
    // through, and the rest come from the target's account or are fixed.
    std::vector<std::string> environment;
    for (const char* name :
         {"LANG", "LANGUAGE", "LINGUAS", "LC_ALL", "LC_COLLATE", "LC_CTYPE", "LC_MESSAGES",
          "LC_MONETARY", "LC_NUMERIC", "LC_TIME", "TERM", "COLORTERM"}) {
        if (const char* value = std::getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    // The real user id is still the caller's here; after setuid below it would be the target's.
    environment.push_back("PKEXEC_UID=" + std::to_string(::getuid()));
    environment.push_back(std::string("HOME=") + target->pw_dir);
    environment.push_back(std::string("USER=") + target->pw_name);
    environment.push_back(std::string("LOGNAME=") + target->pw_name);
    environment.push_back(std::string("PATH=") + kSafePath);
    // Holds pointers into the strings of environment, so that vector must be complete by now;
    // growing it later could move them.
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // The program sees its resolved path as argv[0], not the name the caller typed.
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    for (int i = index + 1; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);

    const std::string home = target->pw_dir;
    // The order matters: groups and group id can only be changed with root's rights, which setuid
    // gives up for any other target.
    if (::initgroups(target->pw_name, target->pw_gid) != 0 || ::setgid(target->pw_gid) != 0 ||
        ::setuid(target->pw_uid) != 0) {
        return Fail(std::string("Error changing to the user: ") + std::strerror(errno),
                    kNotAuthorized);
    }
    // Done after the change of user, so the home directory is entered with the target's rights; if
    // that fails, the program starts in the root directory.
    if (!keep_cwd && ::chdir(home.c_str()) != 0) {
        (void)::chdir("/");
    }
    ::close_range(3, UINT_MAX, 0);
    ::execve(program.c_str(), args.data(), envp.data());
    // A successful execve doesn't return, so this is reached only when the program could not be
    // started.
    return Fail("Error executing command as another user: " + std::string(std::strerror(errno)),
                kNotAuthorized);
}

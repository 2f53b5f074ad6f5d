// The command line against a control socket that another local user stands behind. Without
// XDG_RUNTIME_DIR (su, sudo, cron, ssh without logind) the control socket lives in
// /tmp/kestrel-relay-UID, a name anyone may create first. Two throwaway users play the user
// whose CLI runs and the impostor; the impostor's listener answers every request as the relay
// would, so a CLI that trusted it would print "Revoked …" and succeed. Needs root.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/throwaway_user.hpp"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

// What the impostor answers to any request: the relay's answers to revoke and approve at once.
constexpr const char cannedAnswer[] =
    R"({"revoked":{"displayName":"Phone","deviceID":"5C1E0F6A-0000-4000-8000-000000000001"},)"
    R"("approved":{"displayName":"Phone","deviceID":"5C1E0F6A-0000-4000-8000-000000000001"}})"
    "\n";
constexpr const char endOfTest[] = "end-of-test\n";

// A listener at a socket path in a child process running as the given user (root stays root).
// It reads each connection up to its first line, reports how many bytes came, and answers as
// the relay would. The test's own last connection says "end-of-test"; connections are accepted
// in order, so by then every byte the CLI sent has been counted.
class ImpostorListener {
public:
    ImpostorListener(const std::string& socketPath, uid_t uid, gid_t gid) : path_(socketPath) {
        int ready[2];
        int counts[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(counts, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // Only system calls from here on: the test process may have other threads.
            ::close(ready[0]);
            ::close(counts[0]);
            if (uid != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
                ::_exit(10);
            const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (listener < 0 ||
                ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                    0 ||
                ::chmod(address.sun_path, 0777) != 0 || ::listen(listener, 16) != 0)
                ::_exit(11);
            if (::write(ready[1], "+", 1) != 1) ::_exit(12);
            for (;;) {
                const int connection = ::accept(listener, nullptr, nullptr);
                if (connection < 0) ::_exit(13);
                char line[4096];
                long received = 0;
                bool whole = false;
                while (!whole && received < static_cast<long>(sizeof line)) {
                    pollfd waiting{connection, POLLIN, 0};
                    if (::poll(&waiting, 1, 5000) <= 0) break;
                    const ssize_t got = ::read(connection, line + received,
                                               sizeof line - static_cast<std::size_t>(received));
                    if (got <= 0) break;
                    received += got;
                    whole = std::memchr(line, '\n', static_cast<std::size_t>(received)) != nullptr;
                }
                const bool last = received == static_cast<long>(sizeof endOfTest - 1) &&
                                  std::memcmp(line, endOfTest, sizeof endOfTest - 1) == 0;
                const long report = last ? -1 : received;
                if (::write(counts[1], &report, sizeof report) != sizeof report) ::_exit(14);
                if (last) ::_exit(0);
                if (whole && ::write(connection, cannedAnswer, sizeof cannedAnswer - 1) < 0)
                    ::_exit(15);
                ::close(connection);
            }
        }
        ::close(ready[1]);
        ::close(counts[1]);
        counts_ = counts[0];
        char answer = 0;
        const bool listening = ::read(ready[0], &answer, 1) == 1 && answer == '+';
        ::close(ready[0]);
        if (!listening) {
            stop();
            throw std::runtime_error("the impostor could not listen at " + socketPath);
        }
    }
    ~ImpostorListener() { stop(); }
    ImpostorListener(const ImpostorListener&) = delete;
    ImpostorListener& operator=(const ImpostorListener&) = delete;

    // Ends the listener and returns the bytes each connection brought (the test's own aside).
    std::vector<long> finish() {
        const int end = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        if (end < 0 ||
            ::connect(end, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::write(end, endOfTest, sizeof endOfTest - 1) != sizeof endOfTest - 1) {
            if (end >= 0) ::close(end);
            throw std::runtime_error("cannot reach the impostor to end it");
        }
        std::vector<long> received;
        for (long report = 0;;) {
            pollfd waiting{counts_, POLLIN, 0};
            if (::poll(&waiting, 1, 10'000) <= 0 ||
                ::read(counts_, &report, sizeof report) != sizeof report) {
                ::close(end);
                throw std::runtime_error("the impostor did not report");
            }
            if (report < 0) break;
            received.push_back(report);
        }
        ::close(end);
        stop();
        return received;
    }

private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (counts_ >= 0) ::close(counts_);
        counts_ = -1;
    }

    std::string path_;
    pid_t pid_ = -1;
    int counts_ = -1;
};

class ForeignControlSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: it creates two local users and a directory for each";
        cliUser_.emplace("cli");
        impostor_.emplace("imp");
        // The runtime directory the CLI falls back to, named by its user's uid. That user is
        // new, so no relay of a real user is behind this name.
        runtime_ = "/tmp/kestrel-relay-" + std::to_string(cliUser_->uid());
        fs::remove_all(runtime_);
        fs::permissions(home_.path(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        ASSERT_EQ(::chown(home_.path().c_str(), cliUser_->uid(), cliUser_->gid()), 0);
        // This test process's environment, less XDG_RUNTIME_DIR.
        for (std::string& entry :
             environmentWith({{"HOME", home_.path().string()},
                              {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                              {"XDG_DATA_HOME", (home_.path() / "data").string()}})) {
            if (entry.rfind("XDG_RUNTIME_DIR=", 0) != 0) environment_.push_back(std::move(entry));
        }
    }

    void TearDown() override {
        std::error_code ignored;
        if (!runtime_.empty()) fs::remove_all(runtime_, ignored);
    }

    ProcessOutput cli(const std::vector<std::string>& words) {
        std::vector<std::string> arguments{KESTREL_RELAY};
        arguments.insert(arguments.end(), words.begin(), words.end());
        return cliUser_->run(arguments, environment_);
    }

    std::optional<ThrowawayUser> cliUser_;
    std::optional<ThrowawayUser> impostor_;
    std::string runtime_;
    TemporaryDirectory home_;
    TemporaryDirectory elsewhere_;
    std::vector<std::string> environment_;
};

enum class Owner { cliUser, impostor };
enum class Listener { impostor, root };

struct Squat {
    const char* name;
    Owner owner;              // of the directory at /tmp/kestrel-relay-UID
    mode_t modeWhileBinding;  // its mode when the listener binds
    mode_t modeAfter;         // and from then on
    bool symbolicLink;        // the name is a link to the impostor's directory
    Listener listener;
    // The line, with {DIR}, {SOCK}, {ME} and {IMP} standing for the directory, the socket and
    // the uids.
    const char* line;
};

std::string filledIn(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
        for (std::size_t at; (at = text.find(name)) != std::string::npos;)
            text.replace(at, name.size(), value);
    }
    return text;
}

// Whatever stands behind the name, the CLI sends nothing, says why in one line and fails.
TEST_F(ForeignControlSocketTest, RefusesASocketThatAnotherUserMayStandBehind) {
    const Squat squats[] = {
        {"another user made the directory first", Owner::impostor, 0755, 0755, false,
         Listener::impostor,
         "refusing {DIR}: owned by uid {IMP}, not you (uid {ME}); another user may be "
         "impersonating "
         "the relay (remove it, or point XDG_RUNTIME_DIR at a directory of your own)"},
        {"a link to another user's directory", Owner::impostor, 0755, 0755, true,
         Listener::impostor,
         "refusing {DIR}: it is a symbolic link, not a directory; another user may be "
         "impersonating the relay (remove it, or point XDG_RUNTIME_DIR at a directory of your "
         "own)"},
        {"our directory, open to everyone", Owner::cliUser, 0777, 0777, false, Listener::impostor,
         "refusing {DIR}: its mode 0777 lets other users in (a private one is 0700); another user "
         "may be impersonating the relay (chmod 700 it, then restart the relay)"},
        {"our directory, readable by the group", Owner::cliUser, 0750, 0750, false, Listener::root,
         "refusing {DIR}: its mode 0750 lets other users in (a private one is 0700); another user "
         "may be impersonating the relay (chmod 700 it, then restart the relay)"},
        {"our private directory, another user's listener from when it was open", Owner::cliUser,
         0777, 0700, false, Listener::impostor,
         "refusing {SOCK}: the process listening there runs as uid {IMP}, not you (uid {ME}); "
         "another "
         "user may be impersonating the relay (stop that process, or remove the socket)"},
        {"our private directory, root's listener", Owner::cliUser, 0700, 0700, false,
         Listener::root,
         "refusing {SOCK}: the process listening there runs as uid 0, not you (uid {ME}); another "
         "user may be impersonating the relay (stop that process, or remove the socket)"},
    };
    const std::string impostorDirectory = elsewhere_.path() / "impostor";
    fs::permissions(elsewhere_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const Squat& squat : squats) {
        SCOPED_TRACE(squat.name);
        fs::remove_all(runtime_);
        fs::remove_all(impostorDirectory);
        const uid_t ownerUid = squat.owner == Owner::impostor ? impostor_->uid() : cliUser_->uid();
        const gid_t ownerGid = squat.owner == Owner::impostor ? impostor_->gid() : cliUser_->gid();
        // Made here as root and given away: the same directory its owner would have made.
        const std::string directory = squat.symbolicLink ? impostorDirectory : runtime_;
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0) << directory;
        ASSERT_EQ(::chown(directory.c_str(), ownerUid, ownerGid), 0);
        ASSERT_EQ(::chmod(directory.c_str(), squat.modeWhileBinding), 0);
        if (squat.symbolicLink) {
            ASSERT_EQ(::symlink(impostorDirectory.c_str(), runtime_.c_str()), 0);
            ASSERT_EQ(::lchown(runtime_.c_str(), ownerUid, ownerGid), 0);
        }
        const std::string socket = directory + "/control.sock";
        ImpostorListener listener(socket, squat.listener == Listener::root ? 0 : impostor_->uid(),
                                  squat.listener == Listener::root ? 0 : impostor_->gid());
        ASSERT_EQ(::chmod(directory.c_str(), squat.modeAfter), 0);

        const std::string expected =
            "kestrel-relay: " +
            filledIn(squat.line, {{"{SOCK}", runtime_ + "/control.sock"},
                                  {"{DIR}", runtime_},
                                  {"{IMP}", std::to_string(impostor_->uid())},
                                  {"{ME}", std::to_string(cliUser_->uid())}}) +
            "\n";
        for (const char* command : {"revoke", "approve"}) {
            SCOPED_TRACE(command);
            const ProcessOutput output = cli({command, "5C1E0F6A-0000-4000-8000-000000000001"});
            EXPECT_EQ(output.exitStatus, 1) << output.standardOutput << output.standardError;
            EXPECT_EQ(output.standardError, expected);
            EXPECT_EQ(output.standardOutput, "");
        }
        for (const long received : listener.finish())
            EXPECT_EQ(received, 0) << "the CLI sent a request to the impostor";
    }
}

// With no directory at all, no relay has run: the CLI says so as it always has.
TEST_F(ForeignControlSocketTest, WithoutTheDirectoryTheRelayIsNotRunning) {
    const ProcessOutput output = cli({"status"});
    EXPECT_EQ(output.exitStatus, 1);
    EXPECT_EQ(output.standardError,
              "kestrel-relay: no relay is running for this user (start one with `kestrel-relay "
              "serve`)\n");
}

}  // namespace
}  // namespace kestrel::testing

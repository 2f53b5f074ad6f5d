// The command line's side of the control socket, against a fake relay: a real Unix socket
// whose other end the test plays by hand, so that it can stay silent.

#include "app/relay/control_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/child_process.hpp"

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;

// A listening socket whose connections the test accepts and then leaves unanswered, as a relay
// whose thread is stuck would.
class SilentRelay {
public:
    explicit SilentRelay(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0) {
            throw std::runtime_error("cannot listen on " + path_);
        }
    }
    ~SilentRelay() { ::close(fd_); }
    SilentRelay(const SilentRelay&) = delete;
    SilentRelay& operator=(const SilentRelay&) = delete;

    int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

std::string failureOf(control::ControlClient& client, std::chrono::milliseconds limit) {
    try {
        control::request(client, {{"command", "status"}}, limit);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "answered";
}

TEST(ControlClient, ARelayThatNeverAnswersIsGivenUpOnWithOneLine) {
    const TemporaryDirectory directory;
    SilentRelay relay((directory.path() / "control.sock").string());

    auto silent = control::ControlClient::connect(relay.path());
    ASSERT_TRUE(silent);
    const int silentEnd = relay.accept();
    ASSERT_GE(silentEnd, 0);
    const auto started = std::chrono::steady_clock::now();
    const std::string message = failureOf(*silent, 300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_NE(message.find("the relay does not answer"), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    ::close(silentEnd);

    // Half an answer, then silence: the limit covers the whole answer, not each read.
    auto halting = control::ControlClient::connect(relay.path());
    ASSERT_TRUE(halting);
    const int accepted = relay.accept();
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(::write(accepted, "{\"running\":", 11), 11);
    EXPECT_NE(failureOf(*halting, 300ms).find("does not answer"), std::string::npos);
    ::close(accepted);
}

// The check before anything is sent, for any user: a directory that others may use, or a link or
// a file in its place, is refused; no directory at all means no relay runs.
TEST(ControlClient, TrustsOnlyASocketInThisUsersPrivateDirectory) {
    const TemporaryDirectory temporary;
    const std::string real = (temporary.path() / "real").string();
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    SilentRelay relay(real + "/control.sock");
    ASSERT_TRUE(control::ControlClient::connect(relay.path()));

    const std::string link = (temporary.path() / "link").string();
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    try {
        control::ControlClient::connect(link + "/control.sock");
        ADD_FAILURE() << "trusted a socket behind a link";
    } catch (const control::UntrustedRelay& error) {
        EXPECT_EQ(std::string(error.what()),
                  "refusing " + link +
                      ": it is a symbolic link, not a directory; another user may be "
                      "impersonating the relay (remove it, or point XDG_RUNTIME_DIR at a "
                      "directory of your own)");
    }
    for (const mode_t mode : {0770, 0705, 0701}) {
        ASSERT_EQ(::chmod(real.c_str(), mode), 0);
        EXPECT_THROW(control::ControlClient::connect(relay.path()), control::UntrustedRelay)
            << std::oct << mode;
    }
    ASSERT_EQ(::chmod(real.c_str(), 0700), 0);

    EXPECT_FALSE(
        control::ControlClient::connect((temporary.path() / "none/control.sock").string()));
    // A file where the directory belongs is no relay's, and may be another user's.
    std::ofstream(temporary.path() / "file") << "not a directory";
    EXPECT_THROW(control::ControlClient::connect((temporary.path() / "file/control.sock").string()),
                 control::UntrustedRelay);
}

}  // namespace
}  // namespace kestrel::testing

#pragma once

// The CLI's side of the control socket: blocking, one request line out, answer lines in.

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/unique_fd.hpp"

namespace kestrel::control {

// How long a command waits for the relay's answer. The relay answers every request from its
// own state at once, so a relay silent this long is stuck, and the user is better told so than
// left waiting.
inline constexpr std::chrono::milliseconds answerTimeout{10'000};

// A control socket that another user may stand behind: its directory is not this user's private
// one, or whoever listens on it runs as someone else. Nothing was sent.
class UntrustedRelay : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ControlClient {
public:
    // None when no relay is running for this user (no socket, or nobody listening on it).
    // Throws UntrustedRelay, before sending anything, when the socket's directory is not
    // private to this user or the listener runs as another user: where XDG_RUNTIME_DIR is
    // unset the directory is in /tmp, and another user may have created it first. Other
    // failures (permissions) throw std::system_error.
    static std::optional<ControlClient> connect(const std::string& path);

    void send(const nlohmann::json& request);
    // The next answer line; none at end of stream. With timeoutMs >= 0, also none when no whole
    // line arrived in that time (check atEnd() to tell the two apart). A signal interrupting
    // the wait returns none as well, with interrupted() set.
    std::optional<nlohmann::json> receive(int timeoutMs = -1);
    // Tells the relay this client will send nothing more (a waiting pair is then cancelled).
    void finishSending();

    bool atEnd() const noexcept { return atEnd_; }
    // The process that answers (the relay), as the kernel saw it connect; none when unknown.
    std::optional<pid_t> peerProcess() const;
    bool interrupted() const noexcept { return interrupted_; }

    // The connected socket, for a caller that reads it on an event loop of its own; nothing
    // may have been received yet.
    detail::UniqueFd takeSocket() && { return std::move(fd_); }

private:
    explicit ControlClient(detail::UniqueFd fd) : fd_(std::move(fd)) {}

    detail::UniqueFd fd_;
    std::string buffer_;
    bool atEnd_ = false;
    bool interrupted_ = false;
};

// Sends one request and returns its single answer; throws std::runtime_error when the relay
// closes the connection without answering or gives no whole answer within `timeout`. Signals
// do not end the wait.
nlohmann::json request(ControlClient& client, const nlohmann::json& request,
                       std::chrono::milliseconds timeout = answerTimeout);

}  // namespace kestrel::control

#pragma once

// Why an agent request could not be passed to the local SSH agent, or got no reply: one error
// type from the failing call to the log line. AgentForwarderFailure is raised where the failure
// happens, with its errno, the step of the exchange and, for a loop, how it was found; the
// request handler catches it once and hands it on in an AgentFailure, whose text is reason().
// Plain values; any thread.

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "relay/agent_socket_discovery.hpp"

namespace kestrel {

enum class AgentForwarderError {
    connectFailed = 1,  // socket() or connect() failed; AgentForwarderFailure::errnoValue says why
    noSocketPath,       // the path is longer than AgentForwarder::maxSocketPathLength bytes
    writeFailed,        // a write failed or wrote nothing (a send timeout shows as this too)
    readFailed,         // a read failed with an errno other than EINTR and EAGAIN
    shortResponse,      // the stream ended early, or the reply announced 0 or too many bytes
    timedOut,           // the reply did not arrive within the time limit
    relayLoop,      // the request would come back to this relay (see AgentForwarderFailure::Loop)
    noAgentSocket,  // no candidate socket may be used and exists
    cancelled,      // the relay ended the exchange (it stops, or the device was revoked)
};

const std::error_category& agentForwarderCategory() noexcept;
std::error_code make_error_code(AgentForwarderError error) noexcept;

class AgentForwarderFailure : public std::system_error {
public:
    // Where the exchange was when it failed; none for failures before one begins.
    enum class Step { none, connecting, writing, reading };
    // How a loop was found (relayLoop only).
    enum class Loop {
        none,
        // The socket's listener is kestrel-agent, which passes requests on to a relay.
        listenerIsRelayClient,
        // The very same request, from this machine, arrived while it waited at that socket.
        requestCameBack,
    };

    // errnoValue is the errno of the failed call for connectFailed (ETIMEDOUT when the time
    // limit ran out while connecting), and 0 for the other cases.
    explicit AgentForwarderFailure(AgentForwarderError error, int errnoValue = 0,
                                   Step step = Step::none);

    // The time limit ran out at step: connectFailed (ETIMEDOUT) while connecting, writeFailed
    // while writing, timedOut while waiting for the reply.
    static AgentForwarderFailure outOfTime(Step step,
                                           std::chrono::steady_clock::duration timeLimit);
    static AgentForwarderFailure loop(Loop how);
    static AgentForwarderFailure noAgentSocket(std::vector<SkippedCandidate> skipped);

    AgentForwarderError error() const noexcept {
        return static_cast<AgentForwarderError>(code().value());
    }
    int errnoValue() const noexcept { return errnoValue_; }
    Step step() const noexcept { return step_; }
    Loop loopFound() const noexcept { return loop_; }
    // The time limit that ran out (timedOut and the other out-of-time failures).
    std::optional<std::chrono::steady_clock::duration> timeLimit() const noexcept {
        return timeLimit_;
    }
    // The candidates passed over (noAgentSocket), since the user may believe one is in use.
    const std::vector<SkippedCandidate>& skipped() const noexcept { return skipped_; }

    // One line for the log, the status and the activity: what failed, and why.
    std::string reason() const;

private:
    int errnoValue_;
    Step step_;
    Loop loop_ = Loop::none;
    std::optional<std::chrono::steady_clock::duration> timeLimit_;
    std::vector<SkippedCandidate> skipped_;
};

}  // namespace kestrel

template <>
struct std::is_error_code_enum<kestrel::AgentForwarderError> : std::true_type {};

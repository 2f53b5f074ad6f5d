#pragma once

#include <optional>
#include <string>
#include <utility>

#include "protocol/date.hpp"
#include "relay/agent_forwarder_error.hpp"

namespace kestrel {

// An agent request that the relay could not pass to the local SSH agent, or whose reply it did
// not get: reported once, as it happens, for the log and the status. The device was answered
// with the agent failure message.
struct AgentFailure {
    AgentFailure(std::string device, std::optional<std::string> socket,
                 AgentForwarderFailure failure, Date when)
        : deviceName(std::move(device)),
          socketPath(std::move(socket)),
          error(std::move(failure)),
          reason(error.reason()),
          at(when) {}

    std::string deviceName;                 // cleaned when the device paired
    std::optional<std::string> socketPath;  // none when no agent socket was found
    AgentForwarderFailure error;            // what failed, with its errno, step or loop
    std::string reason;                     // error.reason(): one line
    Date at;
};

// One line for a log: which device, which socket, what failed.
inline std::string agentFailureLine(const AgentFailure& failure) {
    return "agent request from \u201C" + failure.deviceName +
           "\u201D failed: " + (failure.socketPath ? *failure.socketPath + ": " : std::string()) +
           failure.reason;
}

}  // namespace kestrel

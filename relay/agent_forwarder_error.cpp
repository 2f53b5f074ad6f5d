/*
 * Turns AgentForwarderError values into text and exceptions. describe supplies each code's message
 * to the category that agentForwarderCategory creates, and makeSystemError adds the errno's text
 * when there is one. The named constructors of AgentForwarderFailure record the step, the loop,
 * the time limit or the skipped candidates, and reason() turns them into one log line: first the
 * two special cases, then the code's message, the errno's text and the skipped candidates, in that
 * order.
 */
#include "relay/agent_forwarder_error.hpp"

#include <cerrno>
#include <utility>

#include "protocol/error_category.hpp"

namespace kestrel {
namespace {

const char* describe(AgentForwarderError error) noexcept {
    switch (error) {
        case AgentForwarderError::connectFailed: return "cannot connect to the SSH agent socket";
        case AgentForwarderError::noSocketPath: return "SSH agent socket path is too long";
        case AgentForwarderError::writeFailed: return "cannot write the request to the SSH agent";
        case AgentForwarderError::readFailed: return "cannot read the reply of the SSH agent";
        case AgentForwarderError::shortResponse:
            return "SSH agent reply cut short or of an invalid length";
        case AgentForwarderError::timedOut: return "SSH agent did not answer in time";
        case AgentForwarderError::relayLoop:
            return "the socket is served by kestrel-agent, which passes requests on to a relay "
                   "(this one, in a loop) instead of to an SSH agent";
        case AgentForwarderError::noAgentSocket: return "no SSH agent socket found";
        case AgentForwarderError::cancelled: return "agent exchange cancelled";
    }
    // Reached only for a value cast from an integer that no enumerator names.
    return "unknown agent forwarder error";
}

std::system_error makeSystemError(AgentForwarderError error, int errnoValue) {
    // With errno 0 the message is the category's alone; otherwise what() also carries the errno's
    // text.
    if (errnoValue == 0) return std::system_error(error);
    return std::system_error(error, std::generic_category().message(errnoValue));
}

// "60", "2.5": the limit as a person would write it.
std::string secondsText(std::chrono::steady_clock::duration limit) {
    // to_string gives six decimals: 2.5 s becomes "2.500000", then "2.5" once the zeros go; 60 s
    // becomes "60." and loses its point.
    std::string text = std::to_string(std::chrono::duration<double>(limit).count());
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

const std::error_category& agentForwarderCategory() noexcept {
    // A function-local static is built once, so every error_code of this enum points at the same
    // category object.
    static const detail::EnumErrorCategory<AgentForwarderError> category("kestrel.agent-forwarder",
                                                                         describe);
    return category;
}

std::error_code make_error_code(AgentForwarderError error) noexcept {
    return {static_cast<int>(error), agentForwarderCategory()};
}

AgentForwarderFailure::AgentForwarderFailure(AgentForwarderError error, int errnoValue, Step step)
    : std::system_error(makeSystemError(error, errnoValue)), errnoValue_(errnoValue), step_(step) {}

AgentForwarderFailure AgentForwarderFailure::outOfTime(
    Step step, std::chrono::steady_clock::duration timeLimit) {
    // The step picks the code. Only timedOut later makes reason() name the limit, because
    // connectFailed and writeFailed keep their own messages.
    AgentForwarderFailure failure =
        step == Step::connecting
            ? AgentForwarderFailure(AgentForwarderError::connectFailed, ETIMEDOUT, step)
        : step == Step::writing ? AgentForwarderFailure(AgentForwarderError::writeFailed, 0, step)
                                : AgentForwarderFailure(AgentForwarderError::timedOut, 0, step);
    failure.timeLimit_ = timeLimit;
    return failure;
}

AgentForwarderFailure AgentForwarderFailure::loop(Loop how) {
    AgentForwarderFailure failure(
        AgentForwarderError::relayLoop, 0,
        how == Loop::listenerIsRelayClient ? Step::connecting : Step::none);
    failure.loop_ = how;
    return failure;
}

AgentForwarderFailure AgentForwarderFailure::noAgentSocket(std::vector<SkippedCandidate> skipped) {
    AgentForwarderFailure failure(AgentForwarderError::noAgentSocket);
    failure.skipped_ = std::move(skipped);
    return failure;
}

std::string AgentForwarderFailure::reason() const {
    // outOfTime also sets a limit on connectFailed and writeFailed, so the check on the error is
    // needed.
    if (error() == AgentForwarderError::timedOut && timeLimit_)
        return "the SSH agent did not answer within " + secondsText(*timeLimit_) + " s";
    if (loop_ == Loop::requestCameBack) {
        return "the request came back to this relay while it waited for the agent at that "
               "socket, which passes requests back here (a loop)";
    }
    std::string reason = code().message();
    if (errnoValue_ != 0) reason += ": " + std::generic_category().message(errnoValue_);
    // With one skipped candidate this gives "no SSH agent socket found; <label> “<path>” skipped:
    // <reason>", followed by the hint below.
    for (const SkippedCandidate& skipped : skipped_) {
        reason += "; " + skipped.candidate.label + " \u201C" + skipped.candidate.path +
                  "\u201D skipped: " + skipped.reason;
    }
    if (error() == AgentForwarderError::noAgentSocket) reason += " (see kestrel-relay agent)";
    return reason;
}

}  // namespace kestrel

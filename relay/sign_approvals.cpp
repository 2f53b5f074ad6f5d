/*
 * Keeps requests waiting for the user's approval and the time-limited allowances that let a
 * device's key go without asking. ask() files a request, shows it through the presenter and sleeps
 * on its timer; decide() records an answer and cancels that timer, so ask() returns it, while a
 * timeout or cancel() leaves the answer empty. The presenter's answers are posted to the relay
 * executor and reach decide() only while the object lives.
 */
#include "relay/sign_approvals.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace kestrel {

// Deny, and any value not listed, falls through to "deny".
std::string_view approvalDecisionName(ApprovalDecision decision) noexcept {
    switch (decision) {
        case ApprovalDecision::allow: return "allow";
        case ApprovalDecision::allowForTenMinutes: return "allow for 10 minutes";
        case ApprovalDecision::deny: break;
    }
    return "deny";
}

std::shared_ptr<SignApprovals> SignApprovals::create(asio::any_io_executor relayExecutor,
                                                     NoticePresenter& presenter) {
    std::shared_ptr<SignApprovals> approvals(new SignApprovals(relayExecutor, presenter));
    // The handler holds the approvals weakly and posts to the relay executor, so decide() runs on
    // the relay thread and is dropped if the approvals were destroyed meanwhile.
    presenter.setApprovalHandler([weak = std::weak_ptr<SignApprovals>(approvals), relayExecutor](
                                     std::uint64_t requestID, ApprovalDecision decision) {
        asio::post(relayExecutor, [weak, requestID, decision] {
            if (const auto owner = weak.lock()) owner->decide(requestID, decision);
        });
    });
    return approvals;
}

bool SignApprovals::allowedWithoutAsking(const UUID& deviceID, ByteView key) {
    const auto found = allowedUntil_.find({deviceID, Bytes(key.begin(), key.end())});
    if (found == allowedUntil_.end()) return false;
    if (std::chrono::steady_clock::now() < found->second) return true;
    // An expired allowance is erased only when its device and key are looked up again.
    allowedUntil_.erase(found);
    return false;
}

asio::awaitable<std::optional<ApprovalDecision>> SignApprovals::ask(
    Request request, std::chrono::steady_clock::duration timeLimit) {
    const std::uint64_t requestID = request.requestID;
    auto waiting = std::make_shared<Waiting>(std::move(request), relayExecutor_);
    waiting_[requestID] = waiting;
    // Taken down however the wait ends, the coroutine's destruction included.
    struct Finish {
        std::weak_ptr<SignApprovals> owner;
        std::uint64_t requestID;
        ~Finish() {
            if (const auto approvals = owner.lock()) approvals->finish(requestID);
        }
    } finish{weak_from_this(), requestID};
    presenter_.askApproval({requestID, waiting->request.deviceName, waiting->request.detail});
    waiting->timer.expires_after(timeLimit);
    std::error_code ignored;
    // The timer error is ignored: the result is the stored decision, empty when the time limit
    // passed or cancel() woke the wait.
    co_await waiting->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return waiting->decision;
}

bool SignApprovals::decide(std::uint64_t requestID, ApprovalDecision decision) {
    const auto found = waiting_.find(requestID);
    if (found == waiting_.end() || found->second->decision) return false;
    const Request& request = found->second->request;
    // Besides recording the allowance, every other undecided request for the same device and key
    // is answered as a plain allow and woken.
    if (decision == ApprovalDecision::allowForTenMinutes) {
        allowedUntil_[{request.deviceID, request.key}] =
            std::chrono::steady_clock::now() + allowance;
        for (auto& [id, other] : waiting_) {
            if (id == requestID || other->decision || other->request.deviceID != request.deviceID ||
                other->request.key != request.key)
                continue;
            other->decision = ApprovalDecision::allow;
            other->timer.cancel();
        }
    }
    found->second->decision = decision;
    found->second->timer.cancel();
    return true;
}

void SignApprovals::cancel(const std::function<bool(const Request&)>& which) {
    for (auto& [id, waiting] : waiting_) {
        // Only wakes the wait, undecided; the entry stays until ask()'s Finish erases it.
        if (which(waiting->request)) waiting->timer.cancel();
    }
}

std::vector<SignApprovals::Request> SignApprovals::waiting() const {
    std::vector<Request> requests;
    for (const auto& [id, waiting] : waiting_) {
        if (!waiting->decision) requests.push_back(waiting->request);
    }
    return requests;
}

std::size_t SignApprovals::waitingFor(const UUID& deviceID) const {
    std::size_t count = 0;
    for (const auto& [id, waiting] : waiting_)
        count += !waiting->decision && waiting->request.deviceID == deviceID ? 1 : 0;
    return count;
}

void SignApprovals::finish(std::uint64_t requestID) {
    // endApproval is sent only for an entry still filed, so a repeated finish does nothing.
    if (waiting_.erase(requestID) != 0) presenter_.endApproval(requestID);
}

}  // namespace kestrel

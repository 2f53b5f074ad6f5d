/*
 * Fans the relay's notice and sign questions out to registered watchers as JSON events, and keeps
 * the current notice and the open questions so that a late watcher can catch up. It falls back to
 * the own presenter only while no watcher is registered. ownShowsNotice_ and ownAsks_ record what
 * the own presenter was given, so hiding and ending still reach it after a watcher has arrived.
 */
#include "app/relay/face_notices.hpp"

namespace kestrel::control {

using Json = nlohmann::json;

Json FaceNotices::questionEvent(const ApprovalPrompt& prompt) {
    return {{"event", "question"},
            {"requestID", prompt.requestID},
            {"deviceName", prompt.deviceName},
            {"detail", prompt.detail}};
}

int FaceNotices::addWatcher(Watcher watcher, bool hasPanel) {
    // The watcher is told before it is stored, so these catch-up events reach only the new watcher
    // and none of the others.
    if (notice_) watcher(*notice_);
    for (const auto& [id, prompt] : questions_) watcher(questionEvent(prompt));
    const int id = nextWatcher_++;
    watchers_.emplace(id, Face{std::move(watcher), hasPanel});
    return id;
}

std::size_t FaceNotices::showPanels() const {
    std::size_t shown = 0;
    // Copied for the same reason as in tellWatchers: a watcher may remove itself while it is being
    // told.
    const auto watchers = watchers_;
    for (const auto& [id, face] : watchers) {
        if (!face.hasPanel) continue;
        face.watcher({{"event", "show-panel"}});
        ++shown;
    }
    return shown;
}

void FaceNotices::removeWatcher(int id) { watchers_.erase(id); }

void FaceNotices::tellWatchers(const Json& event) const {
    // A watcher may go away while it is told (its connection failing): iterate over a copy.
    const auto watchers = watchers_;
    for (const auto& [id, face] : watchers) face.watcher(event);
}

void FaceNotices::showNotice(const std::string& deviceName, const std::string& detail) {
    notice_ = {{"event", "notice"},
               {"deviceName", deviceName},
               {"detail", detail},
               {"onePassword", onePassword_ && onePassword_()}};
    tellWatchers(*notice_);
    if (ownShows()) {
        ownShowsNotice_ = true;
        own_.showNotice(deviceName, detail);
    }
}

void FaceNotices::hideNotice() {
    notice_.reset();
    tellWatchers({{"event", "notice-hidden"}});
    if (ownShowsNotice_) own_.hideNotice();
    ownShowsNotice_ = false;
}

void FaceNotices::askApproval(const ApprovalPrompt& prompt) {
    questions_[prompt.requestID] = prompt;
    tellWatchers(questionEvent(prompt));
    if (ownShows()) {
        ownAsks_.insert(prompt.requestID);
        own_.askApproval(prompt);
    }
}

void FaceNotices::endApproval(std::uint64_t requestID) {
    questions_.erase(requestID);
    tellWatchers({{"event", "question-ended"}, {"requestID", requestID}});
    // erase returns 1 only for a question that was given to the own presenter, so a question asked
    // while a face watched never reaches own_.endApproval.
    if (ownAsks_.erase(requestID) != 0) own_.endApproval(requestID);
}

void FaceNotices::setApprovalHandler(ApprovalHandler handler) {
    own_.setApprovalHandler(std::move(handler));
}

}  // namespace kestrel::control

#pragma once

// The signature notice and the sign questions of a relay, put before the user by its faces
// (a tray, or any program that watches the control socket) when one watches, and by the
// relay's own presenter (a desktop notification, a line on standard error) when none does: a
// tray that follows a headless relay shows and answers what the relay would otherwise show
// only where it runs. Relay thread only.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/notice_presenter.hpp"

namespace kestrel::control {

class FaceNotices final : public NoticePresenter {
public:
    // One event line of the control socket's "watch" (see control_protocol.hpp).
    using Watcher = std::function<void(const nlohmann::json& event)>;

    // onePassword: whether the agent in use is 1Password's (its own prompt then follows the
    // notice, which says so).
    FaceNotices(NoticePresenter& ownPresenter, std::function<bool()> onePassword)
        : own_(ownPresenter), onePassword_(std::move(onePassword)) {}

    // The watcher is told at once what is on screen now (the notice, the waiting questions).
    // hasPanel: the face has a window it can bring forward (a tray's panel).
    int addWatcher(Watcher watcher, bool hasPanel);
    void removeWatcher(int id);
    bool watched() const noexcept { return !watchers_.empty(); }
    // Asks every face with a panel to bring it forward ({"event":"show-panel"}); how many
    // were asked. A second launch of the tray does this instead of running beside the first.
    std::size_t showPanels() const;

    void showNotice(const std::string& deviceName, const std::string& detail) override;
    void hideNotice() override;
    void askApproval(const ApprovalPrompt& prompt) override;
    void endApproval(std::uint64_t requestID) override;
    void setApprovalHandler(ApprovalHandler handler) override;

    static nlohmann::json questionEvent(const ApprovalPrompt& prompt);

private:
    void tellWatchers(const nlohmann::json& event) const;
    bool ownShows() const noexcept { return watchers_.empty(); }

    NoticePresenter& own_;
    std::function<bool()> onePassword_;
    struct Face {
        Watcher watcher;
        bool hasPanel;
    };
    std::map<int, Face> watchers_;
    int nextWatcher_ = 1;
    // What is on screen, for watchers that come later.
    std::optional<nlohmann::json> notice_;
    std::map<std::uint64_t, ApprovalPrompt> questions_;
    // What the own presenter shows, so that it is also the one to take it away: a question
    // asked there before a face came keeps its answer buttons until it ends.
    bool ownShowsNotice_ = false;
    std::set<std::uint64_t> ownAsks_;
};

}  // namespace kestrel::control

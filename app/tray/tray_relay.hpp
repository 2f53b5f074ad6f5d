#pragma once

// The relay inside the tray app: a RelayRuntime on a thread of its own, and the one bridge
// between it and the UI. Calls from the UI are posted to the relay thread and return at once;
// the relay's state comes back as copies through queued signals. Nothing on the UI thread
// waits for the relay, the agent or D-Bus.
//
// The tray is one face of the relay, whichever process runs it: it reaches it through a
// RelayLink (the control commands, and the watch that tells the state, the notice and the
// questions), in this process or, when another process of this user runs the relay
// (`kestrel-relay serve`), through its control socket. It starts its own relay as soon as the
// other one stops.

#include <QObject>
#include <QString>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/relay/relay_runtime.hpp"
#include "app/tray/relay_link.hpp"
#include "app/tray/relay_state.hpp"

namespace kestrel {

class TrayRelay : public QObject {
    Q_OBJECT

public:
    // How often a relay that holds the lock but does not answer is looked at again.
    static constexpr std::chrono::milliseconds watchInterval{1'000};

    struct Options {
        RelayRuntimeOptions runtime;
        // The login item; the tray's XDG autostart entry unless a test brings its own.
        std::function<std::unique_ptr<LoginItem>()> makeLoginItem;
    };

    // Starts the relay thread, which sets up the runtime (lock, stores, devices) and starts
    // listening; stateChanged says how that went.
    explicit TrayRelay(Options options, QObject* parent = nullptr);
    // Stops the relay and waits for its thread.
    ~TrayRelay() override;

    // Starts the relay if it is not running (a start that failed is tried again; one that
    // another process runs is looked at now, and taken over if it has stopped), and sends the
    // state afresh: the socket found, how long ago devices were used.
    void start();
    void refresh();
    // forComputer: a code only kestrel-agent's CPace pairing may use.
    void startPairing(bool forComputer);
    void cancelPairing();
    void revoke(const QString& deviceID);
    void approve(const QString& deviceID);
    void setLaunchAtLogin(bool enabled);
    void setHideDockIcon(bool hide);
    void setSocketOverride(const QString& path);
    // A device's settings: ask before each signature; the keys it may use (all: every key).
    void setDeviceApproval(const QString& deviceID, bool ask);
    void setDeviceKeys(const QString& deviceID, const QStringList& fingerprints, bool all);
    // Lists the agent's keys (agentKeysListed), away from the relay thread and the UI: an agent
    // may take up to 5 seconds to answer.
    void listAgentKeys();
    // The user's answer to a sign request waiting for it (decision: an ApprovalDecision).
    void answerApproval(quint64 requestID, int decision);
    // Sends the recent activity afresh (activityChanged), and again after each request until
    // stopActivity: only while someone looks, as a busy relay answers many.
    void refreshActivity();
    void stopActivity() { activityWatched_ = false; }
    // Stops the relay (its sessions end) and its thread; the destructor does it otherwise.
    void shutdown();

    // For tests: runs work on the relay thread with the runtime (none when it could not be set
    // up), and returns at once.
    void post(std::function<void(RelayRuntime*)> work);

Q_SIGNALS:
    void stateChanged(const kestrel::RelayState& state);
    // The first of overlapping sign requests began (the device that made it, what it signs
    // for; whether the agent is 1Password's), and the last one ended.
    void noticeShown(const QString& deviceName, const QString& detail, bool onePassword);
    void noticeHidden();
    // A sign request waits for the user, and stopped waiting.
    void approvalAsked(quint64 requestID, const QString& deviceName, const QString& detail);
    void approvalEnded(quint64 requestID);
    // Another launch of the app asked this one to show its panel instead of running beside it.
    void panelRequested();
    // The agent's keys, or why they could not be listed.
    void agentKeysListed(const std::vector<kestrel::AgentKey>& keys, const QString& problem);
    // The recent activity, oldest first: time, device, request, result. Sent at
    // refreshActivity and after requests.
    void activityChanged(const QList<QStringList>& rows);

private:
    void setUp();
    // Makes this process's relay and starts it; false when that cannot be done now (another
    // process runs the relay: it is followed from then on).
    bool openRuntime();
    void tryStart();
    void handleEvent(const nlohmann::json& event);
    // Reads the state afresh through the link, then publishes it.
    void refreshState();
    void publish();
    void publishActivity();
    // Carries out one control request on the relay, whichever process runs it, then publishes
    // the state; a refusal is shown as the problem.
    void act(nlohmann::json request);

    // The relay another process runs, at this control socket: watched through it; while
    // nobody answers there, looked at every watchInterval, and taken over once the lock is free.
    void follow(const std::string& controlSocket);
    void watchFollowed();
    void followedClosed();
    void stopFollowing();

    Options options_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    // Relay thread only, from here on.
    std::unique_ptr<RelayRuntime> runtime_;
    std::unique_ptr<RelayLink> link_;
    // While another process runs the relay: its control socket, the link to it while it
    // answers, and this app's launch at login, which is the tray's own whichever process serves.
    std::string followed_;
    SocketRelayLink* followedLink_ = nullptr;
    std::unique_ptr<LoginItem> loginItem_;
    asio::steady_timer retry_{io_};
    // The last state the relay told (a "state" event), null before the first.
    nlohmann::json lastState_;
    // A custom socket path the relay refused (not absolute, say), shown in place of the stored
    // one until an edit is taken: the field must not undo the user's typing.
    std::optional<std::string> refusedOverride_;
    std::string setUpError_;
    std::string startError_;
    std::string followTrouble_;
    std::string problem_;
    bool activityQueued_ = false;
    std::atomic<bool> activityWatched_ = false;
    // The listing of the agent's keys under way, if any; the destructor waits for it.
    std::future<void> keysListing_;
    std::thread thread_;
};

}  // namespace kestrel

Q_DECLARE_METATYPE(kestrel::RelayState)
Q_DECLARE_METATYPE(std::vector<kestrel::AgentKey>)

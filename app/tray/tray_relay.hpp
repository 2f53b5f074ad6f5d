#pragma once

// The relay inside the tray app: a RelayRuntime on a thread of its own, and the one bridge
// between it and the UI. Calls from the UI are posted to the relay thread and return at once;
// the relay's state comes back as copies through queued signals. Nothing on the UI thread
// waits for the relay, the agent or D-Bus.
//
// When another process of this user runs the relay already (`kestrel-relay serve`), the relay
// thread follows that one instead: it reads its state through its control socket every
// watchInterval, carries the user's actions there, and starts this app's own relay as soon as
// the other one stops.

#include <QObject>
#include <QString>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/relay/relay_runtime.hpp"
#include "app/tray/relay_state.hpp"

namespace kestrel {

class OtherRelay;

class TrayRelay : public QObject {
    Q_OBJECT

public:
    // How often the state of a relay run by another process is read.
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
    // The recent activity, oldest first: time, device, request, result. Sent at
    // refreshActivity and after requests.
    void activityChanged(const QList<QStringList>& rows);

private:
    class NoticeBridge;

    void setUp();
    // Makes this process's relay and starts it; false when that cannot be done now (another
    // process runs the relay: it is followed from then on).
    bool openRuntime();
    void tryStart();
    void publish();
    void publishActivity();
    // Runs an action on the relay thread, on this process's relay or on the one another
    // process runs, then publishes the state.
    void act(std::function<void(RelayRuntime&)> local, std::function<void(OtherRelay&)> other);

    // The relay another process runs: its state, read every watchInterval; when it no longer
    // answers, this process's relay takes over if it can.
    void watch();
    void stopFollowing();
    void followOtherRelay(bool always);
    // Its state, or none when it does not answer (trouble then says why, if it answered wrongly).
    std::optional<RelayState> readOtherRelay(std::string& trouble);
    void publishOtherRelay(std::optional<RelayState> read, const std::string& trouble, bool always);
    QList<QStringList> otherRelayActivity();

    Options options_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    // Relay thread only, from here on.
    std::unique_ptr<NoticeBridge> notices_;
    std::unique_ptr<RelayRuntime> runtime_;
    // While another process runs the relay: that relay, and this app's launch at login, which
    // is the tray's own whichever process serves.
    std::unique_ptr<OtherRelay> other_;
    std::unique_ptr<LoginItem> loginItem_;
    asio::steady_timer watch_{io_};
    std::optional<RelayState> publishedOther_;
    std::optional<QList<QStringList>> publishedOtherActivity_;
    std::string setUpError_;
    std::string startError_;
    std::string problem_;
    bool publishQueued_ = false;
    bool activityQueued_ = false;
    std::atomic<bool> activityWatched_ = false;
    std::thread thread_;
};

}  // namespace kestrel

Q_DECLARE_METATYPE(kestrel::RelayState)

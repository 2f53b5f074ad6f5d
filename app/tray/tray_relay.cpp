#include "app/tray/tray_relay.hpp"

#include <asio/post.hpp>

#include <chrono>

#include "app/relay/agent_keys.hpp"
#include "platform/xdg_autostart.hpp"
#include "relay/sign_purpose.hpp"

namespace kestrel {
namespace {

using Json = nlohmann::json;

QString qt(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

const char* decisionName(int decision) {
    switch (static_cast<ApprovalDecision>(decision)) {
        case ApprovalDecision::allow: return "allow";
        case ApprovalDecision::allowForTenMinutes: return "allow-10-minutes";
        case ApprovalDecision::deny: break;
    }
    return "deny";
}

}  // namespace

TrayRelay::TrayRelay(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), work_(asio::make_work_guard(io_)) {
    qRegisterMetaType<kestrel::RelayState>();
    qRegisterMetaType<std::vector<kestrel::AgentKey>>();
    if (!options_.makeLoginItem) {
        options_.makeLoginItem = [] {
            return std::make_unique<XdgAutostartLoginItem>(
                XdgAutostartLoginItem::defaultEntryPath(),
                RelayRuntime::ownExecutable("kestrel-relay-tray"));
        };
    }
    asio::post(io_, [this] { setUp(); });
    thread_ = std::thread([this] { io_.run(); });
}

TrayRelay::~TrayRelay() { shutdown(); }

void TrayRelay::shutdown() {
    if (!thread_.joinable()) return;
    // Sessions and agent exchanges still in flight end with the io_context, as in serve.
    asio::post(io_, [this] {
        // The link first: it watches the runtime. A code this app opened at another relay ends
        // with the link's connection, as `pair`'s does.
        link_.reset();
        if (runtime_) runtime_->stop();
        runtime_.reset();
        stopFollowing();
        work_.reset();
        io_.stop();
    });
    thread_.join();
    if (keysListing_.valid()) keysListing_.wait();
}

void TrayRelay::setUp() {
    if (!openRuntime()) publish();
}

bool TrayRelay::openRuntime() {
    try {
        runtime_ = std::make_unique<RelayRuntime>(io_.get_executor(), options_.runtime,
                                                  RelayRuntime::FrontEnd{options_.makeLoginItem()});
    } catch (const RelayAlreadyRunning& error) {
        setUpError_ = error.what();
        follow(error.controlSocket());
        return false;
    } catch (const std::exception& error) {
        // This relay cannot be set up, whoever holds the lock: the panel says why, as at launch.
        setUpError_ = error.what();
        stopFollowing();
        return false;
    }
    stopFollowing();
    problem_.clear();  // what went wrong at the other relay is no longer the user's concern
    link_ = std::make_unique<LocalRelayLink>(io_.get_executor(), *runtime_,
                                             [this](const Json& event) { handleEvent(event); });
    tryStart();
    return true;
}

void TrayRelay::tryStart() {
    if (!runtime_) return;
    try {
        runtime_->start();
        startError_.clear();
    } catch (const std::exception& error) {
        startError_ = error.what();
    }
    refreshState();
}

void TrayRelay::follow(const std::string& controlSocket) {
    if (!loginItem_) loginItem_ = options_.makeLoginItem();
    followed_ = controlSocket;
    watchFollowed();
}

void TrayRelay::watchFollowed() {
    std::unique_ptr<SocketRelayLink> link;
    try {
        link = SocketRelayLink::watch(
            io_, followed_, [this](const Json& event) { handleEvent(event); },
            [this] { asio::post(io_, [this] { followedClosed(); }); });
        followTrouble_.clear();
    } catch (const std::exception& error) {
        followTrouble_ = error.what();  // it answered wrongly, or cannot be trusted
    }
    if (link) {
        followedLink_ = link.get();
        link_ = std::move(link);
        return;
    }
    // Nobody answers (a relay starting, a CLI command holding the lock for a moment): look
    // again in a while, and start this app's relay once the lock is free.
    lastState_ = nullptr;
    publish();
    retry_.expires_after(watchInterval);
    retry_.async_wait([this](const std::error_code& error) {
        if (error || runtime_ || followed_.empty() || followedLink_ != nullptr) return;
        if (!openRuntime() && followed_.empty()) publish();  // why this relay cannot be set up
    });
}

// The relay that was followed stopped (or its watch broke): this app's relay takes over if it
// can, else the one that holds the lock now is followed.
void TrayRelay::followedClosed() {
    if (followedLink_ == nullptr || link_.get() != followedLink_) return;
    link_.reset();
    followedLink_ = nullptr;
    lastState_ = nullptr;
    if (!openRuntime() && followed_.empty()) publish();
}

void TrayRelay::stopFollowing() {
    retry_.cancel();
    if (followedLink_ != nullptr && link_.get() == followedLink_) link_.reset();
    followedLink_ = nullptr;
    followed_.clear();
    loginItem_.reset();
    if (!runtime_) lastState_ = nullptr;
}

void TrayRelay::handleEvent(const Json& event) {
    const std::string kind = event.value("event", "");
    if (kind == "state") {
        lastState_ = event;
        publish();
    } else if (kind == "activity") {
        if (activityWatched_ && !activityQueued_) {
            activityQueued_ = true;
            asio::post(io_, [this] { publishActivity(); });
        }
    } else if (kind == "notice") {
        Q_EMIT noticeShown(qt(event["deviceName"]), qt(event["detail"]),
                           event.value("onePassword", false));
    } else if (kind == "notice-hidden") {
        Q_EMIT noticeHidden();
    } else if (kind == "question") {
        Q_EMIT approvalAsked(event.value("requestID", std::uint64_t{0}), qt(event["deviceName"]),
                             qt(event["detail"]));
    } else if (kind == "question-ended") {
        Q_EMIT approvalEnded(event.value("requestID", std::uint64_t{0}));
    } else if (kind == "show-panel") {
        Q_EMIT panelRequested();
    }
}

void TrayRelay::refreshState() {
    if (link_) {
        try {
            lastState_ = link_->request({{"command", "face-state"}});
        } catch (const std::exception& error) {
            problem_ = error.what();
        }
    }
    publish();
}

void TrayRelay::publish() {
    RelayState state;
    if (link_ && lastState_.is_object()) state = relayStateFrom(lastState_);
    if (runtime_) {
        state.startError = startError_;
    } else if (!followed_.empty()) {
        state.otherRelay = followed_;
        state.stateKnown = followedLink_ != nullptr && lastState_.is_object();
        // Nobody answers, which the panel says; or it failed to answer, which this says.
        if (!state.stateKnown) state.startError = followTrouble_;
        if (followedLink_ != nullptr) state.otherRelayProcess = followedLink_->process();
        state.launchAtLogin = loginItem_->isEnabled();
        state.connections = 0;  // quitting this app leaves the other relay's connections alone
    } else {
        state.startError = setUpError_;
    }
    if (refusedOverride_) state.socketOverride = *refusedOverride_;
    state.problem = problem_;
    Q_EMIT stateChanged(state);
}

void TrayRelay::publishActivity() {
    activityQueued_ = false;
    QList<QStringList> rows;
    try {
        if (link_) {
            const Json answer = link_->request({{"command", "activity"}});
            for (const Json& entry : answer["activity"]) {
                QStringList row;
                for (const std::string& cell : activityRowFrom(entry))
                    row.append(QString::fromStdString(cell));
                rows.append(row);
            }
        }
    } catch (const std::exception&) {
        return;  // the panel says what is wrong with the relay
    }
    Q_EMIT activityChanged(rows);
}

void TrayRelay::refreshActivity() {
    activityWatched_ = true;
    asio::post(io_, [this] { publishActivity(); });
}

void TrayRelay::answerApproval(quint64 requestID, int decision) {
    asio::post(io_, [this, requestID, decision] {
        if (!link_) return;
        try {
            link_->request({{"command", "decide"},
                            {"request", requestID},
                            {"decision", decisionName(decision)}});
        } catch (const std::exception&) {
            // Answered elsewhere first, or run out of time: the question has closed anyway.
        }
    });
}

void TrayRelay::post(std::function<void(RelayRuntime*)> work) {
    asio::post(io_, [this, work = std::move(work)] { work(runtime_.get()); });
}

void TrayRelay::act(Json request) {
    asio::post(io_, [this, request = std::move(request)] {
        if (!link_) return;
        problem_.clear();
        const bool overrideChange = request.value("key", "") == "socket-override";
        try {
            link_->request(request);
            if (overrideChange) refusedOverride_.reset();
        } catch (const std::exception& error) {
            problem_ = error.what();
            if (overrideChange) refusedOverride_ = request["value"].get<std::string>();
        }
        refreshState();
    });
}

void TrayRelay::start() {
    asio::post(io_, [this] {
        if (runtime_) {
            tryStart();
        } else if (followedLink_ != nullptr) {
            refreshState();
        } else if (!openRuntime()) {
            publish();
        }
    });
}

void TrayRelay::refresh() {
    asio::post(io_, [this] { refreshState(); });
}

void TrayRelay::startPairing(bool forComputer) {
    const PairingCodeKind kind =
        forComputer ? PairingCodeKind::computer : PairingCodeKind::anyDevice;
    act({{"command", "pair"},
         {"seconds", RelayController::defaultPairingSeconds},
         {"kind", pairingCodeKindName(kind)}});
}

void TrayRelay::cancelPairing() { act({{"command", "cancel-pairing"}}); }

void TrayRelay::revoke(const QString& deviceID) {
    act({{"command", "revoke"}, {"device", deviceID.toStdString()}});
}

void TrayRelay::approve(const QString& deviceID) {
    act({{"command", "approve"}, {"device", deviceID.toStdString()}});
}

// Launch at login starts this app, whichever process runs the relay now.
void TrayRelay::setLaunchAtLogin(bool enabled) {
    asio::post(io_, [this, enabled] {
        if (!loginItem_) {
            act({{"command", "config-set"}, {"key", "launch-at-login"}, {"value", enabled}});
            return;
        }
        problem_.clear();
        try {
            loginItem_->setEnabled(enabled);
        } catch (const std::exception& error) {
            problem_ = error.what();
        }
        publish();
    });
}

// Kept by the relay in the settings this app reads when it starts its own.
void TrayRelay::setHideDockIcon(bool hide) {
    act({{"command", "config-set"}, {"key", "hide-dock-icon"}, {"value", hide}});
}

void TrayRelay::setDeviceApproval(const QString& deviceID, bool ask) {
    act({{"command", "device-settings"},
         {"device", deviceID.toStdString()},
         {"approval", ask ? "ask" : "allow"}});
}

void TrayRelay::setDeviceKeys(const QString& deviceID, const QStringList& fingerprints, bool all) {
    Json keys = Json::array();
    for (const QString& fingerprint : fingerprints) keys.push_back(fingerprint.toStdString());
    act({{"command", "device-settings"},
         {"device", deviceID.toStdString()},
         {"keys", all ? Json("all") : keys}});
}

void TrayRelay::listAgentKeys() {
    asio::post(io_, [this] {
        // The socket a request would go to now, as the relay resolves it.
        static const Json::json_pointer inUsePath("/status/agent/inUse");
        const Json inUse = lastState_.is_object() && lastState_.contains(inUsePath)
                               ? lastState_.at(inUsePath)
                               : Json();
        const std::string socket = inUse.is_string() ? inUse.get<std::string>() : "";
        if (keysListing_.valid() &&
            keysListing_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return;  // one listing at a time; its answer is on its way
        keysListing_ = std::async(std::launch::async, [this, socket] {
            std::vector<AgentKey> keys;
            QString problem;
            try {
                if (socket.empty()) throw std::runtime_error("no agent socket was found");
                for (const SSHAgentIdentity& key : cli::listAgentKeys(socket)) {
                    keys.push_back({keyFingerprint(key.keyBlob).value_or(""), key.comment});
                }
            } catch (const std::exception& error) {
                problem = QString::fromStdString(error.what());
            }
            Q_EMIT agentKeysListed(keys, problem);
        });
    });
}

void TrayRelay::setSocketOverride(const QString& path) {
    act({{"command", "config-set"}, {"key", "socket-override"}, {"value", path.toStdString()}});
}

}  // namespace kestrel

#include "app/tray/tray_relay.hpp"

#include <QDateTime>

#include <asio/post.hpp>

#include <chrono>

#include "app/tray/other_relay.hpp"
#include "platform/xdg_autostart.hpp"

namespace kestrel {

// The signature notice, handed to the UI. Called on the relay thread by the approval window,
// which does the counting: overlapping requests make one show and one hide.
class TrayRelay::NoticeBridge final : public NoticePresenter {
public:
    explicit NoticeBridge(TrayRelay& relay) : relay_(relay) {}

    void showNotice(const std::string& deviceName, const std::string& detail) override {
        const bool onePassword = relay_.runtime_ && relay_.runtime_->usesOnePassword();
        Q_EMIT relay_.noticeShown(QString::fromStdString(deviceName),
                                  QString::fromStdString(detail), onePassword);
    }
    void hideNotice() override { Q_EMIT relay_.noticeHidden(); }
    void askApproval(const ApprovalPrompt& prompt) override {
        Q_EMIT relay_.approvalAsked(prompt.requestID, QString::fromStdString(prompt.deviceName),
                                    QString::fromStdString(prompt.detail));
    }
    void endApproval(std::uint64_t requestID) override { Q_EMIT relay_.approvalEnded(requestID); }

private:
    TrayRelay& relay_;
};

TrayRelay::TrayRelay(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), work_(asio::make_work_guard(io_)) {
    qRegisterMetaType<kestrel::RelayState>();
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
        if (runtime_) runtime_->stop();
        runtime_.reset();
        // A code this app opened at another relay ends with its connection, as `pair`'s does.
        watch_.cancel();
        other_.reset();
        work_.reset();
        io_.stop();
    });
    thread_.join();
}

void TrayRelay::setUp() {
    notices_ = std::make_unique<NoticeBridge>(*this);
    if (!openRuntime()) publish();
}

bool TrayRelay::openRuntime() {
    try {
        runtime_ = std::make_unique<RelayRuntime>(
            io_.get_executor(), options_.runtime,
            RelayRuntime::FrontEnd{notices_.get(), options_.makeLoginItem()});
    } catch (const RelayAlreadyRunning& error) {
        setUpError_ = error.what();
        if (!other_) {
            other_ = std::make_unique<OtherRelay>(error.controlSocket());
            loginItem_ = options_.makeLoginItem();
            watch();
        }
        return false;
    } catch (const std::exception& error) {
        // This relay cannot be set up, whoever holds the lock: the panel says why, as at launch.
        setUpError_ = error.what();
        stopFollowing();
        return false;
    }
    stopFollowing();
    problem_.clear();  // what went wrong at the other relay is no longer the user's concern
    // A burst of events (every connection touches its device) makes one state, not one each.
    runtime_->controller().addObserver([this](const RelayEvent& event) {
        // Refusals change nothing the panel shows, and a flood makes one per connection.
        if (std::holds_alternative<RequestHandled>(event)) {
            if (activityWatched_ && !activityQueued_) {
                activityQueued_ = true;
                asio::post(io_, [this] { publishActivity(); });
            }
            return;
        }
        if (std::holds_alternative<ConnectionRefused>(event) ||
            std::holds_alternative<RequestRefused>(event)) {
            return;
        }
        if (publishQueued_) return;
        publishQueued_ = true;
        asio::post(io_, [this] { publish(); });
    });
    tryStart();
    return true;
}

void TrayRelay::stopFollowing() {
    watch_.cancel();
    other_.reset();
    loginItem_.reset();
    publishedOther_.reset();
    publishedOtherActivity_.reset();
}

void TrayRelay::watch() {
    watch_.expires_after(watchInterval);
    watch_.async_wait([this](const std::error_code& error) {
        if (error || runtime_ || !other_) return;
        followOtherRelay(false);
        if (!runtime_ && other_) watch();
    });
}

void TrayRelay::followOtherRelay(bool always) {
    std::string trouble;
    std::optional<RelayState> state = readOtherRelay(trouble);
    // Nobody answers: the other relay may have stopped, and let go of the lock.
    if (!state && !openRuntime() && !other_) publish();  // why this relay cannot be set up
    if (runtime_ || !other_) return;
    publishOtherRelay(std::move(state), trouble, always);
    if (!activityWatched_) return;
    // Sent when it changed, so that an open window is not redrawn every second.
    QList<QStringList> rows = otherRelayActivity();
    if (publishedOtherActivity_ == rows) return;
    publishedOtherActivity_ = rows;
    Q_EMIT activityChanged(rows);
}

std::optional<RelayState> TrayRelay::readOtherRelay(std::string& trouble) {
    try {
        return other_->read();
    } catch (const std::exception& error) {
        trouble = error.what();
        return std::nullopt;
    }
}

void TrayRelay::publishOtherRelay(std::optional<RelayState> read, const std::string& trouble,
                                  bool always) {
    RelayState state;
    if (read) {
        state = std::move(*read);
    } else {
        state.otherRelay = other_->controlSocket();
        state.stateKnown = false;
        // Nobody answers, which the panel says; or it failed to answer, which this says.
        state.startError = trouble;
    }
    state.launchAtLogin = loginItem_->isEnabled();
    state.problem = problem_;
    if (!always && publishedOther_ == state) return;
    publishedOther_ = state;
    Q_EMIT stateChanged(state);
}

void TrayRelay::tryStart() {
    if (!runtime_) return;
    try {
        runtime_->start();
        startError_.clear();
    } catch (const std::exception& error) {
        startError_ = error.what();
    }
    publish();
}

void TrayRelay::publish() {
    publishQueued_ = false;
    if (!runtime_ && other_) {
        std::string trouble;
        publishOtherRelay(readOtherRelay(trouble), trouble, true);
        return;
    }
    RelayState state;
    if (runtime_) {
        state = snapshotOf(*runtime_);
        state.startError = startError_;
        state.problem = problem_;
    } else {
        state.startError = setUpError_;
    }
    Q_EMIT stateChanged(state);
}

void TrayRelay::publishActivity() {
    activityQueued_ = false;
    QList<QStringList> rows;
    if (!runtime_ && other_) {
        rows = otherRelayActivity();
        publishedOtherActivity_ = rows;
    } else if (runtime_) {
        for (const ActivityEntry& entry : runtime_->controller().activity().entries()) {
            const QDateTime at = QDateTime::fromMSecsSinceEpoch(
                std::chrono::duration_cast<std::chrono::milliseconds>(entry.at.time_since_epoch())
                    .count());
            QString request = QString::fromUtf8(activityKindName(entry.kind).data());
            if (entry.kind == ActivityKind::sign && entry.purpose)
                request += QStringLiteral(": ") + QString::fromStdString(entry.detail());
            QString result = QString::fromUtf8(activityResultName(entry.result).data());
            if (!entry.reason.empty())
                result += QStringLiteral(" (") + QString::fromStdString(entry.reason) + ")";
            rows.append({at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                         QString::fromStdString(entry.deviceName), request, result});
        }
    }
    Q_EMIT activityChanged(rows);
}

// The same rows from the control socket's "activity" entries.
QList<QStringList> TrayRelay::otherRelayActivity() {
    QList<QStringList> rows;
    nlohmann::json entries;
    try {
        entries = other_->activity();
    } catch (const std::exception&) {
        return rows;  // the panel says what is wrong with the other relay
    }
    const auto text = [](const nlohmann::json& entry, const char* key) {
        const auto found = entry.find(key);
        return found != entry.end() && found->is_string()
                   ? QString::fromStdString(found->get<std::string>())
                   : QString();
    };
    for (const nlohmann::json& entry : entries) {
        if (!entry.is_object()) continue;
        const QDateTime at = QDateTime::fromString(text(entry, "at"), Qt::ISODate).toLocalTime();
        QString request = text(entry, "kind");
        if (!text(entry, "detail").isEmpty())
            request += QStringLiteral(": ") + text(entry, "detail");
        QString result = text(entry, "result");
        if (!text(entry, "reason").isEmpty())
            result += QStringLiteral(" (") + text(entry, "reason") + ")";
        rows.append({at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), text(entry, "deviceName"),
                     request, result});
    }
    return rows;
}

void TrayRelay::refreshActivity() {
    activityWatched_ = true;
    asio::post(io_, [this] { publishActivity(); });
}

void TrayRelay::answerApproval(quint64 requestID, int decision) {
    asio::post(io_, [this, requestID, decision] {
        if (runtime_)
            runtime_->controller().decide(requestID, static_cast<ApprovalDecision>(decision));
    });
}

void TrayRelay::post(std::function<void(RelayRuntime*)> work) {
    asio::post(io_, [this, work = std::move(work)] { work(runtime_.get()); });
}

void TrayRelay::act(std::function<void(RelayRuntime&)> local,
                    std::function<void(OtherRelay&)> other) {
    asio::post(io_, [this, local = std::move(local), other = std::move(other)] {
        if (!runtime_ && !other_) return;
        problem_.clear();
        try {
            if (runtime_) {
                local(*runtime_);
            } else {
                other(*other_);
            }
        } catch (const std::exception& error) {
            problem_ = error.what();
        }
        publish();
    });
}

void TrayRelay::start() {
    asio::post(io_, [this] {
        if (!runtime_ && other_) {
            followOtherRelay(true);
        } else {
            tryStart();
        }
    });
}

void TrayRelay::refresh() {
    asio::post(io_, [this] { publish(); });
}

void TrayRelay::startPairing(bool forComputer) {
    const PairingCodeKind kind =
        forComputer ? PairingCodeKind::computer : PairingCodeKind::anyDevice;
    act(
        [kind](RelayRuntime& runtime) {
            runtime.controller().startPairing(RelayController::defaultPairingSeconds, kind);
        },
        [kind](OtherRelay& other) { other.startPairing(kind); });
}

void TrayRelay::cancelPairing() {
    act([](RelayRuntime& runtime) { runtime.controller().cancelPairing(); },
        [](OtherRelay& other) { other.cancelPairing(); });
}

void TrayRelay::revoke(const QString& deviceID) {
    const std::string id = deviceID.toStdString();
    act(
        [id](RelayRuntime& runtime) {
            if (const auto uuid = UUID::fromString(id)) runtime.controller().revoke(*uuid);
        },
        [id](OtherRelay& other) { other.revoke(id); });
}

void TrayRelay::approve(const QString& deviceID) {
    const std::string id = deviceID.toStdString();
    act(
        [id](RelayRuntime& runtime) {
            if (const auto uuid = UUID::fromString(id)) runtime.controller().approve(*uuid);
        },
        [id](OtherRelay& other) { other.approve(id); });
}

// Launch at login starts this app, whichever process runs the relay now.
void TrayRelay::setLaunchAtLogin(bool enabled) {
    act([enabled](RelayRuntime& runtime) { runtime.controller().setLaunchAtLogin(enabled); },
        [this, enabled](OtherRelay&) { loginItem_->setEnabled(enabled); });
}

// Kept by the other relay in the settings this app reads when it starts its own.
void TrayRelay::setHideDockIcon(bool hide) {
    act([hide](RelayRuntime& runtime) { runtime.controller().setHideDockIcon(hide); },
        [hide](OtherRelay& other) { other.setHideDockIcon(hide); });
}

void TrayRelay::setSocketOverride(const QString& path) {
    const std::string text = path.toStdString();
    act([text](RelayRuntime& runtime) { runtime.controller().setSocketOverride(text); },
        [text](OtherRelay& other) { other.setSocketOverride(text); });
}

}  // namespace kestrel

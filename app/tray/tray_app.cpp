#include "app/tray/tray_app.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>

#include <utility>

#include "app/tray/plain_text.hpp"

// The icons are compiled into this static library; a program linking it must register them.
static void registerTrayResources() { Q_INIT_RESOURCE(tray); }

namespace kestrel {
namespace {

QIcon keyIcon(bool attention) {
    return QIcon(attention ? QStringLiteral(":/kestrel/kestrel-relay-attention.svg")
                           : QStringLiteral(":/kestrel/kestrel-relay.svg"));
}

// "1 thing" or "N things", as the count calls for.
QString counted(std::size_t count, const QString& one, const QString& many) {
    return count == 1 ? one : many.arg(count);
}

// What quitting would end, a sentence each; empty when nothing.
QString quitConsequence(std::size_t connections, std::size_t waitingQuestions) {
    QStringList sentences;
    if (connections > 0) {
        sentences << counted(connections, QStringLiteral("1 device connection is open"),
                             QStringLiteral("%1 device connections are open")) +
                         QStringLiteral(" and will be closed.");
    }
    if (waitingQuestions > 0) {
        sentences << counted(waitingQuestions, QStringLiteral("1 signature request is waiting"),
                             QStringLiteral("%1 signature requests are waiting")) +
                         QStringLiteral(" for your answer and will be refused.");
    }
    return sentences.join(QLatin1Char(' '));
}

}  // namespace

TrayApp::TrayApp(TrayRelay::Options options, QObject* parent)
    : QObject(parent),
      panel_(std::make_unique<RelayPanel>()),
      notice_(std::make_unique<SignatureNoticeWindow>()),
      activity_(std::make_unique<ActivityWindow>()) {
    registerTrayResources();
    panel_->setWindowIcon(keyIcon(false));
    panel_->installEventFilter(this);
    // Made whether or not a tray runs now: at login the app may start before the panel that
    // hosts the tray, and the icon appears once it does.
    trayIcon_ = new QSystemTrayIcon(keyIcon(false), this);
    trayIcon_->setToolTip(plainToolTip(QStringLiteral("Kestrel Agent Relay")));
    menu_ = std::make_unique<QMenu>();
    connect(menu_->addAction(QStringLiteral("Open Kestrel Agent Relay")), &QAction::triggered, this,
            &TrayApp::showPanel);
    connect(menu_->addAction(QStringLiteral("Recent activity\u2026")), &QAction::triggered, this,
            &TrayApp::showActivity);
    quitAction_ = menu_->addAction(QStringLiteral("Quit Relay"));
    connect(quitAction_, &QAction::triggered, this, &TrayApp::quit);
    trayIcon_->setContextMenu(menu_.get());
    connect(trayIcon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason != QSystemTrayIcon::Trigger) return;
                // A panel that opened as a window before the tray host came may be visible
                // but buried or minimized: the click brings it beside the icon rather than
                // hiding it.
                if (panel_->isVisible() && !panelIsWindow_ && !panel_->isMinimized()) {
                    panel_->hide();
                } else {
                    showPanel();
                }
            });
    trayIcon_->show();

    relay_ = std::make_unique<TrayRelay>(std::move(options));
    connect(relay_.get(), &TrayRelay::panelRequested, this, [this] {
        if (panel_->isMinimized()) panel_->showNormal();
        showPanel();
    });
    TrayRelay* relay = relay_.get();
    connect(relay, &TrayRelay::stateChanged, this, &TrayApp::applyState);
    connect(relay, &TrayRelay::noticeShown, notice_.get(), &SignatureNoticeWindow::present);
    connect(relay, &TrayRelay::noticeHidden, notice_.get(), &QWidget::hide);
    connect(relay, &TrayRelay::activityChanged, activity_.get(), &ActivityWindow::setRows);
    connect(activity_.get(), &ActivityWindow::hidden, relay, &TrayRelay::stopActivity);
    connect(relay, &TrayRelay::approvalAsked, this,
            [this](quint64 requestID, const QString& deviceName, const QString& detail) {
                auto window = std::make_unique<SignatureApprovalWindow>(
                    ApprovalPrompt{requestID, deviceName.toStdString(), detail.toStdString()});
                connect(window.get(), &SignatureApprovalWindow::answered, relay_.get(),
                        &TrayRelay::answerApproval);
                window->show();
                window->raise();
                approvals_[requestID] = std::move(window);
            });
    connect(relay, &TrayRelay::approvalEnded, this,
            [this](quint64 requestID) { approvals_.erase(requestID); });

    RelayPanel* panel = panel_.get();
    // Showing the panel tries again a start that failed (a port that was taken, say).
    connect(panel, &RelayPanel::shown, relay, &TrayRelay::start);
    connect(panel, &RelayPanel::pairRequested, relay, &TrayRelay::startPairing);
    connect(panel, &RelayPanel::cancelPairingRequested, relay, &TrayRelay::cancelPairing);
    connect(panel, &RelayPanel::revokeRequested, relay, &TrayRelay::revoke);
    connect(panel, &RelayPanel::allowRequested, relay, &TrayRelay::approve);
    connect(panel, &RelayPanel::launchAtLoginToggled, relay, &TrayRelay::setLaunchAtLogin);
    connect(panel, &RelayPanel::hideDockIconToggled, relay, &TrayRelay::setHideDockIcon);
    connect(panel, &RelayPanel::socketOverrideEdited, relay, &TrayRelay::setSocketOverride);
    connect(panel, &RelayPanel::quitRequested, this, &TrayApp::quit);
    connect(panel, &RelayPanel::agentKeysWanted, relay, &TrayRelay::listAgentKeys);
    connect(relay, &TrayRelay::agentKeysListed, panel, &RelayPanel::setAgentKeys);
    connect(panel, &RelayPanel::deviceApprovalChanged, relay, &TrayRelay::setDeviceApproval);
    connect(panel, &RelayPanel::deviceKeysChanged, relay, &TrayRelay::setDeviceKeys);
    // The relay thread may have sent its first state before the connections above were made.
    relay->refresh();
}

// The relay stops before the windows go.
TrayApp::~TrayApp() {
    relay_.reset();
    delete quitQuestion_;  // one without the panel for parent is not the panel's to delete
}

void TrayApp::quit() {
    // An answered question is hidden at once and deleted later.
    if (quitQuestion_ && quitQuestion_->isVisible()) {
        quitQuestion_->raise();
        quitQuestion_->activateWindow();
        return;
    }
    if (quitAfterRefresh_) return;
    const RelayState& state = panel_->state();
    if (!state.isRunning || !state.otherRelay.empty()) {
        askOrQuit();
        return;
    }
    // The relay sends no state when a connection ends: the last one may count connections that
    // are gone. The question waits for the count now.
    quitAfterRefresh_ = true;
    relay_->refresh();
}

void TrayApp::askOrQuit() {
    const QString consequence = quitConsequence(panel_->state().connections, approvals_.size());
    if (consequence.isEmpty()) {
        quitNow();
        return;
    }
    // Over the panel when it is up; on its own when Quit came from the icon's menu.
    quitQuestion_ = askBeforeActing(panel_->isVisible() ? panel_.get() : nullptr,
                                    QStringLiteral("Quit the relay?"), consequence,
                                    QStringLiteral("Quit"), [this] { quitNow(); });
}

void TrayApp::quitNow() {
    quitting_ = true;
    QApplication::quit();
}

bool TrayApp::hasTray() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayApp::showActivity() {
    relay_->refreshActivity();
    activity_->show();
    activity_->raise();
    activity_->activateWindow();
}

void TrayApp::showPanel() {
    panelIsWindow_ = !hasTray();
    if (hasTray()) {
        // Beside the icon when the tray says where it is, else where the user clicked.
        const QRect icon = trayIcon_->geometry();
        const QPoint anchor = icon.isValid() ? icon.bottomLeft() : QCursor::pos();
        const QScreen* screen = QGuiApplication::screenAt(anchor);
        if (screen == nullptr) screen = QGuiApplication::primaryScreen();
        panel_->adjustSize();
        QRect frame(anchor, panel_->size());
        if (screen != nullptr) {
            const QRect area = screen->availableGeometry();
            frame.moveRight(std::min(frame.right(), area.right()));
            frame.moveBottom(std::min(frame.bottom(), area.bottom()));
            frame.moveLeft(std::max(frame.left(), area.left()));
            frame.moveTop(std::max(frame.top(), area.top()));
        }
        panel_->move(frame.topLeft());
    }
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

bool TrayApp::eventFilter(QObject* watched, QEvent* event) {
    // Without a tray the panel is the app's only way back in: closing it keeps it in the task
    // bar instead of leaving a relay the user cannot reach. Not when quitting: Qt closes every
    // window before it quits, and does not quit if one stays open.
    if (watched == panel_.get() && event->type() == QEvent::Close && !hasTray() && !quitting_) {
        event->ignore();
        panel_->showMinimized();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void TrayApp::applyState(const RelayState& state) {
    panel_->setState(state);
    panel_->setWithoutTray(!hasTray());
    quitAction_->setText(state.otherRelay.empty() ? QStringLiteral("Quit Relay")
                                                  : QStringLiteral("Quit This App"));
    const bool waiting = state.hasHeldDevice();
    trayIcon_->setIcon(keyIcon(waiting));
    trayIcon_->setToolTip(
        plainToolTip(waiting ? QStringLiteral("Kestrel Agent Relay: a device waits for approval")
                     : !state.otherRelay.empty() && state.isRunning
                         ? QStringLiteral("Kestrel Agent Relay: running in another process")
                     : state.isRunning ? QStringLiteral("Kestrel Agent Relay: running")
                                       : QStringLiteral("Kestrel Agent Relay: stopped")));
    // Without a tray the task bar is the only way back to the panel.
    setPanelInTaskBar(!state.hideDockIcon || !hasTray());
    if (std::exchange(quitAfterRefresh_, false)) askOrQuit();
}

// A tool window stays out of the task bar; changing the kind takes the window down and up.
void TrayApp::setPanelInTaskBar(bool inTaskBar) {
    if (inTaskBar == panelInTaskBar_) return;
    panelInTaskBar_ = inTaskBar;
    const bool visible = panel_->isVisible();
    panel_->setWindowFlag(Qt::Tool, !inTaskBar);
    if (visible) panel_->show();
}

}  // namespace kestrel

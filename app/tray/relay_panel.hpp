#pragma once

// The tray's panel: the relay's state, the pairing code while pairing is open, the paired
// devices and the settings. It holds no relay state of its own: it draws the last RelayState it
// was given and turns every click into a signal, which the app forwards to the relay; a revoke
// only once the user has confirmed it.

#include <QLabel>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <deque>
#include <functional>

#include "app/tray/relay_state.hpp"

class QCheckBox;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace kestrel {

// One line of text that, when too long, loses its middle ("/run/user/…/agent.sock").
class MiddleElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit MiddleElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const noexcept { return fullText_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QString fullText_;
};

// Asks before an action that cannot be undone, and returns at once: a question over parent, modal
// to it alone (a signature question elsewhere stays answerable), titled question, with
// consequence below and two buttons, the action's and Cancel. Cancel is the default: Enter,
// Escape and closing the window answer it. The action's button comes alive only after the
// desktop's double-click interval, so that the second click of a double-click that raised the
// question answers nothing if the question came up under the pointer. confirmed runs, on the UI
// thread, only if the action is chosen. The question deletes itself once answered; parent, when
// given, owns it until then.
QMessageBox* askBeforeActing(QWidget* parent, const QString& question, const QString& consequence,
                             const QString& action, std::function<void()> confirmed);

class RelayPanel : public QWidget {
    Q_OBJECT

public:
    static constexpr int panelWidth = 320;

    explicit RelayPanel(QWidget* parent = nullptr);

    void setState(const RelayState& state);
    const RelayState& state() const noexcept { return state_; }
    // The clock of the usage lines and the code's countdown; the system clock unless a test
    // sets one.
    void setClock(std::function<Date()> now);
    // Without a tray host the panel is the app's window, and says how to reach it again.
    void setWithoutTray(bool withoutTray);
    // The agent's keys, for the devices' settings, or why they could not be listed.
    void setAgentKeys(const std::vector<AgentKey>& keys, const QString& problem);

Q_SIGNALS:
    void shown();
    // forComputer: the user chose "A computer with kestrel-agent".
    void pairRequested(bool forComputer);
    void cancelPairingRequested();
    void revokeRequested(const QString& deviceID);
    void allowRequested(const QString& deviceID);
    void launchAtLoginToggled(bool enabled);
    void hideDockIconToggled(bool hide);
    void socketOverrideEdited(const QString& path);
    void quitRequested();
    // A device's settings were opened: the agent's keys are wanted (setAgentKeys).
    void agentKeysWanted();
    void deviceApprovalChanged(const QString& deviceID, bool ask);
    // all: every key of the agent; else only these fingerprints.
    void deviceKeysChanged(const QString& deviceID, const QStringList& fingerprints, bool all);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The sections, top to bottom; each creates the widgets it draws into.
    void addStatus(QVBoxLayout* layout);
    QWidget* otherRelaySection();
    void addPairing(QVBoxLayout* layout);
    QWidget* codeSection();
    void addDevices(QVBoxLayout* layout);
    void addSettings(QVBoxLayout* layout);
    QLineEdit* socketOverrideField();

    void drawStatus(const RelayState& state);
    void drawPairing(const RelayState& state);
    void drawSettings(const RelayState& state);
    void showSocketOverride(const QString& stored);
    void drawCountdown();
    QWidget* deviceRow(const DeviceRow& device);
    QWidget* deviceSettings(const DeviceRow& device);
    void redrawDevices();
    // Asks whether to revoke the device, named as its row was when it was clicked; a confirmed
    // revoke is sent only if the device is still listed then.
    void askToRevoke(const QString& deviceID, const QString& name);
    bool listsDevice(const QString& deviceID) const;

    RelayState state_;
    std::function<Date()> now_;
    // Devices whose settings are open, kept across redraws; the agent's keys they list.
    QSet<QString> expandedDevices_;
    std::vector<AgentKey> agentKeys_;
    QString agentKeysProblem_;
    // Edits of the socket field not yet seen coming back in a state, oldest first.
    std::deque<QString> sentOverrides_;

    QLabel* statusDot_;
    QLabel* statusTitle_;
    QLabel* relayName_;
    QLabel* advertising_;
    QLabel* startError_;
    QLabel* warnings_;
    // Where the relay runs when another process runs it.
    QWidget* otherRelay_;
    QLabel* otherRelayText_;
    MiddleElidedLabel* otherRelaySocket_;
    QWidget* codeSection_;
    QLabel* pairingCode_;
    QPushButton* pairButton_;
    QCheckBox* pairComputer_;
    QLabel* codeHint_;
    QLabel* countdown_;
    QTimer* countdownTimer_;
    QLabel* pairingMessage_;
    QVBoxLayout* devicesLayout_;
    QWidget* devices_ = nullptr;
    QCheckBox* launchAtLogin_;
    QCheckBox* hideDockIcon_;
    MiddleElidedLabel* agentSocket_;
    QLineEdit* socketOverride_;
    QPushButton* quit_;
    QLabel* withoutTray_;
    // The revoke question while it is up; rows drawn meanwhile do not reach it.
    QPointer<QMessageBox> revokeQuestion_;
};

}  // namespace kestrel

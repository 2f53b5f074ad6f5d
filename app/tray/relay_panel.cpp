/*
 * Builds the tray's panel widget and redraws it from each RelayState it is given. The constructor
 * lays out the status, pairing, devices and settings sections once, then draws a default state.
 * setState stores the state in state_ and redraws every section, rebuilding the device rows
 * wholesale. The panel changes nothing in the relay itself: clicks are emitted as signals, and
 * their effect arrives later as a new state. Members keep what must outlast a redraw: the devices
 * whose settings are open, the agent's keys, the socket-path edits still in flight, and the clock
 * now_ that the countdown and the usage lines read.
 */
#include "app/tray/relay_panel.hpp"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QStyleHints>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "app/tray/plain_text.hpp"
#include "app/tray/usage_line.hpp"

namespace kestrel {
namespace {

constexpr int padding = 14;
constexpr int spacing = 12;

// The desktop's text styles, sized relative to its base font as the system styles are
// (caption a little smaller than body text, the large title about twice its size).
enum class TextStyle { largeTitle, headline, callout, caption, caption2 };

// Styles scale the point size; a font sized in pixels reports no point size, so 10 is assumed.
// With base 10, largeTitle is 20 points, callout 9.5, caption 8.5 and caption2 8; headline keeps
// the size and only turns demi-bold.
QFont fontFor(TextStyle style, QFont font = QFont()) {
    const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    switch (style) {
        case TextStyle::largeTitle: font.setPointSizeF(base * 2); break;
        case TextStyle::headline: font.setWeight(QFont::DemiBold); break;
        case TextStyle::callout: font.setPointSizeF(base * 0.95); break;
        case TextStyle::caption: font.setPointSizeF(base * 0.85); break;
        case TextStyle::caption2: font.setPointSizeF(base * 0.8); break;
    }
    return font;
}

// Every panel label goes through plainLabel, so device-supplied text is never taken for markup;
// the object name lets each part be found by name.
QLabel* label(const QString& text, TextStyle style, bool secondary, const char* name) {
    QLabel* result = plainLabel(text);
    result->setObjectName(name);
    result->setFont(fontFor(style));
    // Secondary text is drawn in the palette's placeholder-text colour.
    if (secondary) result->setForegroundRole(QPalette::PlaceholderText);
    return result;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The Maximum width policy keeps the button at its text's width instead of stretching it across
// the panel.
QPushButton* smallButton(const QString& text, const char* name) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setFont(fontFor(TextStyle::caption));
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

// The std::string is decoded as UTF-8.
QString qt(const std::string& text) { return QString::fromStdString(text); }

// A heading with a path beside it, the path in the heading's style.
QHBoxLayout* pathLine(const QString& heading, const char* headingName, MiddleElidedLabel* path) {
    // The path label takes the stretch, so it gets the width the heading leaves and elides into
    // it.
    auto* line = new QHBoxLayout;
    line->addWidget(label(heading, TextStyle::caption, true, headingName));
    line->addSpacing(8);
    path->setFont(fontFor(TextStyle::caption));
    path->setForegroundRole(QPalette::PlaceholderText);
    line->addWidget(path, 1);
    return line;
}

}  // namespace

// Shows a warning box without blocking, and runs confirmed only when the action button closed it;
// Cancel, Escape or closing the window run nothing. The box is returned so the caller can tell
// whether it is still up.
QMessageBox* askBeforeActing(QWidget* parent, const QString& question, const QString& consequence,
                             const QString& action, std::function<void()> confirmed) {
    auto* box = new QMessageBox(parent);
    // Qt deletes the box after it closes, so the caller never has to.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("confirmation");
    box->setWindowTitle(QStringLiteral("Kestrel Agent Relay"));
    box->setIcon(QMessageBox::Warning);
    // The question may carry a device's name: drawn as the characters it holds.
    box->setTextFormat(Qt::PlainText);
    box->setText(question);
    box->setInformativeText(consequence);
    // The informative text has a label of its own that setTextFormat does not cover, so every
    // label in the box is switched to plain text.
    for (QLabel* text : box->findChildren<QLabel*>()) text->setTextFormat(Qt::PlainText);
    QPushButton* act = box->addButton(action, QMessageBox::DestructiveRole);
    act->setObjectName("confirmButton");
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    cancel->setObjectName("cancelButton");
    // Cancel is both the default and the escape button, so neither Return nor Escape confirms.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // The action stays disabled for one double-click interval, so the second click of the
    // double-click that opened the box cannot land on it.
    act->setEnabled(false);
    QTimer::singleShot(QGuiApplication::styleHints()->mouseDoubleClickInterval(), act,
                       [act] { act->setEnabled(true); });
    // finished fires however the box closes, and clickedButton tells which way it was.
    QObject::connect(box, &QDialog::finished, box, [box, act, confirmed = std::move(confirmed)] {
        if (box->clickedButton() == act) confirmed();
    });
    // Window-modal: input to the panel is blocked, not input to other windows, and show() returns
    // at once without a nested event loop.
    box->setWindowModality(Qt::WindowModal);
    box->show();
    return box;
}

MiddleElidedLabel::MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // The Ignored horizontal policy lets the layout give the label less width than its text wants,
    // and elide() then fits the text to that width.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

// The full text is kept apart from what is shown, so each resize can elide it afresh; the tool tip
// shows the whole path.
void MiddleElidedLabel::setFullText(const QString& text) {
    fullText_ = text;
    setToolTip(plainToolTip(text));
    elide();
}

void MiddleElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

// Middle elision keeps both ends of the text and drops the part between them.
void MiddleElidedLabel::elide() {
    setText(fontMetrics().elidedText(fullText_, Qt::ElideMiddle, width()));
}

// The clock defaults to system time; setClock replaces it.
RelayPanel::RelayPanel(QWidget* parent)
    : QWidget(parent), now_([] { return std::chrono::system_clock::now(); }) {
    setWindowTitle(QStringLiteral("Kestrel Agent Relay"));
    setFixedWidth(panelWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);
    addStatus(layout);
    layout->addWidget(divider());
    addPairing(layout);
    layout->addWidget(divider());
    addDevices(layout);
    layout->addWidget(divider());
    addSettings(layout);
    // Draws the default-constructed state, so every widget agrees with state_ before the first
    // real state arrives.
    setState(state_);
}

// The relay's state and name, why it could not start, and where it runs when another
// process runs it.
void RelayPanel::addStatus(QVBoxLayout* layout) {
    auto* status = new QHBoxLayout;
    statusDot_ = plainLabel();
    statusDot_->setObjectName("statusDot");
    // Eight pixels square, with the 4-pixel border radius set in drawStatus, which makes it a
    // round dot.
    statusDot_->setFixedSize(8, 8);
    statusTitle_ = label({}, TextStyle::headline, false, "statusTitle");
    relayName_ = label({}, TextStyle::caption, true, "relayName");
    status->addWidget(statusDot_, 0, Qt::AlignVCenter);
    status->addWidget(statusTitle_, 0, Qt::AlignVCenter);
    status->addStretch();
    status->addWidget(relayName_, 0, Qt::AlignVCenter);
    layout->addLayout(status);
    // Worded as `kestrel-relay status` words it.
    advertising_ = label({}, TextStyle::caption2, true, "advertising");
    advertising_->setWordWrap(true);
    layout->addWidget(advertising_);
    startError_ = label({}, TextStyle::caption, true, "startError");
    startError_->setWordWrap(true);
    layout->addWidget(startError_);
    warnings_ = label({}, TextStyle::caption, true, "warnings");
    warnings_->setWordWrap(true);
    layout->addWidget(warnings_);
    // Hidden by drawStatus unless another process runs the relay.
    layout->addWidget(otherRelaySection());
}

QWidget* RelayPanel::otherRelaySection() {
    otherRelay_ = new QWidget;
    otherRelay_->setObjectName("otherRelay");
    auto* other = new QVBoxLayout(otherRelay_);
    other->setContentsMargins(0, 0, 0, 0);
    other->setSpacing(4);
    otherRelayText_ = label({}, TextStyle::caption, true, "otherRelayText");
    otherRelayText_->setWordWrap(true);
    other->addWidget(otherRelayText_);
    otherRelaySocket_ = new MiddleElidedLabel;
    otherRelaySocket_->setObjectName("otherRelaySocket");
    other->addLayout(
        pathLine(QStringLiteral("Control socket"), "otherRelayHeading", otherRelaySocket_));
    return otherRelay_;
}

// The code while a window is open, else the button that opens one and how the last ended.
void RelayPanel::addPairing(QVBoxLayout* layout) {
    layout->addWidget(codeSection());
    pairButton_ = new QPushButton(QIcon::fromTheme(QStringLiteral("list-add")),
                                  QStringLiteral("Pair New Device\u2026"));
    pairButton_->setObjectName("pairButton");
    pairButton_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // The checkbox is read at click time, by which point it exists, even though it is created
    // after this connect.
    connect(pairButton_, &QPushButton::clicked, this,
            [this] { Q_EMIT pairRequested(pairComputer_->isChecked()); });
    layout->addWidget(pairButton_);
    // A code for a computer pairs only through CPace, which nothing on the network can search
    // for the code; the phone app pairs the old way and needs the plain code.
    pairComputer_ = new QCheckBox(QStringLiteral("A computer with kestrel-agent"));
    pairComputer_->setObjectName("pairComputerChoice");
    pairComputer_->setToolTip(
        QStringLiteral("The code will pair only through kestrel-agent's exchange, which cannot be "
                       "searched for the code; the Kestrel app cannot use it."));
    layout->addWidget(pairComputer_);
    pairingMessage_ = label({}, TextStyle::caption, true, "pairingMessage");
    pairingMessage_->setWordWrap(true);
    layout->addWidget(pairingMessage_);
}

QWidget* RelayPanel::codeSection() {
    codeSection_ = new QWidget;
    auto* code = new QVBoxLayout(codeSection_);
    code->setContentsMargins(0, 0, 0, 0);
    code->setSpacing(6);
    code->addWidget(label(QStringLiteral("Pairing code"), TextStyle::caption, true, "codeHeading"));
    pairingCode_ = label({}, TextStyle::largeTitle, false, "pairingCode");
    // The code uses the system's fixed-width font at the large-title size, so its digits line up.
    QFont codeFont =
        fontFor(TextStyle::largeTitle, QFontDatabase::systemFont(QFontDatabase::FixedFont));
    codeFont.setWeight(QFont::DemiBold);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    pairingCode_->setFont(codeFont);
    // Selectable, so the code can be copied.
    pairingCode_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    code->addWidget(pairingCode_);
    codeHint_ = label({}, TextStyle::caption, true, "codeHint");
    codeHint_->setWordWrap(true);
    code->addWidget(codeHint_);
    countdown_ = label({}, TextStyle::caption2, true, "codeCountdown");
    code->addWidget(countdown_);
    // Runs only while a code with an expiry is shown; drawPairing starts and stops it.
    countdownTimer_ = new QTimer(codeSection_);
    countdownTimer_->setInterval(1000);
    connect(countdownTimer_, &QTimer::timeout, this, &RelayPanel::drawCountdown);
    QPushButton* cancel = smallButton(QStringLiteral("Cancel Pairing"), "cancelPairingButton");
    code->addWidget(cancel);
    connect(cancel, &QPushButton::clicked, this, &RelayPanel::cancelPairingRequested);
    return codeSection_;
}

// The heading; redrawDevices() adds the rows below it.
void RelayPanel::addDevices(QVBoxLayout* layout) {
    // Holds the heading and, below it, the single devices_ widget that redrawDevices replaces each
    // time.
    devicesLayout_ = new QVBoxLayout;
    devicesLayout_->setSpacing(6);
    devicesLayout_->addWidget(
        label(QStringLiteral("Paired Devices"), TextStyle::caption, true, "devicesHeading"));
    layout->addLayout(devicesLayout_);
}

void RelayPanel::addSettings(QVBoxLayout* layout) {
    auto* settings = new QVBoxLayout;
    settings->setSpacing(8);
    launchAtLogin_ = new QCheckBox(QStringLiteral("Launch at login"));
    launchAtLogin_->setObjectName("launchAtLogin");
    // clicked fires only on the user's click, not on setChecked, so drawing a state is not
    // reported back as a change.
    connect(launchAtLogin_, &QCheckBox::clicked, this, &RelayPanel::launchAtLoginToggled);
    // The setting a Mac keeps as "Hide Dock icon": here the panel stays out of the task bar.
    hideDockIcon_ = new QCheckBox(QStringLiteral("Keep the panel out of the task bar"));
    hideDockIcon_->setObjectName("hideDockIcon");
    connect(hideDockIcon_, &QCheckBox::clicked, this, &RelayPanel::hideDockIconToggled);
    settings->addWidget(launchAtLogin_);
    settings->addWidget(hideDockIcon_);
    agentSocket_ = new MiddleElidedLabel;
    agentSocket_->setObjectName("agentSocketName");
    settings->addLayout(
        pathLine(QStringLiteral("Agent socket"), "agentSocketHeading", agentSocket_));
    settings->addWidget(socketOverrideField());
    // Hidden until setWithoutTray shows it.
    withoutTray_ = label(QStringLiteral("No system tray here: closing this window keeps the relay "
                                        "running in the background. Launch Kestrel Agent Relay "
                                        "again to show it, or quit here."),
                         TextStyle::caption2, true, "withoutTray");
    withoutTray_->setWordWrap(true);
    withoutTray_->hide();
    settings->addWidget(withoutTray_);
    quit_ = smallButton(QStringLiteral("Quit Relay"), "quitButton");
    connect(quit_, &QPushButton::clicked, this, &RelayPanel::quitRequested);
    settings->addWidget(quit_);
    layout->addLayout(settings);
}

QLineEdit* RelayPanel::socketOverrideField() {
    socketOverride_ = new QLineEdit;
    socketOverride_->setObjectName("socketOverride");
    socketOverride_->setPlaceholderText(QStringLiteral("Custom socket path (optional)"));
    socketOverride_->setFont(fontFor(TextStyle::caption));
    socketOverride_->setClearButtonEnabled(true);
    // textEdited fires only for the user's typing, never for setText, so showSocketOverride's
    // updates are not recorded as sent edits. Each edit is remembered until the relay echoes it.
    connect(socketOverride_, &QLineEdit::textEdited, this, [this](const QString& text) {
        sentOverrides_.push_back(text);
        Q_EMIT socketOverrideEdited(text);
    });
    return socketOverride_;
}

// The usage lines and the countdown both read now_, so both are redrawn.
void RelayPanel::setClock(std::function<Date()> now) {
    now_ = std::move(now);
    redrawDevices();
    drawCountdown();
}

void RelayPanel::setWithoutTray(bool withoutTray) {
    // isVisibleTo(this) follows the label's own flag even while the panel is hidden, so a repeated
    // call with the same value does nothing.
    if (withoutTray_->isVisibleTo(this) == withoutTray) return;
    withoutTray_->setVisible(withoutTray);
    // The layout is brought up to date first, so adjustSize sees the new height.
    layout()->activate();
    if (isWindow()) adjustSize();
}

// Half a second is added before truncating to whole seconds, so the value rounds: 89.6 seconds
// left shows 1:30, 89.4 shows 1:29. A past expiry gives a negative count, which is clamped to
// 0:00.
void RelayPanel::drawCountdown() {
    if (!state_.pairingExpiresAt) return;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        *state_.pairingExpiresAt - now_() + std::chrono::milliseconds(500));
    const long seconds = std::max<long>(0, static_cast<long>(left.count()));
    // Seconds are zero-padded to two digits: 65 seconds shows 1:05.
    countdown_->setText(QStringLiteral("Works once, for %1:%2 more")
                            .arg(seconds / 60)
                            .arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

// Emits shown after Qt's own handling, every time the panel is shown.
void RelayPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Q_EMIT shown();
}

// Every section is redrawn from the whole state each time; nothing is updated piece by piece.
void RelayPanel::setState(const RelayState& state) {
    state_ = state;
    drawStatus(state);
    drawPairing(state);
    redrawDevices();
    drawSettings(state);
    // Rows come and go: the window follows its content's height.
    if (isWindow()) adjustSize();
}

void RelayPanel::drawStatus(const RelayState& state) {
    statusDot_->setStyleSheet(state.isRunning ? "background: #34c759; border-radius: 4px;"
                                              : "background: #8e8e93; border-radius: 4px;");
    statusTitle_->setText(state.isRunning ? QStringLiteral("Relay running")
                                          : QStringLiteral("Relay stopped"));
    relayName_->setText(qt(state.relayName));
    advertising_->setText(QStringLiteral("Advertising: ") + qt(state.advertising));
    // The advertising line shows only while the relay runs and only when there is a description.
    advertising_->setVisible(state.isRunning && !state.advertising.empty());
    std::string warnings;
    for (const std::string& warning : state.warnings)
        warnings += (warnings.empty() ? "" : "\n") + warning;
    warnings_->setText(qt(warnings));
    warnings_->setVisible(!warnings.empty());
    // A start error takes precedence over the general problem, and only one of them is shown.
    const std::string& problem = state.startError.empty() ? state.problem : state.startError;
    startError_->setText(qt(problem));
    startError_->setVisible(!problem.empty());
    // The other-relay section appears only when another process's control socket is known.
    otherRelay_->setVisible(!state.otherRelay.empty());
    const QString process =
        state.otherRelayProcess.empty()
            ? QStringLiteral("another process")
            : QStringLiteral("another process (%1)").arg(qt(state.otherRelayProcess));
    // stateKnown tells whether that relay answers. If it does, it is worked through its socket; if
    // not, the app waits for it to let go.
    otherRelayText_->setText(
        state.stateKnown
            ? QStringLiteral("Run by %1 and worked from here through its control socket. Its "
                             "signature notices and questions appear here too, and quitting "
                             "here leaves it running. This app takes over when it stops.")
                  .arg(process)
            : QStringLiteral("Another process holds this user's relay but does not answer on its "
                             "control socket (a relay starting, or a kestrel-relay command at "
                             "work). This app starts its own relay once that one lets go."));
    otherRelaySocket_->setFullText(qt(state.otherRelay));
}

void RelayPanel::drawPairing(const RelayState& state) {
    // The code section shows only while a code exists; the pair button, the computer choice and
    // the last message show only when there is none.
    codeSection_->setVisible(state.pairingCode.has_value());
    // A computer's eight digits in two groups, as `kestrel-relay pair` draws them; kestrel-agent
    // takes the code with or without the space.
    std::string shownCode = state.pairingCode.value_or("");
    // Only an eight-character computer code is split, so "12345678" shows as "1234 5678"; any
    // other code is shown as given.
    if (state.pairingForComputer && shownCode.size() == 8) shownCode.insert(4, " ");
    pairingCode_->setText(qt(shownCode));
    codeHint_->setText(state.pairingForComputer
                           ? QStringLiteral("Enter this in kestrel-agent pair on the computer.")
                           : QStringLiteral("Enter this in Kestrel to pair a device."));
    pairButton_->setVisible(!state.pairingCode);
    // Pairing needs a running relay; otherwise the controls stay visible but are disabled.
    pairButton_->setEnabled(state.isRunning);
    pairComputer_->setVisible(!state.pairingCode);
    pairComputer_->setEnabled(state.isRunning);
    pairingMessage_->setText(qt(state.pairingMessage));
    pairingMessage_->setVisible(!state.pairingCode && !state.pairingMessage.empty());
    countdown_->setVisible(state.pairingExpiresAt.has_value());
    // The countdown ticks only while both a code and its expiry are known. Drawing it once
    // straight away avoids a blank second before the first tick.
    if (state.pairingCode && state.pairingExpiresAt) {
        drawCountdown();
        countdownTimer_->start();
    } else {
        countdownTimer_->stop();
    }
}

void RelayPanel::drawSettings(const RelayState& state) {
    {
        // Both boxes' signals are blocked while the relay's values are set, so the redraw is not
        // taken for the user's choice.
        const QSignalBlocker blockLaunch(launchAtLogin_);
        const QSignalBlocker blockDock(hideDockIcon_);
        launchAtLogin_->setChecked(state.launchAtLogin);
        hideDockIcon_->setChecked(state.hideDockIcon);
    }
    // Only the file name of the agent socket is shown, with the full path in its tool tip. It
    // reads "not known" when the relay does not answer and "not found" when the relay reports no
    // socket in use.
    agentSocket_->setFullText(
        !state.stateKnown   ? QStringLiteral("not known")
        : state.agentSocket ? qt(std::filesystem::path(*state.agentSocket).filename().string())
                            : QStringLiteral("not found"));
    // Kept by the relay, which cannot be asked now.
    hideDockIcon_->setEnabled(state.stateKnown);
    // Another process's relay goes on without this app: say what quitting here ends.
    const bool following = !state.otherRelay.empty();
    quit_->setText(following ? QStringLiteral("Quit This App") : QStringLiteral("Quit Relay"));
    quit_->setToolTip(plainToolTip(following ? QStringLiteral("The relay that another process "
                                                              "runs keeps running.")
                                             : QStringLiteral("Stops the relay: paired devices "
                                                              "cannot use the agent until it "
                                                              "runs again.")));
    // Editable only while the relay answers, since the relay stores the value.
    socketOverride_->setEnabled(state.stateKnown);
    showSocketOverride(qt(state.socketOverride));
}

// The field is the truth while its edits are on their way to the relay: a state that carries
// one of them is an echo and must not undo typing that followed it. Any other value was set
// elsewhere (the CLI) and is shown.
void RelayPanel::showSocketOverride(const QString& stored) {
    // Say "a", "ab" and "abc" were sent in turn. A state carrying "ab" drops "a" but keeps "ab"
    // and "abc" pending, so the field keeps "abc". A value never sent, such as one set from the
    // command line, clears the list and replaces the field's text.
    const auto echo = std::find(sentOverrides_.begin(), sentOverrides_.end(), stored);
    if (echo != sentOverrides_.end()) {
        // Everything before the echo has been superseded; the echo itself stays, so a repeated
        // state with the same value still matches.
        sentOverrides_.erase(sentOverrides_.begin(), echo);
    } else {
        sentOverrides_.clear();
        if (socketOverride_->text() != stored) socketOverride_->setText(stored);
    }
}

void RelayPanel::redrawDevices() {
    // Later, not now: a redraw may come from a button of the rows it replaces, still in its
    // click. Out of the panel at once, so that nothing finds the old rows.
    if (devices_ != nullptr) {
        devices_->hide();
        devices_->setParent(nullptr);
        devices_->deleteLater();
    }
    // A fresh container is built each time and rows are never updated in place, so per-row state
    // such as open settings lives in members.
    devices_ = new QWidget;
    devices_->setObjectName("devices");
    auto* rows = new QVBoxLayout(devices_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    // Unknown and empty are told apart: a relay that does not answer shows a note rather than
    // "None yet."
    if (!state_.stateKnown) {
        rows->addWidget(label(QStringLiteral("Not known until that relay answers."),
                              TextStyle::callout, true, "devicesUnknown"));
    } else if (state_.devices.empty()) {
        rows->addWidget(label(QStringLiteral("None yet."), TextStyle::callout, true, "noDevices"));
    }
    for (const DeviceRow& device : state_.devices) rows->addWidget(deviceRow(device));
    devicesLayout_->addWidget(devices_);
    devices_->show();  // at once, not at the layout's next pass
}

// Builds one row. A held device gets its evidence and Allow and Revoke buttons; any other device
// gets a settings toggle and a trash button.
QWidget* RelayPanel::deviceRow(const DeviceRow& device) {
    const QString id = qt(device.deviceID);
    auto* row = new QWidget;
    // The object name carries the device ID, so each row can be found by it.
    row->setObjectName(QStringLiteral("device:") + id);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(label(qt(device.displayName), TextStyle::callout, false, "deviceName"));
    // The usage text is worked out against the panel's clock, so setClock changes it.
    texts->addWidget(
        label(qt(usageLine(device.lastUsedAt, now_())), TextStyle::caption2, true, "usageLine"));
    if (!device.unavailable.empty()) {
        texts->addWidget(label(qt(device.unavailable), TextStyle::caption2, true, "unavailable"));
    }
    line->addLayout(texts, 1);

    // Bound to this device, whatever row lies under the pointer when the click comes.
    const auto askToRevokeThis = [this, id, name = qt(device.displayName)] {
        askToRevoke(id, name);
    };
    if (!device.held) {
        auto* settings = new QToolButton;
        settings->setObjectName("deviceSettingsButton");
        settings->setIcon(QIcon::fromTheme(QStringLiteral("preferences-system")));
        // A theme without that icon gets a text glyph instead, so the button is not blank.
        if (settings->icon().isNull()) settings->setText(QStringLiteral("\u22EF"));
        settings->setAutoRaise(true);
        settings->setCheckable(true);
        // The open state comes from expandedDevices_, because the button itself is thrown away on
        // every redraw.
        settings->setChecked(expandedDevices_.contains(id));
        settings->setToolTip(plainToolTip(QStringLiteral("This device's settings")));
        // Toggling redraws all rows from inside this button's own signal, which is why
        // redrawDevices defers deleting the old rows. Opening also emits agentKeysWanted, and
        // setAgentKeys redraws the open sections when the keys come.
        connect(settings, &QToolButton::toggled, this, [this, id](bool open) {
            if (open) {
                expandedDevices_.insert(id);
                Q_EMIT agentKeysWanted();
            } else {
                expandedDevices_.remove(id);
            }
            redrawDevices();
        });
        line->addWidget(settings, 0, Qt::AlignVCenter);
        if (expandedDevices_.contains(id)) texts->addWidget(deviceSettings(device));
        auto* trash = new QToolButton;
        trash->setObjectName("revokeButton");
        // The theme's trash icon, or the bundled one when the theme has none.
        trash->setIcon(QIcon::fromTheme(QStringLiteral("user-trash"),
                                        QIcon(QStringLiteral(":/kestrel/trash.svg"))));
        trash->setAutoRaise(true);
        trash->setToolTip(plainToolTip(QStringLiteral("Revoke this device")));
        connect(trash, &QToolButton::clicked, this, askToRevokeThis);
        line->addWidget(trash, 0, Qt::AlignVCenter);
        return row;
    }

    // A held device: why it is held, and the user's two answers.
    for (const std::string& evidence : device.evidence) {
        // Each reason gets its own wrapped line.
        QLabel* why = label(qt(evidence), TextStyle::caption2, false, "evidence");
        why->setWordWrap(true);
        why->setStyleSheet(QStringLiteral("color: #c4620a;"));
        texts->addWidget(why);
    }
    auto* answers = new QHBoxLayout;
    QPushButton* allow = smallButton(QStringLiteral("Allow"), "allowButton");
    QPushButton* revoke = smallButton(QStringLiteral("Revoke"), "revokeButton");
    // Allow is emitted at once, with no question; Revoke goes through askToRevoke, as the trash
    // button does.
    connect(allow, &QPushButton::clicked, this, [this, id] { Q_EMIT allowRequested(id); });
    connect(revoke, &QPushButton::clicked, this, askToRevokeThis);
    answers->addWidget(allow);
    answers->addWidget(revoke);
    answers->addStretch();
    texts->addLayout(answers);
    return row;
}

// "Ask before signing" and the keys the device may use, as `kestrel-relay device NAME approval`
// and `keys` set them: every key of the agent, or the ones ticked.
QWidget* RelayPanel::deviceSettings(const DeviceRow& device) {
    const QString id = qt(device.deviceID);
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("deviceSettings:") + id);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(2);
    auto* ask = new QCheckBox(QStringLiteral("Ask before signing"));
    ask->setObjectName("askBeforeSigning");
    ask->setChecked(device.asksBeforeSigning);
    ask->setToolTip(plainToolTip(
        QStringLiteral("Each sign request waits, up to 30 seconds, until you allow it here.")));
    connect(ask, &QCheckBox::clicked, this,
            [this, id](bool checked) { Q_EMIT deviceApprovalChanged(id, checked); });
    column->addWidget(ask);
    column->addWidget(label(QStringLiteral("Keys this device may use"), TextStyle::caption2, true,
                            "keysHeading"));
    auto* all = new QCheckBox(QStringLiteral("Every key of the agent"));
    all->setObjectName("allKeys");
    // No allowedKeys means every key: "all" is ticked, and every key box is ticked and disabled.
    all->setChecked(!device.allowedKeys);
    column->addWidget(all);

    // The agent's keys, then those the device may use that the agent does not hold now.
    std::vector<std::pair<std::string, QString>> keys;
    // Each agent key is labelled with its comment and fingerprint, or with the fingerprint alone
    // when it has no comment.
    for (const AgentKey& key : agentKeys_) {
        keys.emplace_back(
            key.fingerprint,
            qt(key.comment.empty() ? key.fingerprint : key.comment + "  " + key.fingerprint));
    }
    // An allowed fingerprint the agent does not hold is still listed, so it can be unticked; when
    // every key is allowed this adds nothing.
    for (const std::string& fingerprint : device.allowedKeys.value_or(std::vector<std::string>{})) {
        const bool listed = std::any_of(keys.begin(), keys.end(),
                                        [&](const auto& key) { return key.first == fingerprint; });
        if (!listed) keys.emplace_back(fingerprint, qt(fingerprint + " (not in the agent now)"));
    }
    std::vector<QCheckBox*> boxes;
    for (const auto& [fingerprint, text] : keys) {
        auto* box = new QCheckBox(text);
        // The object name carries the fingerprint after the four-character "key:" prefix, and send
        // reads it back with mid(4).
        box->setObjectName(QStringLiteral("key:") + qt(fingerprint));
        box->setFont(fontFor(TextStyle::caption2));
        box->setToolTip(plainToolTip(text));  // the fingerprint may not fit the panel's width
        const auto& allowed = device.allowedKeys;
        box->setChecked(!allowed ||
                        std::find(allowed->begin(), allowed->end(), fingerprint) != allowed->end());
        // The per-key boxes work only while a list is in force.
        box->setEnabled(allowed.has_value());
        column->addWidget(box);
        boxes.push_back(box);
    }
    // Any problem in getting the agent's keys is shown under the list.
    if (!agentKeysProblem_.isEmpty()) {
        QLabel* problem = label(agentKeysProblem_, TextStyle::caption2, true, "agentKeysProblem");
        problem->setWordWrap(true);
        column->addWidget(problem);
    }
    // Each click sends the whole choice, every ticked fingerprint together with the state of the
    // "all" box, not just the box that changed.
    const auto send = [this, id, all, boxes] {
        QStringList chosen;
        for (QCheckBox* box : boxes) {
            if (box->isChecked()) chosen.append(box->objectName().mid(4));
        }
        Q_EMIT deviceKeysChanged(id, chosen, all->isChecked());
    };
    connect(all, &QCheckBox::clicked, this, send);
    for (QCheckBox* box : boxes) connect(box, &QCheckBox::clicked, this, send);
    return section;
}

// Keys appear only inside open device settings, so the rows are redrawn only when some are open.
void RelayPanel::setAgentKeys(const std::vector<AgentKey>& keys, const QString& problem) {
    agentKeys_ = keys;
    agentKeysProblem_ = problem;
    if (!expandedDevices_.isEmpty()) redrawDevices();
}

// Asked first rather than carried out with a moment to undo it: the relay ends the device's
// sessions the moment it is revoked, so a revoke held back for an undo would leave a device the
// user means to cut off serving until the undo ran out. While the question is up the panel takes
// no clicks, so the second click of a double-click reaches no other row.
void RelayPanel::askToRevoke(const QString& deviceID, const QString& name) {
    // One question at a time. An answered one is hidden at once and deleted later.
    if (revokeQuestion_ && revokeQuestion_->isVisible()) return;
    // The check runs against state_ as it is when the user answers, not as it was when the
    // question was asked.
    revokeQuestion_ = askBeforeActing(
        this, QStringLiteral("Revoke \u201C%1\u201D?").arg(name),
        QStringLiteral("The device will have to pair again to use this computer's agent."),
        QStringLiteral("Revoke"), [this, deviceID] {
            // Revoked or forgotten elsewhere while the question was up: nothing left to do.
            if (listsDevice(deviceID)) Q_EMIT revokeRequested(deviceID);
        });
}

// Matches by device ID against the last state given to setState.
bool RelayPanel::listsDevice(const QString& deviceID) const {
    const std::string id = deviceID.toStdString();
    return std::any_of(state_.devices.begin(), state_.devices.end(),
                       [&](const DeviceRow& device) { return device.deviceID == id; });
}

}  // namespace kestrel

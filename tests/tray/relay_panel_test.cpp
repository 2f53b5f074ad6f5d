// The panel drawn from given states: what each shows and which controls it offers.

#include "app/tray/relay_panel.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// One instant, fixed at start, serves as the panel's clock and as the base of every date, so "used
// 2 hours ago" and "1:53 more" come out exactly.
const Date now = std::chrono::system_clock::now();

// Visible label texts of the panel, top to bottom and left to right as laid out.
std::vector<std::string> visibleTexts(QWidget& panel) {
    // Forces the layout now, so the positions read below are final.
    panel.layout()->activate();
    std::vector<std::pair<QPoint, std::string>> found;
    // Hidden and empty labels are skipped; each position is mapped into the panel's coordinates,
    // so labels inside nested widgets compare with each other.
    for (const QLabel* label : panel.findChildren<QLabel*>()) {
        if (label->isVisibleTo(&panel) && !label->text().isEmpty())
            found.emplace_back(label->mapTo(&panel, QPoint()), label->text().toStdString());
    }
    // Ordered by (y, x): higher rows first, and within a row left to right.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::pair(a.first.y(), a.first.x()) < std::pair(b.first.y(), b.first.x());
    });
    std::vector<std::string> texts;
    for (auto& [at, text] : found) texts.push_back(std::move(text));
    return texts;
}

class RelayPanelTest : public ::testing::Test {
protected:
    RelayPanelTest() {
        // The default ICU locale is set to US so locale-dependent text matches the English strings
        // expected; the status code is not checked.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale::getUS(), status);
        // The panel reads the fixed instant instead of the real time.
        panel_.setClock([] { return now; });
        panel_.show();  // laid out as the user sees it
    }

    template <typename T>
    T* child(const char* name, const QWidget* within = nullptr) {
        // Looks the name up under `within`, or the whole panel; a miss records a failure naming
        // the object and returns what findChild gave.
        T* found = (within ? within : &panel_)->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Visible relative to the panel, whether or not the panel itself is on screen.
    bool visible(const QWidget* widget) { return widget->isVisibleTo(&panel_); }

    RelayPanel panel_;
};

// A running relay whose socket path ends in "ssh-agent.socket", the part the panel shows.
RelayState running() {
    RelayState state;
    state.isRunning = true;
    state.relayName = "Desk";
    state.agentSocket = "/run/user/1000/ssh-agent.socket";
    return state;
}

// Two devices in use and one held.
RelayState withDevices() {
    // Pixel 8, used two hours before now, asks before signing and may use two keys, one of which
    // the agent lacks in the settings test; iPad may use every key; the third is held, with one
    // line of evidence.
    RelayState state = running();
    state.devices = {
        {"5E0C0D3A-0000-4000-8000-000000000001",
         "Pixel 8",
         now - 2h,
         false,
         {},
         {},
         true,
         std::vector<std::string>{"SHA256:work", "SHA256:gone"}},
        {"5E0C0D3A-0000-4000-8000-000000000002",
         "iPad",
         std::nullopt,
         false,
         {},
         {},
         false,
         std::nullopt},
        {"5E0C0D3A-0000-4000-8000-000000000003",
         "Unknown phone",
         std::nullopt,
         true,
         {"1 pairing attempt from 192.0.2.7 while this code was open"},
         {},
         false,
         std::nullopt},
    };
    return state;
}

// Stopped has a start error and no running flag; the code expires 113 s after now, shown as 1:53;
// computerPairing changes only the instruction line.
TEST_F(RelayPanelTest, EachStateShowsItsTextsAndControls) {
    RelayState stopped;
    stopped.relayName = "Desk";
    stopped.startError = "cannot listen on port 22: Permission denied";
    RelayState pairing = running();
    pairing.pairingCode = "042917";
    pairing.pairingExpiresAt = now + 113s;
    RelayState computerPairing = pairing;
    computerPairing.pairingForComputer = true;
    RelayState failedPairing = running();
    failedPairing.pairingMessage = "5 wrong codes: pairing closed.";
    RelayState warned = running();
    warned.advertising = "waiting for avahi-daemon";
    warned.warnings = {"1 revoke not saved", "settings file unreadable"};

    // The pair button and the computer choice are shown except while a code is open, and enabled
    // only while running.
    const struct {
        const char* name;
        RelayState state;
        std::vector<std::string> expected;
        bool pairVisible, pairEnabled;
    } cases[] = {
        {"stopped",
         stopped,
         {"Relay stopped", "Desk", "cannot listen on port 22: Permission denied", "Paired Devices",
          "None yet.", "Agent socket", "not found"},
         true,
         false},
        {"running",
         running(),
         {"Relay running", "Desk", "Paired Devices", "None yet.", "Agent socket",
          "ssh-agent.socket"},
         true,
         true},
        {"pairing open",
         pairing,
         {"Relay running", "Desk", "Pairing code", "042917",
          "Enter this in Kestrel to pair a device.", "Works once, for 1:53 more", "Paired Devices",
          "None yet.", "Agent socket", "ssh-agent.socket"},
         false,
         true},
        {"pairing open for a computer",
         computerPairing,
         {"Relay running", "Desk", "Pairing code", "042917",
          "Enter this in kestrel-agent pair on the computer.", "Works once, for 1:53 more",
          "Paired Devices", "None yet.", "Agent socket", "ssh-agent.socket"},
         false,
         true},
        {"pairing failed",
         failedPairing,
         {"Relay running", "Desk", "5 wrong codes: pairing closed.", "Paired Devices", "None yet.",
          "Agent socket", "ssh-agent.socket"},
         true,
         true},
        {"warnings, advertising as status says it",
         warned,
         {"Relay running", "Desk", "Advertising: waiting for avahi-daemon",
          "1 revoke not saved\nsettings file unreadable", "Paired Devices", "None yet.",
          "Agent socket", "ssh-agent.socket"},
         true,
         true},
    };
    // One panel is redrawn for each state in turn, so each case also checks that nothing from the
    // previous state stays.
    for (const auto& [name, state, expected, pairVisible, pairEnabled] : cases) {
        SCOPED_TRACE(name);
        panel_.setState(state);
        EXPECT_EQ(visibleTexts(panel_), expected);
        auto* pair = child<QPushButton>("pairButton");
        // The label ends in U+2026, a single ellipsis character.
        EXPECT_EQ(pair->text().toStdString(), "Pair New Device\u2026");
        EXPECT_EQ(visible(pair), pairVisible);
        EXPECT_EQ(pair->isEnabled(), pairEnabled);
        auto* computer = child<QCheckBox>("pairComputerChoice");
        EXPECT_EQ(computer->text().toStdString(), "A computer with kestrel-agent");
        EXPECT_EQ(visible(computer), pairVisible);
        EXPECT_EQ(computer->isEnabled(), pairEnabled);
        // Cancel takes the pair button's place: shown exactly when the pair button is hidden.
        EXPECT_EQ(visible(child<QPushButton>("cancelPairingButton")), !pairVisible);
        // The dot's colour lives in its style sheet, one hex value for running and another for
        // stopped; indexOf gives -1 when the value is absent.
        EXPECT_NE(child<QLabel>("statusDot")
                      ->styleSheet()
                      .indexOf(state.isRunning ? "#34c759" : "#8e8e93"),
                  -1);
    }
}

// A device's settings open under its row, stay open across redraws, show what the relay keeps
// (asks before signing; every key, or the ones ticked, with keys the agent no longer holds),
// and send what the user ticks.
TEST_F(RelayPanelTest, ADevicesSettingsShowItsChoicesAndSendWhatIsTicked) {
    const RelayState state = withDevices();
    const QString pixel = QString::fromStdString(state.devices[0].deviceID);
    const QString iPad = QString::fromStdString(state.devices[1].deviceID);
    int keysWanted = 0;
    std::vector<std::pair<QString, bool>> approvals;
    std::vector<std::tuple<QString, QStringList, bool>> keyChoices;
    // Each lambda records a signal with its arguments, for the checks after the clicks.
    QObject::connect(&panel_, &RelayPanel::agentKeysWanted, [&] { ++keysWanted; });
    QObject::connect(&panel_, &RelayPanel::deviceApprovalChanged,
                     [&](const QString& id, bool ask) { approvals.emplace_back(id, ask); });
    QObject::connect(&panel_, &RelayPanel::deviceKeysChanged,
                     [&](const QString& id, const QStringList& keys, bool all) {
                         keyChoices.emplace_back(id, keys, all);
                     });
    panel_.setState(state);
    const auto row = [&](const QString& id) {
        return panel_.findChild<QWidget*>(QStringLiteral("device:") + id);
    };
    const auto settings = [&](const QString& id) {
        return panel_.findChild<QWidget*>(QStringLiteral("deviceSettings:") + id);
    };
    // The settings widget does not exist at all until asked for, not merely hidden.
    EXPECT_EQ(settings(pixel), nullptr) << "closed until asked for";
    QTest::mouseClick(child<QToolButton>("deviceSettingsButton", row(pixel)), Qt::LeftButton);
    // Opening the settings asks once for the agent's keys; the test then answers with
    // setAgentKeys.
    EXPECT_EQ(keysWanted, 1);
    // The agent holds two keys, one with a comment; SHA256:gone, from the device's list, is not
    // among them.
    panel_.setAgentKeys({{"SHA256:work", "ada@laptop"}, {"SHA256:other", ""}}, {});
    panel_.setState(state);  // a redraw keeps it open
    ASSERT_NE(settings(pixel), nullptr);
    const QWidget* open = settings(pixel);
    EXPECT_TRUE(child<QCheckBox>("askBeforeSigning", open)->isChecked());
    EXPECT_FALSE(child<QCheckBox>("allKeys", open)->isChecked());
    const struct {
        const char* name;
        const char* text;
        bool checked;
    } keys[] = {{"key:SHA256:work", "ada@laptop  SHA256:work", true},
                {"key:SHA256:other", "SHA256:other", false},
                {"key:SHA256:gone", "SHA256:gone (not in the agent now)", true}};
    for (const auto& key : keys) {
        SCOPED_TRACE(key.name);
        auto* box = child<QCheckBox>(key.name, open);
        EXPECT_EQ(box->text().toStdString(), key.text);
        EXPECT_EQ(box->isChecked(), key.checked);
        EXPECT_TRUE(box->isEnabled());
    }

    // Unticking ask-before-signing sends one approval change, false. Ticking SHA256:other sends
    // the agent's keys then the missing one, with the every-key flag false. Ticking every key
    // sends a second change with the flag true.
    child<QCheckBox>("askBeforeSigning", open)->click();
    child<QCheckBox>("key:SHA256:other", open)->click();
    child<QCheckBox>("allKeys", open)->click();
    EXPECT_EQ(approvals, (std::vector<std::pair<QString, bool>>{{pixel, false}}));
    ASSERT_EQ(keyChoices.size(), 2u);
    EXPECT_EQ(
        keyChoices[0],
        std::make_tuple(pixel, QStringList{"SHA256:work", "SHA256:other", "SHA256:gone"}, false));
    EXPECT_TRUE(std::get<2>(keyChoices[1]));

    // A device that may use every key: each key ticked, and changed only through "Every key".
    QTest::mouseClick(child<QToolButton>("deviceSettingsButton", row(iPad)), Qt::LeftButton);
    // A device whose key list is nullopt may use every key: each key box is ticked and disabled.
    ASSERT_NE(settings(iPad), nullptr);
    EXPECT_FALSE(child<QCheckBox>("askBeforeSigning", settings(iPad))->isChecked());
    EXPECT_TRUE(child<QCheckBox>("allKeys", settings(iPad))->isChecked());
    EXPECT_TRUE(child<QCheckBox>("key:SHA256:other", settings(iPad))->isChecked());
    EXPECT_FALSE(child<QCheckBox>("key:SHA256:other", settings(iPad))->isEnabled());
    // A second click on the same button closes the settings and removes the widget.
    QTest::mouseClick(child<QToolButton>("deviceSettingsButton", row(iPad)), Qt::LeftButton);
    EXPECT_EQ(settings(iPad), nullptr);
}

TEST_F(RelayPanelTest, ThePairButtonAsksForACodeOfTheKindChosen) {
    std::vector<bool> requests;
    QObject::connect(&panel_, &RelayPanel::pairRequested,
                     [&](bool forComputer) { requests.push_back(forComputer); });
    panel_.setState(running());
    auto* pair = child<QPushButton>("pairButton");
    // pairRequested carries the computer choice as it stands at the click: false the first time,
    // true after it is ticked.
    QTest::mouseClick(pair, Qt::LeftButton);
    child<QCheckBox>("pairComputerChoice")->setChecked(true);
    QTest::mouseClick(pair, Qt::LeftButton);
    EXPECT_EQ(requests, (std::vector<bool>{false, true}));
}

TEST_F(RelayPanelTest, DeviceRowsInPairingOrderAndAHeldDeviceWithItsAnswers) {
    const RelayState state = withDevices();
    panel_.setState(state);

    // Only direct children of "devices" named "device:…" count as rows, in the order of the
    // state's list.
    const auto rows = child<QWidget>("devices")->findChildren<QWidget*>(
        QRegularExpression("^device:"), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(rows.size(), 3);
    const struct {
        std::string name, usage;
        bool held;
    } expected[] = {{"Pixel 8", "used 2 hours ago", false},
                    {"iPad", "never used", false},
                    {"Unknown phone", "never used", true}};
    for (int index = 0; index < 3; ++index) {
        const QWidget* row = rows[index];
        SCOPED_TRACE(expected[index].name);
        EXPECT_EQ(row->objectName().toStdString(), "device:" + state.devices[index].deviceID);
        EXPECT_EQ(child<QLabel>("deviceName", row)->text().toStdString(), expected[index].name);
        EXPECT_EQ(child<QLabel>("usageLine", row)->text().toStdString(), expected[index].usage);
        // A held device gets the evidence line and text buttons Allow and Revoke; the others get
        // an icon button under the same name, with a tooltip, and no Allow.
        if (expected[index].held) {
            EXPECT_EQ(child<QLabel>("evidence", row)->text().toStdString(),
                      state.devices[index].evidence[0]);
            EXPECT_EQ(child<QPushButton>("allowButton", row)->text(), "Allow");
            EXPECT_EQ(child<QPushButton>("revokeButton", row)->text(), "Revoke");
        } else {
            const auto* trash = child<QToolButton>("revokeButton", row);
            EXPECT_EQ(trash->toolTip(), "Revoke this device");
            EXPECT_FALSE(trash->icon().isNull());
            EXPECT_EQ(row->findChild<QPushButton*>("allowButton"), nullptr);
        }
    }
    // The "None yet." label is removed, not just hidden, once devices are listed.
    EXPECT_EQ(panel_.findChild<QLabel*>("noDevices"), nullptr);
}

// The trash button, and a held device's Revoke, ask first, naming the device clicked. Only the
// question's Revoke sends the revoke, once it takes clicks, and only while the device is still
// listed; Enter, Escape and closing the question cancel. Rows drawn afresh while the question is
// up (each state the relay sends) leave it answering for the device it named.
TEST_F(RelayPanelTest, ARevokeAsksFirstAndOnlyItsRevokeButtonRevokesTheDeviceClicked) {
    const RelayState state = withDevices();
    const QString iPad = QString::fromStdString(state.devices[1].deviceID);
    const QString held = QString::fromStdString(state.devices[2].deviceID);
    RelayState iPadGone = state;
    // Drops index 1, the iPad, to stand for a device revoked elsewhere while the question is up.
    iPadGone.devices.erase(iPadGone.devices.begin() + 1);
    std::vector<QString> revoked;
    QObject::connect(&panel_, &RelayPanel::revokeRequested,
                     [&](const QString& deviceID) { revoked.push_back(deviceID); });

    // press and key build answers that click a named button of the question or send it one key.
    const auto press = [](const char* name) {
        return [name](QMessageBox& box) {
            QTest::mouseClick(box.findChild<QPushButton*>(name), Qt::LeftButton);
        };
    };
    const auto key = [](Qt::Key pressed) {
        return [pressed](QMessageBox& box) { QTest::keyClick(&box, pressed); };
    };
    const struct {
        const char* name;
        QString device, shownName;
        std::optional<RelayState> meanwhile;  // sent while the question is up
        std::function<void(QMessageBox&)> answer;
        std::vector<QString> revoked;
    } cases[] = {
        {"Cancel", iPad, "iPad", std::nullopt, press("cancelButton"), {}},
        {"Enter", iPad, "iPad", std::nullopt, key(Qt::Key_Return), {}},
        {"Escape", iPad, "iPad", std::nullopt, key(Qt::Key_Escape), {}},
        {"closing it", iPad, "iPad", std::nullopt, [](QMessageBox& box) { box.close(); }, {}},
        {"Revoke", iPad, "iPad", std::nullopt, press("confirmButton"), {iPad}},
        {"Revoke, held device",
         held,
         "Unknown phone",
         std::nullopt,
         press("confirmButton"),
         {held}},
        {"Revoke, rows drawn again", iPad, "iPad", state, press("confirmButton"), {iPad}},
        {"Revoke, device gone", iPad, "iPad", iPadGone, press("confirmButton"), {}},
    };
    // Each case starts from the full state with an empty record of revokes.
    for (const auto& [name, device, shownName, meanwhile, answer, expected] : cases) {
        SCOPED_TRACE(name);
        panel_.setState(state);
        revoked.clear();
        const auto ask = [&] {
            // The row is looked up again at each call, since a redraw may replace it.
            const QByteArray row = "device:" + device.toUtf8();
            QTest::mouseClick(child<QAbstractButton>("revokeButton", child<QWidget>(row.data())),
                              Qt::LeftButton);
        };
        ask();
        // Exactly one question, a child of the panel, is open.
        const auto questions = panel_.findChildren<QMessageBox*>();
        ASSERT_EQ(questions.size(), 1);
        QMessageBox& question = *questions[0];
        EXPECT_TRUE(question.isVisible());
        EXPECT_EQ(question.windowModality(), Qt::WindowModal);
        EXPECT_EQ(question.text(), "Revoke \u201C" + shownName + "\u201D?");
        EXPECT_EQ(question.informativeText(),
                  "The device will have to pair again to use this computer's agent.");
        auto* revoke = question.findChild<QPushButton*>("confirmButton");
        auto* cancel = question.findChild<QPushButton*>("cancelButton");
        ASSERT_TRUE(revoke && cancel);
        EXPECT_EQ(revoke->text(), "Revoke");
        EXPECT_EQ(question.buttonRole(revoke), QMessageBox::DestructiveRole);
        // Cancel is both the default and the escape button, which is why Enter and Escape cancel
        // in the cases above.
        EXPECT_EQ(question.defaultButton(), cancel);
        EXPECT_EQ(question.escapeButton(), cancel);
        // Plain text for every label, so a name holding markup is shown as typed.
        for (const QLabel* text : question.findChildren<QLabel*>())
            EXPECT_EQ(text->textFormat(), Qt::PlainText) << "a device's name drawn as markup";

        // The second click of a double-click, on the question or on the row: nothing.
        EXPECT_FALSE(revoke->isEnabled());
        // A click on the disabled Revoke is ignored, and a second click on the row opens no second
        // question.
        QTest::mouseClick(revoke, Qt::LeftButton);
        ask();
        EXPECT_EQ(panel_.findChildren<QMessageBox*>().size(), 1);
        EXPECT_TRUE(question.isVisible());

        if (meanwhile) {
            // Sent twice, so the rows are drawn afresh twice while the question is up; with the
            // iPad gone, the confirm must send nothing.
            panel_.setState(*meanwhile);
            panel_.setState(*meanwhile);
        }
        // qWaitFor processes events until the button enables, up to its default five seconds.
        ASSERT_TRUE(QTest::qWaitFor([&] { return revoke->isEnabled(); })) << "Revoke stays dead";
        answer(question);
        EXPECT_FALSE(question.isVisible());
        EXPECT_EQ(revoked, expected);
        // The answered question is deleted later, not at once, so its removal is waited for.
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel_.findChildren<QMessageBox*>().empty(); }))
            << "the answered question stays";
    }
}

TEST_F(RelayPanelTest, ALongSocketNameKeepsItsEndsOnOneLine) {
    // 97 characters: 52, then 40 'x', then ".sock", far wider than the panel.
    const std::string name =
        "agent-socket-with-a-name-far-too-long-for-the-panel-" + std::string(40, 'x') + ".sock";
    RelayState state = running();
    state.agentSocket = "/tmp/" + name;
    panel_.setState(state);
    // Only the name after "/tmp/" is shown, elided in the middle, so both its start and its end
    // stay visible.
    const auto* socket = child<MiddleElidedLabel>("agentSocketName");
    const QString shown = socket->text();
    EXPECT_TRUE(shown.startsWith("agent-socket")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("xx.sock")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_LE(socket->fontMetrics().horizontalAdvance(shown), socket->width());
    // The tooltip holds the whole file name, without the directory.
    EXPECT_EQ(socket->toolTip().toStdString(), name);
    // The long name must not widen the panel past its fixed width.
    EXPECT_LE(panel_.width(), RelayPanel::panelWidth);
}

// Typing outruns the relay: states that echo earlier edits must not undo later typing, while a
// change made elsewhere (the CLI's config set) is shown.
TEST_F(RelayPanelTest, TheSocketFieldKeepsTypingThatTheRelayHasNotEchoedYet) {
    auto* field = child<QLineEdit>("socketOverride");
    EXPECT_EQ(field->placeholderText(), "Custom socket path (optional)");
    std::vector<QString> edits;
    QObject::connect(&panel_, &RelayPanel::socketOverrideEdited,
                     [&](const QString& text) { edits.push_back(text); });
    panel_.setState(running());
    field->setFocus();
    QTest::keyClicks(field, "/a/b");
    // Each keystroke emits the field's whole text so far, not the added character.
    EXPECT_EQ(edits, (std::vector<QString>{"/", "/a", "/a/", "/a/b"}));
    // Late, repeated echoes of earlier prefixes must each leave the typed "/a/b" in place; a value
    // never typed, set from the CLI, then replaces it.
    for (const char* echoed : {"/", "/", "/a", "/a/", "/a/b", "/a/b"}) {
        RelayState state = running();
        state.socketOverride = echoed;
        panel_.setState(state);
        EXPECT_EQ(field->text(), "/a/b") << "after the echo of " << echoed;
    }
    RelayState fromCli = running();
    fromCli.socketOverride = "/elsewhere/agent.sock";
    panel_.setState(fromCli);
    EXPECT_EQ(field->text(), "/elsewhere/agent.sock");
}

}  // namespace
}  // namespace kestrel

// The tray app with a real relay in the same process (its own relay thread, file stores in a
// private HOME), a real ssh-agent, and devices that are the protocol library's client role over
// real TCP on loopback, as the phone app is. The test thread is the UI thread.

#include "app/tray/tray_app.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QTreeWidget>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "app/tray/plain_text.hpp"
#include "platform/file_secret_store.hpp"
#include "platform/file_settings_store.hpp"
#include "protocol/connection_preamble.hpp"
#include "protocol/pairing.hpp"
#include "protocol/ssh_agent_protocol.hpp"
#include "protocol/ssh_wire.hpp"
#include "relay/fake_agent.hpp"
#include "relay/relay_client.hpp"
#include "relay/sign_purpose.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/ssh_agent_fixture.hpp"
#include "tray/private_home.hpp"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using testing::PrivateHome;
using testing::SSHAgentFixture;
using testing::TemporaryDirectory;

// Notes each QApplication::quit() made while the event loop runs: the Quit event it sends.
class QuitWatcher : public QObject {
public:
    QuitWatcher() { qApp->installEventFilter(this); }
    bool asked() const noexcept { return asked_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::Quit) asked_ = true;
        return false;
    }

private:
    bool asked_ = false;
};

// The desktop's double-click interval, changed for a scope.
class DoubleClickInterval {
public:
    explicit DoubleClickInterval(int milliseconds)
        : saved_(QGuiApplication::styleHints()->mouseDoubleClickInterval()) {
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(milliseconds);
    }
    ~DoubleClickInterval() { QGuiApplication::styleHints()->setMouseDoubleClickInterval(saved_); }

private:
    int saved_;
};

class TrayAppTest : public ::testing::Test {
protected:
    TrayAppTest() : app_(TrayRelay::Options{{std::uint16_t{0}, "Tray Test", "file"}, {}}) {
        connect(&app_.relay(), &TrayRelay::stateChanged,
                [this](const RelayState& state) { state_ = state; });
        waitFor([&] { return state_.isRunning; }, "the relay to start");
        std::atomic<int> port = 0;
        app_.relay().post([&](RelayRuntime* runtime) { port = *runtime->controller().port(); });
        waitFor([&] { return port != 0; }, "the port");
        port_ = static_cast<std::uint16_t>(port.load());
        app_.showPanel();  // laid out as the user sees it, so that clicks land
    }

    template <typename Sender, typename Signal, typename Slot>
    static void connect(Sender* sender, Signal signal, Slot slot) {
        QObject::connect(sender, signal, sender, slot);
    }

    // Runs the UI's event loop and the devices' I/O until done (or fails after 20 s).
    void waitFor(const std::function<bool()>& done, const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            clientIO_.poll();
            clientIO_.restart();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("waited 20 s for " + what);
        }
    }

    template <typename T>
    T runClient(asio::awaitable<T> task) {
        std::optional<T> result;
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(
            clientIO_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
            [&](std::exception_ptr error) {
                failure = error;
                done = true;
            });
        waitFor([&] { return done; }, "a device");
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }

    asio::awaitable<asio::ip::tcp::socket> connectFrom(std::string source) {
        asio::ip::tcp::socket socket(clientIO_);
        socket.open(asio::ip::tcp::v4());
        socket.bind({asio::ip::make_address_v4(source), 0});
        co_await socket.async_connect({asio::ip::address_v4::loopback(), port_},
                                      asio::use_awaitable);
        co_return socket;
    }

    // "Pair New Device…" pressed; the code it shows.
    std::string openPairing() {
        waitFor([&] { return child<QWidget>("pairButton")->isVisible(); }, "the pair button");
        click(child<QPushButton>("pairButton"));
        return shownCode();
    }

    // A device pairing with the code on screen; returns once the panel lists it.
    PairingGrant pairDevice(const std::string& code, const std::string& name,
                            const std::string& source = "127.0.0.1") {
        const PairingGrant grant =
            runClient([](TrayAppTest* test, std::string typed, std::string deviceName,
                         std::string from) -> asio::awaitable<PairingGrant> {
                RelayClient client = co_await RelayClient::open(
                    co_await test->connectFrom(from),
                    ConnectionPreamble(ConnectionMode::pairing, std::nullopt, deviceName),
                    Pairing::bootstrapPSK(typed));
                co_return co_await client.receivePairingGrant();
            }(this, code, name, source));
        waitFor([&] { return row(grant.deviceID) && child<QWidget>("pairButton")->isVisible(); },
                "the device's row");
        return grant;
    }

    // A computer pairing through CPace, as kestrel-agent does; its grant.
    PairingGrant pairComputer(const std::string& code, const std::string& name) {
        return runClient([](TrayAppTest* test, std::string typed,
                            std::string deviceName) -> asio::awaitable<PairingGrant> {
            std::string relayName;
            RelayClient client = co_await RelayClient::openCPacePairing(
                co_await test->connectFrom("127.0.0.1"), deviceName, typed, relayName);
            co_return co_await client.receivePairingGrant();
        }(this, code, name));
    }

    // A device asking for pairing and going away, as one polling for an open code does.
    void probePairing(const std::string& source) {
        runClient([](TrayAppTest* test, std::string from) -> asio::awaitable<bool> {
            asio::ip::tcp::socket socket = co_await test->connectFrom(from);
            const Bytes preamble =
                ConnectionPreamble(ConnectionMode::pairing, std::nullopt, "Probe").serialized();
            const std::uint32_t length = htonl(static_cast<std::uint32_t>(preamble.size()));
            co_await asio::async_write(socket, asio::buffer(&length, 4), asio::use_awaitable);
            co_await asio::async_write(socket, asio::buffer(preamble), asio::use_awaitable);
            socket.shutdown(asio::ip::tcp::socket::shutdown_send);
            std::uint8_t byte = 0;
            try {
                co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
            } catch (const std::system_error&) {
            }
            co_return true;
        }(this, source));
    }

    RelayClient openPaired(const PairingGrant& grant) {
        return runClient(
            [](TrayAppTest* test, PairingGrant paired) -> asio::awaitable<RelayClient> {
                co_return co_await RelayClient::open(
                    co_await test->connectFrom("127.0.0.1"),
                    ConnectionPreamble(ConnectionMode::paired, paired.deviceID, "Device"),
                    paired.pskData);
            }(this, grant));
    }

    Bytes request(RelayClient& client, Bytes message) {
        return runClient([](RelayClient& device, Bytes body) -> asio::awaitable<Bytes> {
            co_return co_await device.agentRequest(body);
        }(client, std::move(message)));
    }

    template <typename T = QWidget>
    T* child(const QString& name, const QWidget* within = nullptr) {
        T* found = (within ? within : &app_.panel())->findChild<T*>(name);
        if (found == nullptr) throw std::runtime_error("no widget " + name.toStdString());
        return found;
    }

    QWidget* row(const UUID& deviceID) {
        return app_.panel().findChild<QWidget*>("device:" +
                                                QString::fromStdString(deviceID.uuidString()));
    }

    std::string shownCode() {
        waitFor([&] { return child<QWidget>("pairingCode")->isVisible(); }, "the code");
        return child<QLabel>("pairingCode")->text().toStdString();
    }

    // A click near the button's left edge: on a check box's box, which a click in the middle of
    // a wide row would miss.
    void click(QAbstractButton* button) {
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
    }

    // Whether the tray icon draws as the icon in this file.
    bool iconIs(const char* file) {
        const QImage shown = app_.trayIcon().icon().pixmap(32, 32).toImage();
        return !shown.isNull() && shown == QIcon(file).pixmap(32, 32).toImage();
    }

    // What read returns on the relay thread now.
    template <typename T>
    T readRelay(std::function<T(RelayRuntime&)> read) {
        std::optional<T> value;
        std::atomic<bool> done = false;
        app_.relay().post([&](RelayRuntime* runtime) {
            value = read(*runtime);
            done = true;
        });
        waitFor([&] { return done.load(); }, "the relay thread");
        return *value;
    }

    std::size_t relayConnections() {
        return readRelay<std::size_t>(
            [](RelayRuntime& runtime) { return runtime.controller().listener()->sessionCount(); });
    }

    std::size_t pairedAtRelay() {
        return readRelay<std::size_t>(
            [](RelayRuntime& runtime) { return runtime.controller().store().metadata().size(); });
    }

    bool keyStored(const PairingGrant& grant) {
        return FileSecretStore()
            .load(RelayController::keyService, grant.deviceID.uuidString())
            .has_value();
    }

    // The question up now (a revoke's or quitting's), or none.
    static QMessageBox* question() {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(window);
            if (box != nullptr && box->isVisible()) return box;
        }
        return nullptr;
    }

    // Answers the question that comes up with one of its buttons, once that takes clicks; what
    // it asked, its two lines joined by a space.
    std::string answerQuestion(const char* button) {
        waitFor([&] { return question() != nullptr; }, "the question");
        QMessageBox* box = question();
        const std::string asked = (box->text() + " " + box->informativeText()).toStdString();
        auto* chosen = box->findChild<QPushButton*>(button);
        if (chosen == nullptr) throw std::runtime_error(std::string("no button ") + button);
        waitFor([&] { return chosen->isEnabled(); }, "the button to take clicks");
        QTest::mouseClick(chosen, Qt::LeftButton);
        waitFor([&] { return question() == nullptr; }, "the question to go");
        return asked;
    }

    // Runs the application's event loop as main() does, and drive from inside it; whether the
    // app quit by then (QApplication::quit, every window closing and the loop ending).
    bool quitsWhile(const std::function<void()>& drive) {
        QuitWatcher quit;
        std::exception_ptr failure;
        // Fires only when a quit was asked and did not go through: a window stayed open.
        QTimer stuck;
        stuck.setSingleShot(true);
        QObject::connect(&stuck, &QTimer::timeout, [] { QApplication::exit(2); });
        QTimer::singleShot(0, &stuck, [&] {
            try {
                drive();
            } catch (...) {
                failure = std::current_exception();
            }
            if (quit.asked() && !failure) {
                stuck.start(std::chrono::seconds(20));
            } else {
                QApplication::exit(1);
            }
        });
        const int code = QApplication::exec();
        if (failure) std::rethrow_exception(failure);
        EXPECT_NE(code, 2) << "quitting was asked but the app did not quit";
        return code == 0;
    }

    void useAgent(const std::string& path) {
        app_.relay().setSocketOverride(QString::fromStdString(path));
        waitFor([&] { return state_.agentSocket == path; }, "the socket override");
    }

    PrivateHome home_;
    SSHAgentFixture agent_;
    TrayApp app_;
    RelayState state_;
    std::uint16_t port_ = 0;
    asio::io_context clientIO_;
};

TEST_F(TrayAppTest, PairUseAndRevokeADeviceFromThePanel) {
    QWidget& panel = app_.panel();
    EXPECT_EQ(child<QLabel>("statusTitle")->text(), "Relay running");
    EXPECT_EQ(child<QLabel>("relayName")->text(), "Tray Test");
    EXPECT_TRUE(child<QLabel>("noDevices")->isVisibleTo(&panel));

    // Pairing opens and cancels.
    EXPECT_EQ(openPairing().size(), 6u);
    click(child<QPushButton>("cancelPairingButton"));
    waitFor([&] { return child<QWidget>("pairButton")->isVisibleTo(&panel); }, "pairing to close");
    EXPECT_FALSE(state_.pairingCode);

    // A device pairs with the code on screen and shows up, never used yet.
    const PairingGrant grant = pairDevice(openPairing(), "Pixel 8");
    EXPECT_EQ(child<QLabel>("deviceName", row(grant.deviceID))->text(), "Pixel 8");
    EXPECT_EQ(child<QLabel>("usageLine", row(grant.deviceID))->text(), "never used");
    EXPECT_TRUE(child<QWidget>("pairButton")->isVisibleTo(&panel));

    // The path typed into the field is stored with each keystroke and picks the agent at once.
    auto* field = child<QLineEdit>("socketOverride");
    field->setFocus();
    QTest::keyClicks(field, QString::fromStdString(agent_.socketPath()));
    waitFor([&] { return state_.agentSocket == agent_.socketPath(); }, "the typed path");
    EXPECT_EQ(child<QLabel>("agentSocketName")->text(), "agent.sock");
    EXPECT_EQ(FileSettingsStore().value("socketOverride"), nlohmann::json(agent_.socketPath()));
    QTest::keyClick(field, Qt::Key_Backspace);
    waitFor([&] { return !state_.agentSocket; }, "the shortened path");
    EXPECT_EQ(child<QLabel>("agentSocketName")->text(), "not found");
    EXPECT_EQ(FileSettingsStore().value("socketOverride"),
              nlohmann::json(agent_.socketPath().substr(0, agent_.socketPath().size() - 1)));
    QTest::keyClick(field, 'k');

    // Once used, the row says when.
    RelayClient device = openPaired(grant);
    const Bytes answer = request(device, SSHAgentProtocol::encodeRequestIdentities());
    EXPECT_EQ(
        SSHAgentProtocol::decodeIdentitiesAnswer(SSHAgentProtocol::deframe(answer)->body).size(),
        1u);
    waitFor(
        [&] { return child<QLabel>("usageLine", row(grant.deviceID))->text().startsWith("used "); },
        "the usage line");

    // The trash button asks first. Cancel keeps the device, served on the same connection.
    ASSERT_TRUE(keyStored(grant));
    const std::string asked =
        "Revoke \u201CPixel 8\u201D? The device will have to pair again to use this computer's "
        "agent.";
    click(child<QToolButton>("revokeButton", row(grant.deviceID)));
    EXPECT_EQ(answerQuestion("cancelButton"), asked);
    EXPECT_NE(request(device, SSHAgentProtocol::encodeRequestIdentities()),
              SSHAgentProtocol::encodeFailure());
    EXPECT_TRUE(keyStored(grant));
    EXPECT_NE(row(grant.deviceID), nullptr);

    // Revoke: the row, the key and the connection go.
    click(child<QToolButton>("revokeButton", row(grant.deviceID)));
    EXPECT_EQ(answerQuestion("confirmButton"), asked);
    waitFor([&] { return row(grant.deviceID) == nullptr; }, "the row to go");
    EXPECT_TRUE(child<QLabel>("noDevices")->isVisibleTo(&panel));
    EXPECT_FALSE(FileSecretStore().load(RelayController::keyService, grant.deviceID.uuidString()))
        << "the device's key is still stored";
    EXPECT_THROW(openPaired(grant), std::system_error);
}

// A double-click on a device's trash button, as a user made it: the first click asks about that
// device, and the second asks nothing more and lands on the question's Revoke before it takes
// clicks. Confirmed, the question revokes exactly the device it named; the row that then slides
// under the pointer stays.
TEST_F(TrayAppTest, ADoubleClickOnATrashButtonAsksOnceAndNeverRevokesTheRowBelow) {
    const PairingGrant first = pairDevice(openPairing(), "Phone");
    const PairingGrant second = pairDevice(openPairing(), "Tablet");
    QWidget& panel = app_.panel();
    auto* trash = child<QToolButton>("revokeButton", row(first.deviceID));
    const QPoint pointer = trash->mapTo(&panel, trash->rect().center());
    ASSERT_LT(pointer.y(), row(second.deviceID)->mapTo(&panel, QPoint()).y()) << "rows reordered";
    {
        // However slow this machine, Revoke does not take clicks yet when the second one comes.
        const DoubleClickInterval slowUser(3'600'000);
        QTest::mouseDClick(panel.windowHandle(), Qt::LeftButton, {}, pointer);
        QMessageBox* box = question();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "Revoke \u201CPhone\u201D?");
        const QWidget* revoke = box->findChild<QPushButton*>("confirmButton");
        QTest::mouseClick(box->windowHandle(), Qt::LeftButton, {},
                          revoke->mapTo(box, revoke->rect().center()));
        EXPECT_EQ(question(), box);
        answerQuestion("cancelButton");
    }
    EXPECT_EQ(pairedAtRelay(), 2u);

    QTest::mouseClick(panel.windowHandle(), Qt::LeftButton, {}, pointer);
    EXPECT_EQ(answerQuestion("confirmButton"),
              "Revoke \u201CPhone\u201D? The device will have to pair again to use this "
              "computer's agent.");
    waitFor([&] { return row(first.deviceID) == nullptr; }, "the row to go");
    panel.layout()->activate();
    EXPECT_EQ(panel.childAt(pointer), child<QToolButton>("revokeButton", row(second.deviceID)))
        << "the next row did not come under the pointer";
    EXPECT_EQ(pairedAtRelay(), 1u);
    EXPECT_FALSE(keyStored(first));
    EXPECT_TRUE(keyStored(second));
    EXPECT_EQ(question(), nullptr);
}

// A device that was connected and has gone, and no question waiting: Quit quits at once. The
// relay sends no state when a connection ends, so the last state still counts it.
TEST_F(TrayAppTest, QuitWithNothingConnectedQuitsWithoutAsking) {
    const PairingGrant grant = pairDevice(openPairing(), "Phone");
    {
        const RelayClient device = openPaired(grant);
        waitFor([&] { return state_.connections >= 1; }, "a state that counts the connection");
    }
    waitFor([&] { return relayConnections() == 0; }, "the connections to close");
    ASSERT_GE(state_.connections, 1u) << "the last state no longer counts a connection gone";
    bool asked = false;
    EXPECT_TRUE(quitsWhile([&] {
        click(child<QPushButton>("quitButton"));
        waitFor(
            [&] {
                asked = asked || question() != nullptr;
                return !child<QWidget>("quitButton")->isVisible();
            },
            "the windows to close");
    }));
    EXPECT_FALSE(asked) << "asked before quitting";
}

// Quit while a device is connected asks first, from the panel and from the icon's menu; Cancel
// leaves the device served. With a signature question waiting as well, the question says so, and
// Quit quits.
TEST_F(TrayAppTest, QuitWhileADeviceIsConnectedAsksFirst) {
    useAgent(agent_.socketPath());
    const PairingGrant grant = pairDevice(openPairing(), "Phone");
    RelayClient device = openPaired(grant);
    const auto identities = SSHAgentProtocol::decodeIdentitiesAnswer(
        SSHAgentProtocol::deframe(request(device, SSHAgentProtocol::encodeRequestIdentities()))
            ->body);
    ASSERT_EQ(identities.size(), 1u);
    waitFor([&] { return relayConnections() == 1; }, "the pairing connection to close");
    QAction* quitAction = nullptr;
    for (QAction* action : app_.menu().actions())
        if (action->text() == QStringLiteral("Quit Relay")) quitAction = action;
    ASSERT_NE(quitAction, nullptr);

    auto signature = std::make_shared<std::optional<Bytes>>();
    const std::string connected = "Quit the relay? 1 device connection is open and will be closed.";
    EXPECT_TRUE(quitsWhile([&] {
        click(child<QPushButton>("quitButton"));
        EXPECT_EQ(answerQuestion("cancelButton"), connected);
        quitAction->trigger();
        EXPECT_EQ(answerQuestion("cancelButton"), connected);
        EXPECT_EQ(SSHAgentProtocol::decodeIdentitiesAnswer(
                      SSHAgentProtocol::deframe(
                          request(device, SSHAgentProtocol::encodeRequestIdentities()))
                          ->body)
                      .size(),
                  1u);

        readRelay<bool>([&](RelayRuntime& runtime) {
            return runtime.controller().setDeviceSettings(
                grant.deviceID, {DeviceSettings::Approval::ask, std::nullopt});
        });
        asio::co_spawn(
            clientIO_,
            [&device, signature,
             sign = SSHAgentProtocol::encodeSignRequest(identities[0].keyBlob, toBytes("commit"),
                                                        {})]() -> asio::awaitable<void> {
                *signature = co_await device.agentRequest(sign);
            },
            asio::detached);
        waitFor([&] { return !app_.approvals().empty(); }, "the signature question");
        quitAction->trigger();
        EXPECT_EQ(
            answerQuestion("confirmButton"),
            connected + " 1 signature request is waiting for your answer and will be refused.");
    }));
    // The relay runs until the app goes: the request still waiting is answered here.
    ASSERT_EQ(app_.approvals().size(), 1u);
    app_.relay().answerApproval(app_.approvals().begin()->first,
                                static_cast<int>(ApprovalDecision::deny));
    waitFor([&] { return signature->has_value(); }, "the signature's answer");
}

// "A computer with kestrel-agent": the code takes only CPace; the phone app's exchange is
// refused, and the computer that pairs after it is held.
TEST_F(TrayAppTest, ACodeForAComputerPairsOnlyThroughCPace) {
    click(child<QCheckBox>("pairComputerChoice"));
    const std::string code = openPairing();
    waitFor([&] { return state_.pairingForComputer; }, "a code for a computer");
    EXPECT_EQ(child<QLabel>("codeHint")->text(),
              "Enter this in kestrel-agent pair on the computer.");
    EXPECT_THROW(pairDevice(code, "Phone"), std::system_error);
    EXPECT_EQ(shownCode(), code) << "the refused exchange made no guess";
    ASSERT_EQ(code.size(), 9u) << "eight digits in two groups: " << code;
    EXPECT_EQ(code[4], ' ') << code;
    const PairingGrant grant = pairComputer(code.substr(0, 4) + code.substr(5), "Laptop");
    waitFor([&] { return row(grant.deviceID) != nullptr; }, "the computer's row");
    EXPECT_EQ(child<QLabel>("evidence", row(grant.deviceID))->text().toStdString(),
              "1 pairing attempt from 127.0.0.1 while this code was open");
}

TEST_F(TrayAppTest, AHeldDeviceShowsWhyAndUsesTheAgentOnceAllowed) {
    useAgent(agent_.socketPath());
    const std::string code = openPairing();
    probePairing("127.0.0.3");  // someone else asks while the code is open
    const PairingGrant grant = pairDevice(code, "Phone");
    EXPECT_TRUE(state_.hasHeldDevice());
    EXPECT_TRUE(iconIs(":/kestrel/kestrel-relay-attention.svg")) << "the icon shows no waiting";
    EXPECT_EQ(child<QLabel>("evidence", row(grant.deviceID))->text().toStdString(),
              "1 pairing attempt from 127.0.0.3 while this code was open");
    RelayClient device = openPaired(grant);
    EXPECT_EQ(request(device, SSHAgentProtocol::encodeRequestIdentities()),
              SSHAgentProtocol::encodeFailure())
        << "a held device reached the agent";

    click(child<QPushButton>("allowButton", row(grant.deviceID)));
    waitFor([&] { return !state_.hasHeldDevice(); }, "the device to be allowed");
    EXPECT_TRUE(iconIs(":/kestrel/kestrel-relay.svg"));
    EXPECT_NE(row(grant.deviceID)->findChild<QToolButton*>("revokeButton"), nullptr);
    EXPECT_EQ(row(grant.deviceID)->findChild<QWidget*>("allowButton"), nullptr);
    EXPECT_NE(request(device, SSHAgentProtocol::encodeRequestIdentities()),
              SSHAgentProtocol::encodeFailure());
}

// Device A signs through an agent that holds its request; device B signs through the real agent
// meanwhile. One notice, naming A, stays up through B's answer and goes with A's.
TEST_F(TrayAppTest, OverlappingSignaturesShareOneNotice) {
    const PairingGrant first = pairDevice(openPairing(), "Device A");
    const PairingGrant second = pairDevice(openPairing(), "Device B");
    RelayClient a = openPaired(first);
    RelayClient b = openPaired(second);
    useAgent(agent_.socketPath());
    const auto identities = SSHAgentProtocol::decodeIdentitiesAnswer(
        SSHAgentProtocol::deframe(request(b, SSHAgentProtocol::encodeRequestIdentities()))->body);
    ASSERT_EQ(identities.size(), 1u);
    const Bytes sign =
        SSHAgentProtocol::encodeSignRequest(identities[0].keyBlob, toBytes("commit"), {});

    const TemporaryDirectory sockets;
    const std::string holdingPath = (sockets.path() / "holding.sock").string();
    auto holding = std::make_unique<testing::ScriptedAgentFake>(
        holdingPath, testing::ScriptedAgentFake::Script{.reply = {}, .holdOpen = true});
    useAgent(holdingPath);
    std::optional<Bytes> firstAnswer;
    asio::co_spawn(
        clientIO_, [&]() -> asio::awaitable<void> { firstAnswer = co_await a.agentRequest(sign); },
        asio::detached);
    SignatureNoticeWindow& notice = app_.notice();
    waitFor([&] { return notice.isVisible(); }, "the notice");
    EXPECT_EQ(notice.windowTitle(), "SSH Signature Request");
    // 380 wide, and taller than 150 only for what the signature is for.
    EXPECT_EQ(notice.width(), 380);
    EXPECT_GE(notice.height(), 150);
    EXPECT_EQ(notice.findChild<QLabel*>("detailText")->text().remove(QChar(0x200B)).toStdString(),
              "sign 6 bytes of data with \u201C" + identities[0].comment + "\u201D " +
                  keyFingerprint(identities[0].keyBlob).value());
    EXPECT_TRUE(notice.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(notice.findChild<QLabel*>("deviceText")->text().toStdString(),
              "\u201CDevice A\u201D is connecting and needs to sign with a key in your agent.");
    EXPECT_FALSE(notice.findChild<QLabel*>("onePasswordText")->isVisibleTo(&notice))
        << "1Password is not the agent here";

    useAgent(agent_.socketPath());
    const Bytes secondAnswer = request(b, sign);
    EXPECT_EQ(SSHAgentProtocol::messageType(SSHAgentProtocol::deframe(secondAnswer)->body),
              SSHAgentMessageType::signResponse);
    QCoreApplication::processEvents();
    EXPECT_TRUE(notice.isVisible()) << "B's answer took down the notice A still needs";
    EXPECT_NE(notice.findChild<QLabel*>("deviceText")->text().indexOf("Device A"), -1);

    holding.reset();  // the holding agent goes away: A gets its failure answer
    waitFor([&] { return firstAnswer.has_value(); }, "A's answer");
    EXPECT_EQ(*firstAnswer, SSHAgentProtocol::encodeFailure());
    waitFor([&] { return !notice.isVisible(); }, "the notice to go");
}

// A device set to ask: its question says what is signed; Deny fails the request, "Allow for 10
// Minutes" lets it and the next one through without asking; the icon's menu opens the recent
// activity with all of it, newest first.
TEST_F(TrayAppTest, AnAskingDeviceIsAnsweredFromItsQuestionAndShowsInTheActivity) {
    const PairingGrant grant = pairDevice(openPairing(), "Asking Phone");
    RelayClient device = openPaired(grant);
    useAgent(agent_.socketPath());
    std::atomic<bool> set = false;
    app_.relay().post([&](RelayRuntime* runtime) {
        runtime->controller().setDeviceSettings(grant.deviceID,
                                                {DeviceSettings::Approval::ask, std::nullopt});
        set = true;
    });
    waitFor([&] { return set.load(); }, "the setting");
    const auto identities = SSHAgentProtocol::decodeIdentitiesAnswer(
        SSHAgentProtocol::deframe(request(device, SSHAgentProtocol::encodeRequestIdentities()))
            ->body);
    ASSERT_EQ(identities.size(), 1u);
    const Bytes sign =
        SSHAgentProtocol::encodeSignRequest(identities[0].keyBlob, toBytes("commit"), {});
    const std::string detail = "sign 6 bytes of data with \u201C" + identities[0].comment +
                               "\u201D " + keyFingerprint(identities[0].keyBlob).value();
    const auto isSignature = [](const Bytes& answer) {
        return SSHAgentProtocol::messageType(SSHAgentProtocol::deframe(answer)->body) ==
               SSHAgentMessageType::signResponse;
    };
    const auto askAndAnswer = [&](const char* button) {
        std::optional<Bytes> answer;
        asio::co_spawn(
            clientIO_,
            [&]() -> asio::awaitable<void> { answer = co_await device.agentRequest(sign); },
            asio::detached);
        waitFor([&] { return !app_.approvals().empty(); }, "the question");
        SignatureApprovalWindow& question = *app_.approvals().begin()->second;
        EXPECT_TRUE(question.isVisible());
        EXPECT_TRUE(question.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_EQ(
            question.findChild<QLabel*>("questionText")->text().remove(QChar(0x200B)).toStdString(),
            "\u201CAsking Phone\u201D asks to " + detail + ".");
        // Keys typed while it is up answer nothing; only a click does.
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Escape})
            QTest::keyClick(&question, key);
        EXPECT_TRUE(question.findChild<QPushButton*>("allowButton")->isEnabled());
        EXPECT_EQ(app_.approvals().size(), 1u);
        QTest::mouseClick(question.findChild<QPushButton*>(button), Qt::LeftButton);
        waitFor([&] { return answer.has_value(); }, "the answer");
        waitFor([&] { return app_.approvals().empty(); }, "the question to go");
        return *answer;
    };
    EXPECT_EQ(askAndAnswer("denyButton"), SSHAgentProtocol::encodeFailure());
    EXPECT_TRUE(isSignature(askAndAnswer("allowForTenMinutesButton")));
    EXPECT_TRUE(isSignature(request(device, sign)));
    EXPECT_TRUE(app_.approvals().empty()) << "asked again within the 10 minutes";

    QAction* recent = nullptr;
    for (QAction* action : app_.menu().actions())
        if (action->text() == QStringLiteral("Recent activity\u2026")) recent = action;
    ASSERT_NE(recent, nullptr);
    recent->trigger();
    const QTreeWidget& table = app_.activityWindow().table();
    waitFor([&] { return table.topLevelItemCount() == 4; }, "the activity");
    EXPECT_TRUE(app_.activityWindow().isVisible());
    const auto cell = [&](int row, int column) {
        return table.topLevelItem(row)->text(column).toStdString();
    };
    EXPECT_EQ(cell(0, 1), "Asking Phone");
    EXPECT_EQ(cell(0, 2), "sign: " + detail);
    EXPECT_EQ(cell(0, 3), "answered");
    EXPECT_EQ(cell(2, 3), "denied (by the user)");
    EXPECT_EQ(cell(3, 2), "list keys");
    // It follows new requests while open.
    request(device, SSHAgentProtocol::encodeRequestIdentities());
    waitFor([&] { return table.topLevelItemCount() == 5; }, "the new request");
}

// What a person sees of a text drawn in this format: the characters as they are when it is plain,
// else what Qt makes of it as markup. A tool tip is drawn as a label in Qt::AutoText.
QString shownText(const QString& text, Qt::TextFormat format) {
    QTextDocument document;
    if (format == Qt::MarkdownText) {
        document.setMarkdown(text);
    } else if (format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text))) {
        document.setHtml(text);
    } else {
        return text;
    }
    return document.toPlainText();
}

QString shownText(const QLabel& label) {
    // Without the break opportunities the signature windows put into key fingerprints.
    return shownText(label.text(), label.textFormat()).remove(QChar(0x200B));
}

TEST(PlainToolTipTest, ATipShowsItsTextAsItIs) {
    for (const QString& text : {
             QStringLiteral("<b>git</b><br>answered: allowed by you"),
             QStringLiteral("&lt;b&gt; is no tag, and &amp; no entity"),
             QStringLiteral("<p>two  spaces,\na break\n\n\nand three</p>"),
             QStringLiteral("<!DOCTYPE html><title>x</title>"),
             QStringLiteral("x < y & z, as it stands"),
             QStringLiteral("Revoke this device"),
             QString(),
         }) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(shownText(plainToolTip(text), Qt::AutoText), text);
        if (!Qt::mightBeRichText(text)) {
            EXPECT_EQ(plainToolTip(text), text) << "changed";
        }
    }
}

// Every label of a window draws plain text, and every tool tip shows its text as it is: a widget
// added later that forgets to is caught here, whatever it shows.
void expectPlainThroughout(const QWidget& window) {
    for (const QLabel* label : window.findChildren<QLabel*>()) {
        if (label->windowType() == Qt::ToolTip) continue;  // Qt's own, checked as a tool tip
        EXPECT_EQ(label->textFormat(), Qt::PlainText)
            << window.objectName().toStdString() << ": " << label->objectName().toStdString();
    }
    std::vector<std::pair<std::string, QString>> tips;
    for (const QWidget* widget : window.findChildren<QWidget*>())
        tips.emplace_back(widget->objectName().toStdString(), widget->toolTip());
    for (const QTreeWidget* tree : window.findChildren<QTreeWidget*>()) {
        for (int row = 0; row < tree->topLevelItemCount(); ++row)
            for (int column = 0; column < tree->columnCount(); ++column)
                tips.emplace_back("row " + std::to_string(row),
                                  tree->topLevelItem(row)->toolTip(column));
    }
    for (const auto& [where, tip] : tips)
        EXPECT_EQ(plainToolTip(shownText(tip, Qt::AutoText)), tip)
            << window.objectName().toStdString() << ": " << where;
}

// Markup in everything a device chooses (its name, the user it logs in as, the namespace it
// signs for) and in the key's comment: each widget that shows them shows the characters, never
// bold type or a line break of their own. The sign requests are the protocol library's, so what
// the relay reads from them is what a device would make it read.
TEST_F(TrayAppTest, MarkupFromADeviceIsShownAsTheCharactersItIs) {
    const std::string deviceName = "<b>Phone</b><br>allowed by you";
    const std::string user = "<i>root</i><br>answered: allowed by you";
    const std::string space = "<b>git</b><br>answered: allowed by you";
    const std::string comment = "<b>work</b> &amp; key";
    const fs::path keyFile = agent_.directory() / "markup-key";
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment,
                                   "-f", keyFile.string()},
          std::vector<std::string>{"ssh-add", keyFile.string()}}) {
        const auto output = agent_.runWithAgent(command);
        ASSERT_EQ(output.exitStatus, 0) << output.standardError;
    }

    // What each widget showed, and what it should have, gathered while the windows are up.
    struct Shown {
        std::string where;
        QString shows;
        std::string expected;
    };
    std::vector<Shown> shown;
    const auto quoted = [](const std::string& text) { return "\u201C" + text + "\u201D"; };

    // Held: another device tries the code just used, and the evidence names this one.
    const PairingGrant grant = pairDevice(openPairing(), deviceName);
    probePairing("127.0.0.3");
    waitFor(
        [&] { return row(grant.deviceID) && row(grant.deviceID)->findChild<QLabel*>("evidence"); },
        "the device to be held");
    shown.push_back({"panel: device name",
                     shownText(*child<QLabel>("deviceName", row(grant.deviceID))), deviceName});
    shown.push_back({"panel: evidence", shownText(*child<QLabel>("evidence", row(grant.deviceID))),
                     "another device (127.0.0.3) tried this code after " + quoted(deviceName) +
                         " used it; if " + quoted(deviceName) + " is not yours, revoke it"});
    shown.push_back({"tray icon", shownText(app_.trayIcon().toolTip(), Qt::AutoText),
                     "Kestrel Agent Relay: a device waits for approval"});
    expectPlainThroughout(app_.panel());
    click(child<QPushButton>("allowButton", row(grant.deviceID)));
    waitFor([&] { return !state_.hasHeldDevice(); }, "the device to be allowed");

    // Set to ask first; it signs a login and, through an agent that holds the request so that
    // the notice stays up, an SSHSIG.
    RelayClient device = openPaired(grant);
    useAgent(agent_.socketPath());
    std::atomic<bool> set = false;
    app_.relay().post([&](RelayRuntime* runtime) {
        runtime->controller().setDeviceSettings(grant.deviceID,
                                                {DeviceSettings::Approval::ask, std::nullopt});
        set = true;
    });
    waitFor([&] { return set.load(); }, "the setting");
    std::optional<SSHAgentIdentity> key;
    for (const SSHAgentIdentity& identity : SSHAgentProtocol::decodeIdentitiesAnswer(
             SSHAgentProtocol::deframe(request(device, SSHAgentProtocol::encodeRequestIdentities()))
                 ->body))
        if (identity.comment == comment) key = identity;
    ASSERT_TRUE(key) << "the agent does not list the key";
    const std::string keyText =
        " with " + quoted(comment) + " " + keyFingerprint(key->keyBlob).value();

    SSHWireWriter login;
    login.writeString(Bytes(32, 0xA5));  // the session identifier
    login.writeByte(50);                 // SSH_MSG_USERAUTH_REQUEST
    login.writeString(user);
    login.writeString("ssh-connection");
    login.writeString("publickey");
    login.writeByte(1);
    login.writeString("ssh-ed25519");
    login.writeString(key->keyBlob);
    SSHWireWriter signature;
    signature.writeString(space);
    signature.writeString("");  // reserved
    signature.writeString("sha512");
    signature.writeString(Bytes(64, 0x11));
    Bytes sshsig = toBytes("SSHSIG");
    sshsig.insert(sshsig.end(), signature.bytes().begin(), signature.bytes().end());
    const std::string loginDetail = "log in as " + quoted(user) + keyText;
    const std::string sshsigDetail = "sign for " + quoted(space) + keyText;

    // Sends a sign request, notes what its question shows and allows it; the answer comes later.
    const auto askAndAllow = [&](const Bytes& data, const std::string& what,
                                 const std::string& detail) {
        auto answer = std::make_shared<std::optional<Bytes>>();
        asio::co_spawn(
            clientIO_,
            [&device, answer,
             message = SSHAgentProtocol::encodeSignRequest(key->keyBlob, data, {})]()
                -> asio::awaitable<void> { *answer = co_await device.agentRequest(message); },
            asio::detached);
        waitFor([&] { return !app_.approvals().empty(); }, "the question");
        SignatureApprovalWindow& question = *app_.approvals().begin()->second;
        shown.push_back({"question: " + what,
                         shownText(*question.findChild<QLabel*>("questionText")),
                         quoted(deviceName) + " asks to " + detail + "."});
        expectPlainThroughout(question);
        QTest::mouseClick(question.findChild<QPushButton*>("allowButton"), Qt::LeftButton);
        waitFor([&] { return app_.approvals().empty(); }, "the question to go");
        return answer;
    };
    const auto loginAnswer = askAndAllow(login.data(), "login", loginDetail);
    waitFor([&] { return loginAnswer->has_value(); }, "the login's signature");

    const TemporaryDirectory sockets;
    const std::string holdingPath = (sockets.path() / "holding.sock").string();
    auto holding = std::make_unique<testing::ScriptedAgentFake>(
        holdingPath, testing::ScriptedAgentFake::Script{.reply = {}, .holdOpen = true});
    useAgent(holdingPath);
    const auto sshsigAnswer = askAndAllow(sshsig, "SSHSIG", sshsigDetail);
    SignatureNoticeWindow& notice = app_.notice();
    waitFor([&] { return notice.isVisible(); }, "the notice");
    shown.push_back(
        {"notice: device", shownText(*notice.findChild<QLabel*>("deviceText")),
         quoted(deviceName) + " is connecting and needs to sign with a key in your agent."});
    shown.push_back(
        {"notice: detail", shownText(*notice.findChild<QLabel*>("detailText")), sshsigDetail});
    expectPlainThroughout(notice);
    holding.reset();
    waitFor([&] { return sshsigAnswer->has_value(); }, "the SSHSIG's answer");

    // The activity: each row's cells, and the tool tip the request cell shows when the pointer
    // rests on it.
    app_.showActivity();
    const QTreeWidget& table = app_.activityWindow().table();
    const auto rowOf = [&](const std::string& request) -> QTreeWidgetItem* {
        for (int index = 0; index < table.topLevelItemCount(); ++index)
            if (table.topLevelItem(index)->text(2).toStdString() == request)
                return table.topLevelItem(index);
        return nullptr;
    };
    waitFor([&] { return rowOf("sign: " + sshsigDetail) != nullptr; }, "the activity");
    const std::pair<std::string, std::string> signs[] = {{"login", loginDetail},
                                                         {"SSHSIG", sshsigDetail}};
    for (const auto& [what, detail] : signs) {
        QTreeWidgetItem* item = rowOf("sign: " + detail);
        ASSERT_NE(item, nullptr) << what;
        shown.push_back({"activity: device of the " + what, item->text(1), deviceName});
        const QRect cell =
            table.visualRect(table.model()->index(table.indexOfTopLevelItem(item), 2));
        QHelpEvent hover(QEvent::ToolTip, cell.center(),
                         table.viewport()->mapToGlobal(cell.center()));
        QApplication::sendEvent(table.viewport(), &hover);
        shown.push_back({"activity: tool tip of the " + what,
                         shownText(QToolTip::text(), Qt::AutoText), "sign: " + detail});
        QToolTip::hideText();
    }
    expectPlainThroughout(app_.activityWindow());

    for (const auto& [where, shows, expected] : shown) {
        SCOPED_TRACE(where);
        EXPECT_EQ(shows.toStdString(), expected);
    }
}

TEST_F(TrayAppTest, LaunchAtLoginWritesTheAutostartEntryAndShowsWhatIsOnDisk) {
    const fs::path entry = home_.path() / "config/autostart/kestrel-relay-tray.desktop";
    auto* launch = child<QCheckBox>("launchAtLogin");
    EXPECT_FALSE(launch->isChecked());
    click(launch);
    waitFor([&] { return state_.launchAtLogin; }, "launch at login");
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(launch->isChecked());
    click(launch);
    waitFor([&] { return !state_.launchAtLogin; }, "launch at login off");
    EXPECT_FALSE(fs::exists(entry));

    // A directory where the entry goes: the switch shows the truth, and the panel says why.
    fs::create_directories(entry);
    click(launch);
    waitFor([&] { return !state_.problem.empty(); }, "the failure");
    EXPECT_FALSE(launch->isChecked());
    EXPECT_TRUE(child<QLabel>("startError")->isVisibleTo(&app_.panel()));

    auto* hide = child<QCheckBox>("hideDockIcon");
    click(hide);
    waitFor([&] { return state_.hideDockIcon; }, "hide dock icon");
    EXPECT_EQ(FileSettingsStore().value("hideDockIcon"), nlohmann::json(true));
}

}  // namespace
}  // namespace kestrel

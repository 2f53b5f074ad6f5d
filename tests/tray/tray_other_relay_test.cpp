// The tray app started while another process runs this user's relay: the real
// `kestrel-relay serve` as a child process, sharing the tray's private HOME. The panel follows
// that relay through its control socket and acts on it, and the tray starts its own relay once
// it stops. Devices are the protocol library's client role over real TCP on loopback, as the
// phone app is. The test thread is the UI thread.

#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "app/relay/control_client.hpp"
#include "app/relay/control_protocol.hpp"
#include "app/tray/signature_approval_window.hpp"
#include "app/tray/tray_app.hpp"
#include "protocol/connection_preamble.hpp"
#include "protocol/pairing.hpp"
#include "protocol/ssh_agent_protocol.hpp"
#include "relay/relay_client.hpp"
#include "support/child_process.hpp"
#include "support/ssh_agent_fixture.hpp"
#include "tray/private_home.hpp"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ChildProcess;

class TrayOtherRelayTest : public ::testing::Test {
protected:
    // The environment serve runs in: the private HOME, and the agent that only it is told of.
    std::vector<std::string> serveEnvironment() const {
        return testing::environmentWith({{"SSH_AUTH_SOCK", agent_.socketPath()}});
    }

    // `kestrel-relay serve`, once it listens; its port.
    std::uint16_t startServe() {
        serve_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{KESTREL_RELAY, "serve", "--json", "--name", "Headless",
                                     "--port", "0", "--secret-store", "file"},
            serveEnvironment());
        const auto line = serve_->readLine();
        if (!line) throw std::runtime_error("serve did not start: " + serve_->standardError());
        return Json::parse(*line)["port"].get<std::uint16_t>();
    }

    void startTray(const std::string& secretStore = "file") {
        app_ = std::make_unique<TrayApp>(
            TrayRelay::Options{{std::uint16_t{0}, "Tray Test", secretStore}, {}});
        QObject::connect(&app_->relay(), &TrayRelay::stateChanged, &app_->relay(),
                         [this](const RelayState& state) { state_ = state; });
        app_->showPanel();  // laid out as the user sees it, so that clicks land
    }

    // Runs the UI's event loop and the devices' I/O until done (or fails after 20 s).
    void waitFor(const std::function<bool()>& done, const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            pump();
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("waited 20 s for " + what);
        }
    }

    // Lets the UI and the relay thread run for this long.
    void letTimePass(std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) pump();
    }

    void pump() {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        clientIO_.poll();
        clientIO_.restart();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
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

    asio::awaitable<asio::ip::tcp::socket> connectTo(std::uint16_t port) {
        asio::ip::tcp::socket socket(clientIO_);
        co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                      asio::use_awaitable);
        co_return socket;
    }

    // A device pairing with a code that the relay on this port shows.
    PairingGrant pairDevice(std::uint16_t port, const std::string& code, const std::string& name) {
        return runClient([](TrayOtherRelayTest* test, std::uint16_t relayPort, std::string typed,
                            std::string deviceName) -> asio::awaitable<PairingGrant> {
            RelayClient client = co_await RelayClient::open(
                co_await test->connectTo(relayPort),
                ConnectionPreamble(ConnectionMode::pairing, std::nullopt, deviceName),
                Pairing::bootstrapPSK(typed));
            co_return co_await client.receivePairingGrant();
        }(this, port, code, name));
    }

    // Whether a paired device completes its handshake with the relay on this port.
    bool connects(std::uint16_t port, const PairingGrant& grant) {
        try {
            runClient([](TrayOtherRelayTest* test, std::uint16_t relayPort,
                         PairingGrant paired) -> asio::awaitable<bool> {
                co_await RelayClient::open(
                    co_await test->connectTo(relayPort),
                    ConnectionPreamble(ConnectionMode::paired, paired.deviceID, "Device"),
                    paired.pskData);
                co_return true;
            }(this, port, grant));
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // A device's request for the agent's keys, through the relay on this port; the answer.
    Bytes listKeys(std::uint16_t port, const PairingGrant& grant) {
        return runClient([](TrayOtherRelayTest* test, std::uint16_t relayPort,
                            PairingGrant paired) -> asio::awaitable<Bytes> {
            RelayClient client = co_await RelayClient::open(
                co_await test->connectTo(relayPort),
                ConnectionPreamble(ConnectionMode::paired, paired.deviceID, "Device"),
                paired.pskData);
            co_return co_await client.agentRequest(SSHAgentProtocol::encodeRequestIdentities());
        }(this, port, grant));
    }

    // One request to whichever relay answers on the control socket, as the CLI makes it.
    static Json ask(const Json& request) {
        auto client = control::ControlClient::connect(control::socketPath());
        if (!client) throw std::runtime_error("no relay answers on the control socket");
        return control::request(*client, request);
    }

    template <typename T = QWidget>
    T* child(const QString& name, const QWidget* within = nullptr) {
        T* found = (within ? within : &app_->panel())->findChild<T*>(name);
        if (found == nullptr) throw std::runtime_error("no widget " + name.toStdString());
        return found;
    }

    QWidget* row(const UUID& deviceID) {
        return app_->panel().findChild<QWidget*>("device:" +
                                                 QString::fromStdString(deviceID.uuidString()));
    }

    bool shows(const QString& name) { return child(name)->isVisibleTo(&app_->panel()); }

    // Answers Revoke to the question a revoke button raises, once Revoke takes clicks.
    void confirmRevoke() {
        QMessageBox* question = nullptr;
        waitFor([&] { return (question = app_->panel().findChild<QMessageBox*>()) != nullptr; },
                "the question");
        auto* revoke = question->findChild<QPushButton*>("confirmButton");
        waitFor([&] { return revoke->isEnabled(); }, "Revoke to take clicks");
        QTest::mouseClick(revoke, Qt::LeftButton);
    }

    void click(QAbstractButton* button) {
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
    }

    testing::PrivateHome home_;
    testing::SSHAgentFixture agent_;
    asio::io_context clientIO_;
    std::unique_ptr<ChildProcess> serve_;
    // Declared after serve: the tray goes first.
    std::unique_ptr<TrayApp> app_;
    RelayState state_;
};

TEST_F(TrayOtherRelayTest, ThePanelWorksTheRelayServeRunsAndTakesOverWhenItStops) {
    const std::uint16_t servePort = startServe();
    // Paired before the tray starts, through the CLI.
    ChildProcess pair({KESTREL_RELAY, "pair", "--json"}, serveEnvironment());
    const PairingGrant laptop =
        pairDevice(servePort, Json::parse(pair.readLine().value())["code"], "Laptop");
    EXPECT_EQ(pair.wait(), 0) << pair.standardError();

    startTray();
    waitFor([&] { return !state_.otherRelay.empty() && row(laptop.deviceID); },
            "the panel to show serve's device");
    EXPECT_EQ(child<QLabel>("statusTitle")->text(), "Relay running");
    EXPECT_EQ(child<QLabel>("relayName")->text(), "Headless");
    EXPECT_TRUE(shows("otherRelay"));
    EXPECT_FALSE(shows("startError")) << child<QLabel>("startError")->text().toStdString();
    EXPECT_EQ(child<MiddleElidedLabel>("otherRelaySocket")->fullText().toStdString(),
              control::socketPath());
    EXPECT_TRUE(child<QLabel>("otherRelayText")
                    ->text()
                    .contains(QStringLiteral("kestrel-relay serve, pid %1").arg(serve_->pid())))
        << child<QLabel>("otherRelayText")->text().toStdString();
    EXPECT_EQ(child<QLabel>("deviceName", row(laptop.deviceID))->text(), "Laptop");
    EXPECT_FALSE(app_->panel().findChild<QWidget*>("noDevices"));
    // serve's agent: this process has no SSH_AUTH_SOCK, and would find none.
    EXPECT_EQ(child<QLabel>("agentSocketName")->text().toStdString(),
              fs::path(agent_.socketPath()).filename().string());
    EXPECT_TRUE(child<QPushButton>("pairButton")->isEnabled());
    // Quitting here leaves serve running, and the button says so.
    EXPECT_EQ(child<QPushButton>("quitButton")->text(), "Quit This App");
    // Offscreen there is no tray host: the panel is the app's window and says how to get back.
    EXPECT_TRUE(shows("withoutTray"));

    // A code opened here stays open while the tray looks at it (serve cancels the code of a
    // requester that goes away), and a device pairs with it.
    click(child<QPushButton>("pairButton"));
    waitFor([&] { return shows("pairingCode"); }, "the code");
    const std::string code = child<QLabel>("pairingCode")->text().toStdString();
    letTimePass(3 * TrayRelay::watchInterval);
    EXPECT_EQ(ask({{"command", "status"}})["pairing"]["code"], code);
    ASSERT_TRUE(shows("pairingCode"));
    EXPECT_TRUE(child<QLabel>("codeCountdown")->text().startsWith("Works once, for 1:"));
    const PairingGrant phone = pairDevice(servePort, code, "Phone");
    waitFor([&] { return row(phone.deviceID) && shows("pairButton"); }, "the new device's row");
    EXPECT_EQ(child<QLabel>("pairingMessage")->text(), "\u201CPhone\u201D paired.");

    // serve's recent activity, in the tray's window.
    const Bytes keys = listKeys(servePort, phone);
    EXPECT_EQ(
        SSHAgentProtocol::decodeIdentitiesAnswer(SSHAgentProtocol::deframe(keys)->body).size(), 1u);
    app_->showActivity();
    const QTreeWidget& table = app_->activityWindow().table();
    waitFor([&] { return table.topLevelItemCount() == 1; }, "serve's activity");
    EXPECT_EQ(table.topLevelItem(0)->text(1), "Phone");
    EXPECT_EQ(table.topLevelItem(0)->text(2), "list keys");
    EXPECT_EQ(table.topLevelItem(0)->text(3), "answered");

    // The trash button, confirmed, reaches serve: the device is gone there, and cannot connect.
    click(child<QToolButton>("revokeButton", row(laptop.deviceID)));
    confirmRevoke();
    waitFor([&] { return row(laptop.deviceID) == nullptr; }, "the row to go");
    const Json devices = ask({{"command", "devices"}})["devices"];
    ASSERT_EQ(devices.size(), 1u) << devices.dump();
    EXPECT_EQ(devices[0]["displayName"], "Phone");
    EXPECT_FALSE(connects(servePort, laptop)) << "serve still lets the revoked device in";

    // Once serve stops, the tray's own relay runs, with the devices serve kept.
    serve_->signal(SIGTERM);
    EXPECT_EQ(serve_->wait(), 0) << serve_->standardError();
    waitFor([&] { return state_.otherRelay.empty() && state_.isRunning; }, "the tray's relay");
    EXPECT_EQ(child<QLabel>("statusTitle")->text(), "Relay running");
    EXPECT_EQ(child<QLabel>("relayName")->text(), "Tray Test");
    EXPECT_FALSE(shows("otherRelay"));
    EXPECT_FALSE(shows("startError")) << child<QLabel>("startError")->text().toStdString();
    EXPECT_EQ(child<QPushButton>("quitButton")->text(), "Quit Relay");
    EXPECT_NE(row(phone.deviceID), nullptr);
    EXPECT_EQ(child<QLabel>("agentSocketName")->text(), "not found");
    const Json status = ask({{"command", "status"}});
    EXPECT_EQ(status["relayName"], "Tray Test");
    EXPECT_TRUE(connects(status["port"].get<std::uint16_t>(), phone));
}

// The read system calls a process has made so far (/proc/PID/io).
long readCalls(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long value = -1;
    while (file >> key >> value) {
        if (key == "syscr:") return value;
    }
    return -1;
}

// A tray that follows the headless relay is one face of it: the device is set to ask, and to
// use only the agent's key, from its settings in the panel; serve's question is shown in the
// tray and answered there (Allow: the device gets its signature;
// Deny: the agent's failure), its notice reaches the tray, and an idle serve is read nothing:
// the tray is told of changes rather than asking.
TEST_F(TrayOtherRelayTest, TheHeadlessRelaysQuestionsAreShownAndAnsweredInTheTray) {
    const std::uint16_t servePort = startServe();
    ChildProcess pair({KESTREL_RELAY, "pair", "--json"}, serveEnvironment());
    const PairingGrant phone =
        pairDevice(servePort, Json::parse(pair.readLine().value())["code"], "Phone");
    EXPECT_EQ(pair.wait(), 0) << pair.standardError();

    startTray();
    waitFor([&] { return !state_.otherRelay.empty() && row(phone.deviceID); }, "serve's device");
    click(child<QToolButton>("deviceSettingsButton", row(phone.deviceID)));
    const QString settings =
        QStringLiteral("deviceSettings:") + QString::fromStdString(phone.deviceID.uuidString());
    const std::string fingerprint =
        testing::runOrThrow(
            {"ssh-keygen", "-lf", agent_.publicKeyFile(testing::SSHKeyType::ed25519).string()},
            testing::environmentWith({}))
            .standardOutput.substr(4, 50);  // "256 SHA256:<43 characters> …"
    const QString keyBox = QStringLiteral("key:") + QString::fromStdString(fingerprint);
    waitFor([&] { return app_->panel().findChild<QCheckBox*>(keyBox) != nullptr; },
            "serve's agent's key in the device's settings");
    child<QCheckBox>("askBeforeSigning", child(settings))->click();
    waitFor(
        [&] {
            return ask({{"command", "devices"}})["devices"][0]["approval"] == "ask";
        },
        "the setting at serve");
    child<QCheckBox>("allKeys", child(settings))->click();
    waitFor(
        [&] {
            return ask({{"command", "devices"}})["devices"][0]["keys"].is_array();
        },
        "the keys at serve");
    EXPECT_EQ(ask({{"command", "devices"}})["devices"][0]["keys"], Json::array({fingerprint}));
    std::vector<QString> notices;
    QObject::connect(&app_->relay(), &TrayRelay::noticeShown, &app_->relay(),
                     [&](const QString& deviceName) { notices.push_back(deviceName); });

    // Nothing is asked of an idle serve while the tray watches it.
    letTimePass(std::chrono::milliseconds(500));
    const long before = readCalls(serve_->pid());
    letTimePass(3 * TrayRelay::watchInterval);
    EXPECT_EQ(readCalls(serve_->pid()), before) << "serve was read while idle";

    for (const char* button : {"allowButton", "denyButton"}) {
        SCOPED_TRACE(button);
        std::optional<Bytes> answer;
        asio::co_spawn(
            clientIO_,
            [&]() -> asio::awaitable<void> {
                RelayClient device = co_await RelayClient::open(
                    co_await connectTo(servePort),
                    ConnectionPreamble(ConnectionMode::paired, phone.deviceID, "Phone"),
                    phone.pskData);
                const auto keys = SSHAgentProtocol::decodeIdentitiesAnswer(
                    SSHAgentProtocol::deframe(
                        co_await device.agentRequest(SSHAgentProtocol::encodeRequestIdentities()))
                        ->body);
                answer = co_await device.agentRequest(
                    SSHAgentProtocol::encodeSignRequest(keys.at(0).keyBlob, toBytes("x"), {}));
            },
            asio::detached);
        waitFor([&] { return !app_->approvals().empty(); }, "the question in the tray");
        SignatureApprovalWindow& question = *app_->approvals().begin()->second;
        EXPECT_TRUE(question.isVisible());
        EXPECT_TRUE(question.findChild<QLabel*>("questionText")->text().contains("Phone"));
        QTest::mouseClick(question.findChild<QPushButton*>(button), Qt::LeftButton);
        waitFor([&] { return answer.has_value(); }, "the device's answer");
        waitFor([&] { return app_->approvals().empty(); }, "the question to close");
        const auto type = SSHAgentProtocol::messageType(SSHAgentProtocol::deframe(*answer)->body);
        EXPECT_EQ(type, std::string(button) == "allowButton" ? SSHAgentMessageType::signResponse
                                                             : SSHAgentMessageType::failure);
    }
    EXPECT_EQ(notices, std::vector<QString>{"Phone"}) << "the notice of the allowed signature";
}

// One tray per user: launched again, the app brings the running tray's panel forward and ends,
// whether that tray follows serve or runs the relay itself. serve alone takes no such request.
TEST_F(TrayOtherRelayTest, ASecondLaunchShowsTheRunningTraysPanelAndEnds) {
    startServe();
    EXPECT_EQ(ask({{"command", "show-panel"}})["shown"], 0) << "no tray follows serve yet";
    startTray();
    const auto launchAgain = [&] {
        app_->panel().hide();
        ChildProcess second({KESTREL_RELAY_TRAY},
                            testing::environmentWith({{"QT_QPA_PLATFORM", "offscreen"}}));
        EXPECT_EQ(second.readLine(), "kestrel-relay-tray is running already; its panel is shown.")
            << second.standardError();
        EXPECT_EQ(second.wait(), 0) << second.standardError();
        waitFor([&] { return app_->panel().isVisible(); }, "the first tray's panel");
    };
    waitFor([&] { return state_.isRunning && !state_.otherRelay.empty(); }, "serve's state");
    launchAgain();

    serve_->signal(SIGTERM);
    EXPECT_EQ(serve_->wait(), 0) << serve_->standardError();
    waitFor([&] { return state_.isRunning && state_.otherRelay.empty(); }, "the tray's relay");
    launchAgain();
}

// Settings go to the relay that runs, which keeps them in the settings file the tray reads
// later; a path it refuses stays in the field with the reason, instead of undoing the typing.
// A code opened here lives as long as the tray.
TEST_F(TrayOtherRelayTest, SettingsReachTheOtherRelayAndQuittingEndsTheCodeOpenedHere) {
    startServe();
    startTray();
    waitFor([&] { return state_.isRunning && !state_.otherRelay.empty(); }, "serve's state");
    auto* field = child<QLineEdit>("socketOverride");
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("~/agent.sock"));
    waitFor([&] { return state_.problem.find("refused") != std::string::npos; }, "the refusal");
    letTimePass(2 * TrayRelay::watchInterval);
    EXPECT_EQ(field->text(), "~/agent.sock");
    EXPECT_TRUE(shows("startError"));
    EXPECT_EQ(ask({{"command", "config-get"}, {"key", "socket-override"}})["value"], "");

    field->clear();
    const std::string path = (home_.path() / "elsewhere.sock").string();
    QTest::keyClicks(field, QString::fromStdString(path));
    waitFor([&] { return state_.socketOverride == path && state_.problem.empty(); },
            "the typed path");
    EXPECT_EQ(ask({{"command", "config-get"}, {"key", "socket-override"}})["value"], path);
    letTimePass(2 * TrayRelay::watchInterval);
    EXPECT_EQ(field->text().toStdString(), path);

    click(child<QCheckBox>("hideDockIcon"));
    waitFor([&] { return state_.hideDockIcon; }, "hide dock icon");
    EXPECT_EQ(ask({{"command", "config-get"}, {"key", "hide-dock-icon"}})["value"], true);

    // Launch at login starts the tray: its own entry, whichever process serves.
    click(child<QCheckBox>("launchAtLogin"));
    waitFor([&] { return state_.launchAtLogin; }, "launch at login");
    EXPECT_TRUE(fs::exists(home_.path() / "config/autostart/kestrel-relay-tray.desktop"));

    // Quitting the tray ends the code it opened, as Ctrl-C ends `kestrel-relay pair`'s.
    click(child<QPushButton>("pairButton"));
    waitFor([&] { return shows("pairingCode"); }, "the code");
    EXPECT_TRUE(ask({{"command", "status"}})["pairing"].is_object());
    app_.reset();
    waitFor([&] { return ask({{"command", "status"}})["pairing"].is_null(); }, "the code to close");
}

// A process that holds the lock without answering on the control socket (a relay starting, or
// a CLI command that takes the lock for a moment): the panel says so, and the tray starts its
// relay once the lock is let go.
TEST_F(TrayOtherRelayTest, ALockHeldWithoutAnAnswerIsSaidAndTakenOverWhenLetGo) {
    auto lock = std::make_optional(RelayRuntime::takeInstanceLock());
    startTray();
    waitFor([&] { return !state_.otherRelay.empty(); }, "the other relay's state");
    EXPECT_FALSE(state_.isRunning);
    EXPECT_EQ(child<QLabel>("statusTitle")->text(), "Relay stopped");
    EXPECT_TRUE(shows("otherRelay"));
    EXPECT_TRUE(child<QLabel>("otherRelayText")->text().contains("does not answer"))
        << child<QLabel>("otherRelayText")->text().toStdString();
    EXPECT_FALSE(child<QPushButton>("pairButton")->isEnabled());
    // Whether devices are paired there is not known: not "None yet.".
    EXPECT_TRUE(shows("devicesUnknown"));
    EXPECT_FALSE(app_->panel().findChild<QWidget*>("noDevices"));
    EXPECT_EQ(child<QLabel>("agentSocketName")->text(), "not known");
    EXPECT_FALSE(child<QLineEdit>("socketOverride")->isEnabled());

    lock.reset();
    waitFor([&] { return state_.isRunning && state_.otherRelay.empty(); }, "the tray's relay");
    EXPECT_FALSE(shows("startError"));
    EXPECT_TRUE(child<QLineEdit>("socketOverride")->isEnabled());
    EXPECT_EQ(ask({{"command", "status"}})["relayName"], "Tray Test");
}

// Once the lock is let go, a relay that cannot be set up here says why, as at launch, and the
// tray stops looking.
TEST_F(TrayOtherRelayTest, ARelayThatCannotBeSetUpAfterTheLockIsLetGoSaysWhy) {
    auto lock = std::make_optional(RelayRuntime::takeInstanceLock());
    startTray("no-such-store");
    waitFor([&] { return !state_.otherRelay.empty(); }, "the other relay's state");
    lock.reset();
    waitFor([&] { return state_.otherRelay.empty(); }, "the tray's own state");
    EXPECT_FALSE(state_.isRunning);
    EXPECT_TRUE(shows("startError"));
    EXPECT_NE(state_.startError.find("no-such-store"), std::string::npos) << state_.startError;
    EXPECT_FALSE(shows("otherRelay"));
}

}  // namespace
}  // namespace kestrel

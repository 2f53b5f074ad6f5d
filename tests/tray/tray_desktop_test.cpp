// The built kestrel-relay-tray on a real X server (Xvfb) with trayer as the tray host, and the
// whole chain behind it: kestrel-relay pair through its control socket, kestrel-agent as the
// paired client, OpenSSH's ssh-keygen signing, and a real ssh-agent that asks the user before
// each use of its key (ssh-add -c, answered by an askpass program after two seconds) so that the
// signature lasts long enough to look at the notice. With openbox as the window manager, the
// notice and the question show over a fullscreen window that has the keyboard; on a Wayland
// session a desktop notification (dunst's, on a session bus of the test's own) doubles them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.hpp"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

void waitFor(const std::function<bool()>& done, const std::string& what,
             std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("waited " + std::to_string(limit.count()) + " s for " + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void writeExecutable(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

class TrayDesktopTest : public ::testing::Test {
protected:
    TrayDesktopTest() {
        fs::create_directories(home_.path() / "run");
        fs::permissions(home_.path() / "run", fs::perms::owner_all);
        // A display number nobody uses: Xvfb picks one and writes it to a file.
        xvfb_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp"},
            environmentWith({}));
        const auto display = xvfb_->readLine();
        if (!display) throw std::runtime_error("Xvfb: " + xvfb_->standardError());
        display_ = ":" + *display;
        environment_ = environmentWith({{"DISPLAY", display_},
                                        {"HOME", home_.path().string()},
                                        {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                        {"XDG_DATA_HOME", (home_.path() / "data").string()},
                                        {"XDG_RUNTIME_DIR", (home_.path() / "run").string()},
                                        // X11 only, whatever session runs the tests.
                                        {"WAYLAND_DISPLAY", ""}});
        trayer_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                     "pixel", "--width", "120", "--height", "24"},
            environment_);
        waitFor([&] { return !panelWindow().empty(); }, "trayer's panel");
        startAgent();
    }

    // ssh-agent with one ed25519 key that it asks about before each use.
    void startAgent() {
        const fs::path askpass = home_.path() / "askpass";
        writeExecutable(askpass, "#!/bin/sh\nsleep 2\nexit 0\n");
        agentSocket_ = (home_.path() / "agent.sock").string();
        agent_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"ssh-agent", "-D", "-a", agentSocket_},
            withVariable(withVariable(environment_, "SSH_ASKPASS", askpass.string()),
                         "SSH_ASKPASS_REQUIRE", "force"));
        waitFor([&] { return fs::exists(agentSocket_); }, "ssh-agent");
        key_ = home_.path() / "key";
        runOrThrow({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "asks-first", "-f",
                    key_.string()},
                   environment_);
        runOrThrow({"ssh-add", "-q", "-c", key_.string()},
                   withVariable(environment_, "SSH_AUTH_SOCK", agentSocket_));
        fs::remove(key_);  // the agent is the only holder of the private key
    }

    ProcessOutput x(const std::vector<std::string>& arguments) {
        return runProcess(arguments, environment_);
    }

    // The id of trayer's panel window, from the window tree.
    std::string panelWindow() {
        static const std::regex panel(R"((0x[0-9a-f]+) "panel": \("panel" "trayer"\))");
        std::smatch match;
        const std::string tree = x({"xwininfo", "-root", "-tree"}).standardOutput;
        return std::regex_search(tree, match, panel) ? match[1].str() : "";
    }

    // "IsViewable", "IsUnMapped", or "" while the window does not exist.
    std::string mapState(const std::string& name) {
        static const std::regex state(R"(Map State: (\w+))");
        std::smatch match;
        const std::string info = x({"xwininfo", "-name", name}).standardOutput;
        return std::regex_search(info, match, state) ? match[1].str() : "";
    }

    std::vector<std::string> relayEnvironment() {
        return withVariable(environment_, "SSH_AUTH_SOCK", agentSocket_);
    }

    bool iconInTray() {
        return x({"xwininfo", "-tree", "-id", panelWindow()})
                   .standardOutput.find("\"kestrel-relay-tray\"") != std::string::npos;
    }

    // kestrel-agent paired with the running relay as "laptop" through the CLI, and serving on
    // clientSocket_.
    std::unique_ptr<ChildProcess> pairLaptop() {
        ChildProcess pair({KESTREL_RELAY, "pair", "--computer", "--json"}, environment_);
        const std::string code = Json::parse(pair.readLine().value())["code"];
        const auto status = runOrThrow({KESTREL_RELAY, "status", "--json"}, environment_);
        const int port = Json::parse(status.standardOutput)["port"];
        runOrThrow({KESTREL_AGENT, "pair", "--relay", "127.0.0.1:" + std::to_string(port), "--name",
                    "laptop", "--code", code},
                   environment_);
        EXPECT_EQ(Json::parse(pair.readLine().value())["result"], "paired");
        clientSocket_ = (home_.path() / "client.sock").string();
        auto client = std::make_unique<ChildProcess>(
            std::vector<std::string>{KESTREL_AGENT, "serve", "-D", "--socket", clientSocket_},
            environment_);
        if (!client->readLine())
            throw std::runtime_error("kestrel-agent: " + client->standardError());
        return client;
    }

    // ssh-keygen signing a commit through the paired client; the signature lands beside data_.
    std::unique_ptr<ChildProcess> signCommit() {
        data_ = home_.path() / "commit";
        std::ofstream(data_) << "tree 4b825dc642cb6eb9a060e54bf8d69288fbe4904\n";
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"ssh-keygen", "-Y", "sign", "-n", "git", "-f",
                                     key_.string() + ".pub", data_.string()},
            withVariable(environment_, "SSH_AUTH_SOCK", clientSocket_));
    }

    unsigned long focusedWindow() {
        return std::stoul(x({"xdotool", "getwindowfocus"}).standardOutput);
    }

    // The viewable windows with this title, as xdotool prints them (decimal ids).
    std::vector<std::string> visibleWindows(const std::string& title) {
        std::vector<std::string> ids;
        std::istringstream lines(
            x({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).standardOutput);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) ids.push_back(line);
        return ids;
    }

    // The child of the root window that holds the window: itself, or the frame a window manager
    // put around it.
    unsigned long topLevelOf(unsigned long window) {
        static const std::regex root(R"(Root window id: (0x[0-9a-f]+))");
        static const std::regex parent(R"(Parent window id: (0x[0-9a-f]+))");
        for (;;) {
            const std::string info =
                x({"xwininfo", "-tree", "-id", std::to_string(window)}).standardOutput;
            std::smatch rootMatch;
            std::smatch parentMatch;
            if (!std::regex_search(info, rootMatch, root) ||
                !std::regex_search(info, parentMatch, parent))
                throw std::runtime_error("no window " + std::to_string(window) + ": " + info);
            const unsigned long up = std::stoul(parentMatch[1].str(), nullptr, 16);
            if (up == std::stoul(rootMatch[1].str(), nullptr, 16)) return window;
            window = up;
        }
    }

    // The root window's children from the top of the stack down, as xwininfo lists them.
    std::string stackingOrder() { return x({"xwininfo", "-root", "-children"}).standardOutput; }

    // Whether `upper` is stacked above `lower`: the X server's own order of the root window's
    // children, which is what the screen shows where the two overlap.
    bool isStackedAbove(unsigned long upper, unsigned long lower) {
        std::vector<unsigned long> order;
        static const std::regex child(R"(^\s+(0x[0-9a-f]+) )");
        std::istringstream lines(stackingOrder());
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (std::regex_search(line, match, child))
                order.push_back(std::stoul(match[1].str(), nullptr, 16));
        }
        const auto at = [&](unsigned long window) {
            const auto found = std::find(order.begin(), order.end(), topLevelOf(window));
            if (found == order.end())
                throw std::runtime_error("window " + std::to_string(window) + " is not stacked");
            return found - order.begin();
        };
        return at(upper) < at(lower);
    }

    TemporaryDirectory home_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::string display_;
    std::vector<std::string> environment_;
    std::unique_ptr<ChildProcess> trayer_;
    std::unique_ptr<ChildProcess> agent_;
    std::string agentSocket_;
    fs::path key_;
    std::string clientSocket_;
    fs::path data_;
};

TEST_F(TrayDesktopTest, TheIconSitsInTheTrayOpensThePanelAndTheNoticeShowsDuringASignature) {
    ChildProcess tray({KESTREL_RELAY_TRAY, "--name", "Desk"}, relayEnvironment());
    // The icon is embedded: a window of ours inside trayer's panel.
    waitFor([&] { return iconInTray(); }, "the icon in the tray");

    // A click on the icon opens the panel beside it, a normal window (in the task bar) until
    // "Hide Dock icon" is set, here from the CLI, which reaches the tray's relay on its control
    // socket: then a utility window, which task bars leave out.
    static const std::regex iconLine(R"((0x[0-9a-f]+) "[^"]*": \("kestrel-relay-tray")");
    std::smatch icon;
    const std::string panelTree = x({"xwininfo", "-tree", "-id", panelWindow()}).standardOutput;
    ASSERT_TRUE(std::regex_search(panelTree, icon, iconLine)) << panelTree;
    x({"xdotool", "mousemove", "--window", icon[1].str(), "5", "5", "click", "1"});
    waitFor([&] { return mapState("Kestrel Agent Relay") == "IsViewable"; }, "the panel");
    const auto windowType = [&] {
        return x({"xprop", "-name", "Kestrel Agent Relay", "_NET_WM_WINDOW_TYPE"}).standardOutput;
    };
    EXPECT_EQ(windowType().find("UTILITY"), std::string::npos) << windowType();
    runOrThrow({KESTREL_RELAY, "config", "set", "hide-dock-icon", "true"}, environment_);
    waitFor([&] { return windowType().find("UTILITY") != std::string::npos; },
            "the panel to leave the task bar");
    EXPECT_EQ(mapState("Kestrel Agent Relay"), "IsViewable");

    // Paired through the CLI.
    const auto client = pairLaptop();

    // A window of the user's has the keyboard; the notice must leave it there.
    const std::string focused = panelWindow();
    x({"xdotool", "windowfocus", "--sync", focused});
    const auto sign = signCommit();
    const std::string title = "SSH Signature Request";
    waitFor([&] { return mapState(title) == "IsViewable"; }, "the notice");
    const std::string geometry = x({"xwininfo", "-name", title}).standardOutput;
    EXPECT_NE(geometry.find("Width: 380"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Height: 150"), std::string::npos) << geometry;
    // Centred on the 1280×800 screen.
    EXPECT_NE(geometry.find("Absolute upper-left X:  450"), std::string::npos) << geometry;
    EXPECT_EQ(focusedWindow(), std::stoul(focused, nullptr, 16)) << "the notice took the focus";

    EXPECT_EQ(sign->wait(), 0) << sign->standardError();
    EXPECT_TRUE(fs::exists(data_.string() + ".sig"));
    waitFor([&] { return mapState(title) == "IsUnMapped"; }, "the notice to go");
}

// Under openbox a fullscreen window that has the keyboard sits in a layer of its own, above
// every window that only asks to stay on top: the question for a device set to ask, and the
// notice after it, must show over it all the same, and leave the keyboard with it. The question
// is answered with a real click on Allow.
TEST_F(TrayDesktopTest, TheQuestionAndTheNoticeShowOverAFocusedFullscreenWindow) {
    ChildProcess windowManager({"openbox", "--sm-disable"}, environment_);
    waitFor(
        [&] {
            return x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).standardOutput.find("0x") !=
                   std::string::npos;
        },
        "openbox");
    ChildProcess userProgram({"xmessage", "-title", "Fullscreen Work", "typing here"},
                             environment_);
    waitFor([&] { return visibleWindows("Fullscreen Work").size() == 1; }, "the user's window");
    const std::string workWindow = visibleWindows("Fullscreen Work").front();
    runOrThrow({"wmctrl", "-i", "-r", workWindow, "-b", "add,fullscreen"}, environment_);
    const auto state = [&] {
        return x({"xprop", "-id", workWindow, "_NET_WM_STATE"}).standardOutput;
    };
    waitFor([&] { return state().find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; },
            "the user's window to go fullscreen");

    ChildProcess tray({KESTREL_RELAY_TRAY, "--name", "Desk"}, relayEnvironment());
    waitFor([&] { return iconInTray(); }, "the icon in the tray");
    const auto client = pairLaptop();
    runOrThrow({KESTREL_RELAY, "device", "laptop", "approval", "ask"}, environment_);
    x({"xdotool", "windowactivate", "--sync", workWindow});
    const unsigned long fullscreen = std::stoul(workWindow);
    waitFor([&] { return focusedWindow() == fullscreen; },
            "the fullscreen window to have the keyboard");
    const std::string title = "SSH Signature Request";
    ASSERT_TRUE(visibleWindows(title).empty());

    const auto sign = signCommit();
    waitFor([&] { return visibleWindows(title).size() == 1; }, "the question");
    const unsigned long question = std::stoul(visibleWindows(title).front());
    EXPECT_TRUE(isStackedAbove(question, fullscreen)) << stackingOrder();
    EXPECT_EQ(focusedWindow(), fullscreen) << "the question took the focus";
    EXPECT_NE(state().find("_NET_WM_STATE_FULLSCREEN"), std::string::npos) << state();

    // Allow is the last button of the bottom row, at the window's lower right inside the 16-pixel
    // margin.
    static const std::regex size(R"(Width: (\d+)\s+Height: (\d+))");
    const std::string geometry = x({"xwininfo", "-id", std::to_string(question)}).standardOutput;
    std::smatch extent;
    ASSERT_TRUE(std::regex_search(geometry, extent, size)) << geometry;
    const int width = std::stoi(extent[1].str());
    const int height = std::stoi(extent[2].str());
    x({"xdotool", "mousemove", "--window", std::to_string(question), std::to_string(width - 26),
       std::to_string(height - 26), "click", "1"});

    // Allowed: the agent asks its own question (two seconds), meanwhile the notice is up.
    waitFor(
        [&] {
            const auto shown = visibleWindows(title);
            return shown.size() == 1 && std::stoul(shown.front()) != question;
        },
        "the notice");
    const unsigned long notice = std::stoul(visibleWindows(title).front());
    EXPECT_TRUE(isStackedAbove(notice, fullscreen)) << stackingOrder();
    EXPECT_EQ(focusedWindow(), fullscreen) << "the notice took the focus";

    EXPECT_EQ(sign->wait(), 0) << sign->standardError();
    EXPECT_TRUE(fs::exists(data_.string() + ".sig"));
    EXPECT_EQ(focusedWindow(), fullscreen);
}

// On a Wayland session no window of ours is sure to show over a fullscreen window, so a desktop
// notification doubles each one: the question's is critical and answers the question, the
// notice's goes with the notice. The session here is X11 that says it is Wayland (no compositor
// answers WAYLAND_DISPLAY): the app takes X11 all the same, as it does with XWayland.
TEST_F(TrayDesktopTest, OnAWaylandSessionANotificationDoublesTheQuestionAndTheNotice) {
    ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, environment_);
    const auto address = bus.readLine();
    ASSERT_TRUE(address) << bus.standardError();
    const fs::path shown = home_.path() / "notifications";
    const fs::path choice = home_.path() / "choice";
    // dunst runs "record" for each notification it shows, and hands a notification's actions to
    // "pick", which chooses the one whose key is in the file "choice", as a user would in its
    // menu.
    writeExecutable(
        home_.path() / "record",
        "#!/bin/sh\necho \"$DUNST_URGENCY $DUNST_SUMMARY\" >> '" + shown.string() + "'\n");
    writeExecutable(home_.path() / "pick",
                    "#!/bin/sh\ngrep -m1 \",$(cat '" + choice.string() + "')]\"\n");
    std::ofstream(home_.path() / "dunstrc")
        << "[global]\n    dmenu = " << (home_.path() / "pick").string()
        << "\n[record]\n    summary = \"*\"\n    script = " << (home_.path() / "record").string()
        << "\n";
    const std::vector<std::string> session =
        withVariable(withVariable(environment_, "DBUS_SESSION_BUS_ADDRESS", *address),
                     "WAYLAND_DISPLAY", "wayland-kestrel-absent");
    ChildProcess server({"dunst", "-config", (home_.path() / "dunstrc").string()}, session);
    const auto displayed = [&] {
        const ProcessOutput count = runProcess({"dunstctl", "count", "displayed"}, session);
        return count.exitStatus == 0 ? std::stoi(count.standardOutput) : -1;
    };
    waitFor([&] { return displayed() == 0; }, "dunst");

    ChildProcess tray({KESTREL_RELAY_TRAY, "--name", "Desk", "--secret-store", "file"},
                      withVariable(withVariable(session, "SSH_AUTH_SOCK", agentSocket_),
                                   "XDG_SESSION_TYPE", "wayland"));
    waitFor([&] { return iconInTray(); }, "the icon in the tray");
    const auto client = pairLaptop();
    runOrThrow({KESTREL_RELAY, "device", "laptop", "approval", "ask"}, environment_);
    const std::string title = "SSH Signature Request";

    const auto sign = signCommit();
    waitFor([&] { return visibleWindows(title).size() == 1; }, "the question");
    waitFor(
        [&] {
            return readTextFile(shown).find("CRITICAL Allow this SSH signature?") !=
                   std::string::npos;
        },
        "the question's notification");
    std::ofstream(choice) << "allow";
    ASSERT_EQ(runProcess({"dunstctl", "context"}, session).exitStatus, 0);

    // Allowed there: the question goes, and the notice comes with its notification.
    waitFor(
        [&] {
            return readTextFile(shown).find("NORMAL SSH signature requested") != std::string::npos;
        },
        "the notice's notification");
    EXPECT_EQ(sign->wait(), 0) << sign->standardError();
    EXPECT_TRUE(fs::exists(data_.string() + ".sig"));
    waitFor([&] { return visibleWindows(title).empty(); }, "the windows to go");
    waitFor([&] { return displayed() == 0; }, "the notifications to go");
}

}  // namespace
}  // namespace kestrel::testing

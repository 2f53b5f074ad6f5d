// kestrel-agent serve over its life, against a real kestrel-relay on loopback lending a real
// ssh-agent: a pairing replaced while it serves, and `serve -k` faced with processes that are not
// the agent its shell started (another user's among them, which needs root).

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/ssh_agent_fixture.hpp"
#include "support/throwaway_user.hpp"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A user's own directories under home, as the programs of a logged-in user find them. Without
// the variables `serve -k` reads, which only a shell that ran `serve` has.
std::vector<std::string> environmentIn(const fs::path& home) {
    std::vector<std::string> environment =
        environmentWith({{"HOME", home.string()},
                         {"XDG_CONFIG_HOME", (home / "config").string()},
                         {"XDG_DATA_HOME", (home / "data").string()},
                         {"XDG_RUNTIME_DIR", (home / "run").string()}});
    std::erase_if(environment, [](const std::string& entry) {
        return entry.starts_with("KESTREL_AGENT_PID=") || entry.starts_with("KESTREL_AGENT_SOCK=");
    });
    return environment;
}

// The process has started and not ended (a zombie has ended): /proc/PID/stat's state.
bool running(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) return false;
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

std::string processName(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// `kestrel-agent serve -k` as a shell with these variables runs it.
ProcessOutput stopAgent(std::vector<std::string> environment, pid_t pid,
                        const std::optional<std::string>& socket) {
    environment = withVariable(std::move(environment), "KESTREL_AGENT_PID", std::to_string(pid));
    if (socket) environment = withVariable(std::move(environment), "KESTREL_AGENT_SOCK", *socket);
    return runProcess({KESTREL_AGENT, "serve", "-k"}, environment);
}

class AgentServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        relayEnvironment_ = withVariable(userHome("relay"), "SSH_AUTH_SOCK", agent_.socketPath());
        relay_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{KESTREL_RELAY, "serve", "--json", "--name", "Desk"},
            relayEnvironment_);
        const std::optional<std::string> line = relay_->readLine();
        ASSERT_TRUE(line) << relay_->standardError();
        relayAddress_ = "127.0.0.1:" + std::to_string(Json::parse(*line)["port"].get<int>());
    }

    // The environment of a user whose home is `name` in this test's directory.
    std::vector<std::string> userHome(const std::string& name) {
        const fs::path home = directory_.path() / name;
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        return environmentIn(home);
    }

    // `kestrel-agent pair` with a new code for a computer from the relay, in environment, as user
    // when one is given.
    // Without a name, kestrel-agent's default one.
    ProcessOutput pairAgent(const std::vector<std::string>& environment,
                            const std::vector<std::string>& extra = {},
                            const ThrowawayUser* user = nullptr,
                            const std::optional<std::string>& name = "laptop") {
        ChildProcess code({KESTREL_RELAY, "pair", "--computer", "--json"}, relayEnvironment_);
        const Json opened = Json::parse(code.readLine().value());
        std::vector<std::string> arguments{KESTREL_AGENT, "pair",   "--relay",
                                           relayAddress_, "--code", opened["code"]};
        if (name) arguments.insert(arguments.end(), {"--name", *name});
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ProcessOutput output =
            user ? user->run(arguments, environment) : runProcess(arguments, environment);
        if (output.exitStatus == 0) code.readLine();  // the relay's side of it, done
        return output;
    }

    static std::vector<std::string> pairedIDs(const std::vector<std::string>& environment) {
        std::vector<std::string> ids;
        const ProcessOutput list = runOrThrow({KESTREL_AGENT, "list", "--json"}, environment);
        for (const Json& entry : Json::parse(list.standardOutput)) ids.push_back(entry["deviceID"]);
        return ids;
    }

    // When the relay last let the device in, as `kestrel-relay devices` tells it (null: never).
    Json lastUsed(const std::string& deviceID) {
        const ProcessOutput devices =
            runOrThrow({KESTREL_RELAY, "devices", "--json"}, relayEnvironment_);
        const Json answer = Json::parse(devices.standardOutput);
        for (const Json& device : answer["devices"])
            if (device["deviceID"] == deviceID) return device["lastUsedAt"];
        ADD_FAILURE() << "the relay does not list device " << deviceID;
        return nullptr;
    }

    // `kestrel-agent serve -D` on socket; the lines it printed for eval are checked as read.
    std::unique_ptr<ChildProcess> serve(const std::vector<std::string>& environment,
                                        const std::string& socket,
                                        const ThrowawayUser* user = nullptr) {
        const std::vector<std::string> arguments{KESTREL_AGENT, "serve", "-D", "--socket", socket};
        auto process = std::make_unique<ChildProcess>(user ? user->command(arguments) : arguments,
                                                      environment);
        for (const std::string& expected :
             {"SSH_AUTH_SOCK=" + socket + "; export SSH_AUTH_SOCK;",
              "KESTREL_AGENT_SOCK=" + socket + "; export KESTREL_AGENT_SOCK;",
              "KESTREL_AGENT_PID=" + std::to_string(process->pid()) +
                  "; export KESTREL_AGENT_PID;"}) {
            const std::optional<std::string> line = process->readLine();
            EXPECT_EQ(line, expected) << process->standardError();
        }
        return process;
    }

    const SSHAgentFixture agent_{{SSHKeyType::ed25519}, SSHAgentStart::forking};
    TemporaryDirectory directory_;
    std::vector<std::string> relayEnvironment_;
    std::unique_ptr<ChildProcess> relay_;
    std::string relayAddress_;
};

// `kestrel-agent pair --replace` while serve runs: the next request goes through a session of
// the new pairing rather than the one kept open from before (the relay sees the new device come
// in), and the old device's revocation on the relay then costs nothing.
TEST_F(AgentServeTest, APairingReplacedWhileServingIsUsedFromTheNextRequest) {
    const std::vector<std::string> client = userHome("client");
    const ProcessOutput paired = pairAgent(client);
    ASSERT_EQ(paired.exitStatus, 0) << paired.standardError;
    const std::string oldID = pairedIDs(client).at(0);
    const std::string socket = (directory_.path() / "agent.sock").string();
    const std::unique_ptr<ChildProcess> server = serve(client, socket);
    const auto listKeys = [&] {
        return runProcess({"ssh-add", "-L"}, withVariable(client, "SSH_AUTH_SOCK", socket));
    };
    ASSERT_EQ(listKeys().standardOutput, agent_.sshAddList()) << server->standardError();

    const ProcessOutput replaced = pairAgent(client, {"--replace"});
    ASSERT_EQ(replaced.exitStatus, 0) << replaced.standardError;
    const std::vector<std::string> ids = pairedIDs(client);
    ASSERT_EQ(ids.size(), 1u);
    const std::string newID = ids[0];
    ASSERT_NE(newID, oldID);
    ASSERT_TRUE(lastUsed(newID).is_null()) << "pairing alone counts as no use";

    EXPECT_EQ(listKeys().standardOutput, agent_.sshAddList()) << server->standardError();
    EXPECT_FALSE(lastUsed(newID).is_null())
        << "the request went through the session kept open under the old pairing";
    EXPECT_NE(server->standardError().find("kestrel-agent: using the new pairing with relay "
                                           "\u201CDesk\u201D at " +
                                           relayAddress_ + " (device " + newID + ") from now on\n"),
              std::string::npos)
        << server->standardError();

    runOrThrow({KESTREL_RELAY, "revoke", oldID}, relayEnvironment_);
    EXPECT_EQ(listKeys().standardOutput, agent_.sshAddList()) << server->standardError();
    EXPECT_EQ(server->standardError().find("revoked?"), std::string::npos)
        << server->standardError();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// Two computers that pair under kestrel-agent's default name (the same host name, as for a
// kestrel-agent on the relay's own computer and one on a clone of it) are listed apart, and
// neither under a bare host name, which is the relay's default name.
TEST_F(AgentServeTest, DefaultDeviceNamesSayWhatTheDeviceIsAndAreKeptApart) {
    for (const char* home : {"first", "second"}) {
        const ProcessOutput paired = pairAgent(userHome(home), {}, nullptr, std::nullopt);
        ASSERT_EQ(paired.exitStatus, 0) << paired.standardError;
    }
    const ProcessOutput devices =
        runOrThrow({KESTREL_RELAY, "devices", "--json"}, relayEnvironment_);
    std::vector<std::string> names;
    const Json answer = Json::parse(devices.standardOutput);
    for (const Json& device : answer["devices"]) names.push_back(device["displayName"]);
    ASSERT_EQ(names.size(), 2u) << devices.standardOutput;
    EXPECT_TRUE(names[0].starts_with("kestrel-agent on ")) << names[0];
    EXPECT_GT(names[0].size(), std::string("kestrel-agent on ").size());
    EXPECT_EQ(names[1], names[0] + " (2)");
}

// A stored address is changed only where the relay proves it holds this device's key, unless
// --no-check says otherwise; serve then uses it. Without avahi-daemon, the lines of pair and of
// serve that say the lookup failed say how to give the address instead.
TEST_F(AgentServeTest, SetAddressStoresOnlyAnAddressWhereTheRelayProvesItself) {
    const std::vector<std::string> client =
        withVariable(userHome("client"), "DBUS_SYSTEM_BUS_ADDRESS",
                     "unix:path=" + (directory_.path() / "no-bus").string());
    const ProcessOutput paired = pairAgent(client);
    ASSERT_EQ(paired.exitStatus, 0) << paired.standardError;
    const std::string port = relayAddress_.substr(relayAddress_.rfind(':') + 1);
    // A relay that never paired this device: it answers, but cannot prove it holds the key.
    const std::vector<std::string> otherEnvironment =
        withVariable(userHome("other"), "SSH_AUTH_SOCK", agent_.socketPath());
    ChildProcess other({KESTREL_RELAY, "serve", "--json", "--name", "Other"}, otherEnvironment);
    const std::string otherAddress =
        "127.0.0.1:" + std::to_string(Json::parse(other.readLine().value())["port"].get<int>());
    const std::string nothing = "127.0.0.1:1";  // a privileged port no test listens on
    const auto stored = [&] {
        return Json::parse(runOrThrow({KESTREL_AGENT, "list", "--json"}, client).standardOutput)
            .at(0)["address"]
            .get<std::string>();
    };

    const struct {
        const char* what;
        std::vector<std::string> arguments;
        int exitStatus;
        std::string said;  // in standard output when it succeeds, standard error otherwise
        std::string address;
    } cases[] = {
        {"nothing listens",
         {"Desk", nothing},
         1,
         "kestrel-agent: relay \u201CDesk\u201D at " + nothing + " is unreachable: ",
         relayAddress_},
        {"another relay",
         {"Desk", otherAddress},
         1,
         "; the address stays " + relayAddress_,
         relayAddress_},
        {"not an address", {"Desk", "fe80::1"}, 2, "must be HOST or HOST:PORT", relayAddress_},
        {"unknown relay", {"Nowhere", "localhost:" + port}, 1, "Nowhere", relayAddress_},
        {"unchecked",
         {"Desk", nothing, "--no-check"},
         0,
         "is at " + nothing + " (not checked)",
         nothing},
        {"by name and port",
         {"Desk", "localhost:" + port},
         0,
         "is at localhost:" + port,
         "localhost:" + port},
        {"host alone keeps the port",
         {"Desk", "127.0.0.1"},
         0,
         "is at " + relayAddress_,
         relayAddress_},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> arguments{KESTREL_AGENT, "set-address"};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        const ProcessOutput output = runProcess(arguments, client);
        EXPECT_EQ(output.exitStatus, row.exitStatus) << output.standardError;
        const std::string& said =
            row.exitStatus == 0 ? output.standardOutput : output.standardError;
        EXPECT_NE(said.find(row.said), std::string::npos) << said;
        EXPECT_EQ(stored(), row.address);
    }

    // serve at an address where the relay is not, and no DNS-SD to find it by.
    runOrThrow({KESTREL_AGENT, "set-address", "Desk", nothing, "--no-check"}, client);
    const std::string socket = (directory_.path() / "agent.sock").string();
    const std::unique_ptr<ChildProcess> server = serve(client, socket);
    const ProcessOutput listed =
        runProcess({"ssh-add", "-L"}, withVariable(client, "SSH_AUTH_SOCK", socket));
    EXPECT_NE(listed.exitStatus, 0);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
    EXPECT_NE(server->standardError().find("looking for it by name failed: "), std::string::npos)
        << server->standardError();
    EXPECT_NE(server->standardError().find("`kestrel-agent set-address Desk HOST[:PORT]`"),
              std::string::npos)
        << server->standardError();

    ChildProcess code({KESTREL_RELAY, "pair", "--computer", "--json"}, relayEnvironment_);
    const Json opened = Json::parse(code.readLine().value());
    const ProcessOutput lookedUp =
        runProcess({KESTREL_AGENT, "pair", "--replace", "--code", opened["code"]}, client);
    EXPECT_EQ(lookedUp.exitStatus, 1);
    EXPECT_NE(lookedUp.standardError.find("; give the relay's address with --relay HOST:PORT"),
              std::string::npos)
        << lookedUp.standardError;
}

struct StopCase {
    const char* name;
    pid_t pid;
    std::optional<std::string> socket;  // KESTREL_AGENT_SOCK; none for a shell without it
    std::string refusal;                // after "process PID (KESTREL_AGENT_PID) "; empty: stops
};

// Runs each case's `serve -k` in environment: a refusal is one line, exit status 1, and the
// process still runs; otherwise it has stopped and the lines for eval unset the variables.
void expectStops(const std::vector<std::string>& environment, const std::vector<StopCase>& cases) {
    for (const StopCase& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(running(row.pid));
        const ProcessOutput output = stopAgent(environment, row.pid, row.socket);
        if (!row.refusal.empty()) {
            EXPECT_EQ(output.exitStatus, 1);
            EXPECT_EQ(output.standardError, "kestrel-agent: process " + std::to_string(row.pid) +
                                                " (KESTREL_AGENT_PID) " + row.refusal +
                                                "; nothing was stopped\n");
            EXPECT_EQ(output.standardOutput, "");
            EXPECT_TRUE(running(row.pid)) << "stopped all the same";
            continue;
        }
        EXPECT_EQ(output.exitStatus, 0) << output.standardError;
        EXPECT_EQ(output.standardOutput,
                  "unset SSH_AUTH_SOCK;\nunset KESTREL_AGENT_SOCK;\nunset KESTREL_AGENT_PID;\necho "
                  "Agent pid " +
                      std::to_string(row.pid) + " stopped;\n");
        EXPECT_FALSE(running(row.pid));
    }
}

// A stale KESTREL_AGENT_PID may name any process by now. Only this shell's agent is stopped:
// `kestrel-agent serve`, listening at the socket the shell recorded (where it recorded one).
TEST_F(AgentServeTest, ServeKStopsOnlyTheAgentItsShellStarted) {
    const std::vector<std::string> client = userHome("client");
    const ProcessOutput paired = pairAgent(client);
    ASSERT_EQ(paired.exitStatus, 0) << paired.standardError;
    const std::string first = (directory_.path() / "first.sock").string();
    const std::string second = (directory_.path() / "second.sock").string();
    const std::unique_ptr<ChildProcess> firstAgent = serve(client, first);
    const std::unique_ptr<ChildProcess> secondAgent = serve(client, second);
    // Another program under the name: the kernel names a process after the file it runs.
    const fs::path impostor = directory_.path() / "kestrel-agent";
    fs::copy_file("/bin/sleep", impostor);
    ChildProcess sleeper({impostor.string(), "600"}, client);
    while (processName(sleeper.pid()) != "kestrel-agent") ASSERT_TRUE(running(sleeper.pid()));
    const std::string none = (directory_.path() / "gone.sock").string();

    const std::vector<StopCase> cases = {
        {"another program named kestrel-agent", sleeper.pid(), first,
         "is a kestrel-agent, but not `kestrel-agent serve`"},
        {"the agent of another shell", firstAgent->pid(), second,
         "is not the agent at " + second + " (KESTREL_AGENT_SOCK): process " +
             std::to_string(secondAgent->pid()) + " listens there"},
        {"an agent where the shell's socket is gone", firstAgent->pid(), none,
         "is not the agent at " + none + " (KESTREL_AGENT_SOCK): nothing listens there"},
        {"this shell's agent", firstAgent->pid(), first, ""},
        {"this shell's agent, from a serve that recorded no socket", secondAgent->pid(),
         std::nullopt, ""},
    };
    expectStops(client, cases);
    // Waited for only once stopped: a failed case may have left one running.
    for (ChildProcess* agent : {firstAgent.get(), secondAgent.get()})
        if (!running(agent->pid())) {
            EXPECT_EQ(agent->wait(), 0) << "a clean stop";
        }
    EXPECT_FALSE(fs::exists(first)) << "the agent removes its socket as it stops";
}

// Root's `serve -k` with KESTREL_AGENT_PID naming another user's kestrel-agent (what a stale
// number in root's shell may name by now) leaves it running.
TEST_F(AgentServeTest, ServeKLeavesAnotherUsersAgentAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it creates a local user";
    const ThrowawayUser user("agent");
    const fs::path home = directory_.path() / "other";
    const std::vector<std::string> environment = userHome("other");
    for (const fs::path& mine : {home, home / "run"})
        ASSERT_EQ(::chown(mine.c_str(), user.uid(), user.gid()), 0);
    fs::permissions(directory_.path(), fs::perms::owner_all | fs::perms::others_exec);
    const ProcessOutput paired = pairAgent(environment, {}, &user);
    ASSERT_EQ(paired.exitStatus, 0) << paired.standardError;
    const std::string socket = (home / "agent.sock").string();
    const std::unique_ptr<ChildProcess> theirs = serve(environment, socket, &user);
    const fs::path impostor = home / "kestrel-agent";
    fs::copy_file("/bin/sleep", impostor);
    ChildProcess sleeper(user.command({impostor.string(), "600"}), environment);
    while (processName(sleeper.pid()) != "kestrel-agent") ASSERT_TRUE(running(sleeper.pid()));

    const std::string notYours = "is a kestrel-agent of another user (uid " +
                                 std::to_string(user.uid()) + ", not yours, uid 0)";
    const std::vector<StopCase> cases = {
        {"their kestrel-agent serve", theirs->pid(), socket, notYours},
        {"their program named kestrel-agent", sleeper.pid(), socket, notYours},
    };
    expectStops(userHome("root"), cases);
    if (running(theirs->pid())) theirs->signal(SIGTERM);
    EXPECT_EQ(theirs->wait(), 0);
}

}  // namespace
}  // namespace kestrel::testing

// The README's "Try it in a minute", run as a newcomer runs it: each of its shell blocks, as
// written there, in a terminal of its own (bash), for a user with a key of their own and no agent
// running yet. Only two things differ from the newcomer's terminals: the PATH line names the
// build under test, and `make run ARGS="…"` in terminal 1 is what it runs, `kestrel-relay serve
// …`, since this test does not build again. Everything runs in a network namespace of its own,
// so that the README's fixed port cannot meet another program.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

// The ```sh blocks of the README section headed title, in order.
std::vector<std::string> shellBlocks(const std::string& title) {
    std::ifstream readme(KESTREL_SOURCE_DIR "/README.md");
    std::vector<std::string> blocks;
    std::string line;
    bool inSection = false;
    std::optional<std::string> block;
    while (std::getline(readme, line)) {
        if (line.rfind("## ", 0) == 0) inSection = line == "## " + title;
        if (!inSection) continue;
        if (!block && line == "```sh") {
            block.emplace();
        } else if (block && line == "```") {
            blocks.push_back(*block);
            block.reset();
        } else if (block) {
            *block += line + "\n";
        }
    }
    return blocks;
}

// A network namespace with only its loopback up, removed when dropped.
class PrivateNetwork {
public:
    PrivateNetwork() : name_("kestrel-readme-" + std::to_string(::getpid())) {
        runOrThrow({"ip", "netns", "add", name_}, environmentWith({}));
        runOrThrow({"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"},
                   environmentWith({}));
    }
    ~PrivateNetwork() { runProcess({"ip", "netns", "del", name_}, environmentWith({})); }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // The command line that runs a block in bash inside the namespace, stopping at the first
    // command that fails. OpenSSH's tools find ~/.ssh through the password database, not HOME,
    // so the test's home is mounted over the user's own there, in this terminal only.
    std::vector<std::string> terminal(const fs::path& script) const {
        return inNamespace("exec bash -e \"$1\"", {script.string()});
    }
    // The same with standard input read from input and standard error written to errors: a
    // program that the block leaves in the background keeps no pipe of the test's open.
    std::vector<std::string> terminal(const fs::path& script, const fs::path& input,
                                      const fs::path& errors) const {
        return inNamespace("exec bash -e \"$1\" < \"$2\" 2> \"$3\"",
                           {script.string(), input.string(), errors.string()});
    }

private:
    std::vector<std::string> inNamespace(const std::string& command,
                                         const std::vector<std::string>& arguments) const {
        std::vector<std::string> line = {
            "ip",
            "netns",
            "exec",
            name_,
            "sh",
            "-c",
            "mount --bind \"$HOME\" \"$(getent passwd \"$(id -u)\" | cut -d: -f6)\" && " + command,
            "sh"};
        line.insert(line.end(), arguments.begin(), arguments.end());
        return line;
    }

    std::string name_;
};

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ReadmeTest, TryItInAMinuteRunsAsWritten) {
    const std::vector<std::string> blocks = shellBlocks("Try it in a minute");
    ASSERT_EQ(blocks.size(), 4u) << "the PATH line, then terminals 1, 2 and 3";
    ASSERT_EQ(blocks[0].rfind("export PATH=", 0), 0u) << blocks[0];

    // Terminal 1's `make run`, as the Makefile runs it.
    const std::regex makeRun(R"re(^make run ARGS="([^"]*)"$)re", std::regex::multiline);
    std::smatch args;
    ASSERT_TRUE(std::regex_search(blocks[1], args, makeRun)) << blocks[1];
    const std::string terminal1 =
        std::regex_replace(blocks[1], makeRun, "exec kestrel-relay serve " + args[1].str());

    // A user who has a key of their own and no agent yet.
    const TemporaryDirectory home;
    fs::create_directories(home.path() / ".ssh");
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    const auto environment = environmentWith({
        {"HOME", home.path().string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"XDG_DATA_HOME", (home.path() / "data").string()},
        {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
        {"PATH", fs::path(KESTREL_RELAY).parent_path().string() + ":" +
                     fs::path(KESTREL_AGENT).parent_path().string() + ":/usr/bin:/bin"},
        {"SSH_AUTH_SOCK", ""},
        {"SSH_AGENT_PID", ""},
    });
    runOrThrow({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "newcomer@laptop", "-f",
                (home.path() / ".ssh" / "id_ed25519").string()},
               environment);
    const std::string publicKey = readTextFile(home.path() / ".ssh" / "id_ed25519.pub");

    const fs::path scripts = home.path() / "terminals";
    fs::create_directories(scripts);
    writeText(scripts / "1.sh", terminal1);
    writeText(scripts / "2.sh", blocks[2]);
    writeText(scripts / "3.sh", blocks[3]);
    for (const char* file : {"/tmp/relay-key.pub", "/tmp/hello.txt", "/tmp/hello.txt.sig"})
        fs::remove(file);

    const PrivateNetwork network;
    ChildProcess relay(network.terminal(scripts / "1.sh"), environment);
    std::optional<pid_t> userAgent;
    std::string relaySaid;
    while (const auto line = relay.readLine()) {
        relaySaid += *line + "\n";
        if (line->rfind("Agent pid ", 0) == 0) userAgent = std::stoi(line->substr(10));
        if (line->find("To pair a device") != std::string::npos) break;
    }
    ASSERT_TRUE(userAgent) << relaySaid << relay.standardError();
    ASSERT_NE(relaySaid.find("To pair a device"), std::string::npos)
        << terminal1 << relaySaid << relay.standardError();
    EXPECT_NE(relay.standardError().find("agent socket: /tmp/ssh-"), std::string::npos)
        << "the relay lends the agent terminal 1 started: " << relay.standardError();

    ChildProcess pair(network.terminal(scripts / "2.sh"), environment);
    std::string code;
    while (const auto line = pair.readLine()) {
        std::smatch digits;
        if (std::regex_search(*line, digits, std::regex(R"(^Code (\d{8}), valid)"))) {
            code = digits[1];
            break;
        }
    }
    ASSERT_EQ(code.size(), 8u) << pair.standardError();
    // Typed as the README allows it, with a space.
    writeText(scripts / "typed", code.substr(0, 4) + " " + code.substr(4) + "\n");

    const ProcessOutput device = runProcess(
        network.terminal(scripts / "3.sh", scripts / "typed", scripts / "3.errors"), environment);
    std::cout << "terminal 3:\n"
              << device.standardOutput << readTextFile(scripts / "3.errors") << std::endl;
    EXPECT_EQ(device.exitStatus, 0);
    EXPECT_NE(device.standardOutput.find(publicKey.substr(0, publicKey.rfind(' '))),
              std::string::npos)
        << "ssh-add -L lists the user's key through the relay";
    EXPECT_TRUE(fs::exists("/tmp/hello.txt.sig"));
    const ProcessOutput verified = runProcess(
        {"sh", "-c",
         "ssh-keygen -Y check-novalidate -n file -s /tmp/hello.txt.sig < /tmp/hello.txt"},
        environment);
    EXPECT_EQ(verified.exitStatus, 0) << verified.standardError;
    EXPECT_EQ(pair.wait(), 0) << pair.standardError();
    EXPECT_FALSE(fs::exists(home.path() / "run" / "kestrel-agent" / "agent.sock"))
        << "kestrel-agent serve -k stopped it and its socket went";

    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(), 0) << relay.standardError();
    ::kill(*userAgent, SIGTERM);
    for (const char* file : {"/tmp/relay-key.pub", "/tmp/hello.txt", "/tmp/hello.txt.sig"})
        fs::remove(file);
}

}  // namespace
}  // namespace kestrel::testing

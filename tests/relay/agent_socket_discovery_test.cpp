#include "relay/agent_socket_discovery.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "relay/socket_listeners.hpp"
#include "support/scoped_environment.hpp"
#include "support/ssh_agent_fixture.hpp"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironmentVariable;
using testing::ScopedWorkingDirectory;
using testing::SSHAgentFixture;
using testing::TemporaryDirectory;

AgentSocketCandidate candidate(std::string_view label, std::string path) {
    return {std::string(label), std::move(path)};
}

// ---------------------------------------------------------------------------------------------
// Discovery

// HOME points at a fresh directory and SSH_AUTH_SOCK is unset, so no test sees the real ones.
class AgentDiscoveryTest : public ::testing::Test {
protected:
    std::string homePath(std::string_view relative = {}) const {
        return relative.empty() ? home_.path().string() : (home_.path() / relative).string();
    }
    std::string onePasswordPath() const { return homePath() + "/.1password/agent.sock"; }

    // The candidates followed by gpg-agent's socket, which comes last wherever gpgconf is
    // installed.
    std::vector<AgentSocketCandidate> thenGpg(std::vector<AgentSocketCandidate> candidates) const {
        if (auto gpg = discovery_.gpgAgentSocketPath())
            candidates.push_back(candidate("gpg-agent", *gpg));
        return candidates;
    }

    void writeConfig(std::string_view text) const { writeFile(homePath(".ssh/config"), text); }

    static void writeFile(const std::string& path, std::string_view text = {}) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    TemporaryDirectory home_;
    ScopedEnvironmentVariable homeVariable_{"HOME", home_.path().string()};
    ScopedEnvironmentVariable agentVariable_{"SSH_AUTH_SOCK", std::nullopt};
    ScopedEnvironmentVariable runtimeVariable_{"XDG_RUNTIME_DIR", std::nullopt};
    AgentSocketDiscovery discovery_;
    SocketListeners listeners_;
};

TEST_F(AgentDiscoveryTest, ListsEverySourceInOrderOfPreference) {
    EXPECT_EQ(discovery_.socketCandidates(std::nullopt),
              thenGpg({candidate("1Password", onePasswordPath())}));

    writeConfig("Host *\n  IdentityAgent ~/config.sock\n");
    agentVariable_.set("/run/env.sock");
    EXPECT_EQ(discovery_.socketCandidates("~/custom $HOME.sock"),
              thenGpg({candidate("Custom", "~/custom $HOME.sock"),
                       candidate("ssh_config (IdentityAgent)", homePath("config.sock")),
                       candidate("SSH_AUTH_SOCK", "/run/env.sock"),
                       candidate("1Password", onePasswordPath())}));
}

TEST_F(AgentDiscoveryTest, ListsEachPathOnceUnderItsFirstSource) {
    const std::string shared = homePath("agent.sock");
    writeConfig("IdentityAgent " + shared);
    agentVariable_.set(shared);
    EXPECT_EQ(discovery_.socketCandidates(shared),
              thenGpg({candidate("Custom", shared), candidate("1Password", onePasswordPath())}));
    EXPECT_EQ(discovery_.socketCandidates(std::nullopt),
              thenGpg({candidate("ssh_config (IdentityAgent)", shared),
                       candidate("1Password", onePasswordPath())}));

    writeConfig("");
    agentVariable_.set(onePasswordPath());
    EXPECT_EQ(discovery_.socketCandidates(std::nullopt),
              thenGpg({candidate("SSH_AUTH_SOCK", onePasswordPath())}));
}

TEST_F(AgentDiscoveryTest, EmptyCustomPathOrVariableAddsNoCandidate) {
    agentVariable_.set("");
    const auto expected = thenGpg({candidate("1Password", onePasswordPath())});
    EXPECT_EQ(discovery_.socketCandidates(""), expected);
    EXPECT_EQ(discovery_.socketCandidates(std::nullopt), expected);
}

TEST_F(AgentDiscoveryTest, ConfigNamingAnEmptyVariableGivesAPathThatNeverResolves) {
    writeConfig("IdentityAgent $SSH_AUTH_SOCK\n");
    agentVariable_.set("");
    EXPECT_EQ(discovery_.socketCandidates(std::nullopt),
              thenGpg({candidate("ssh_config (IdentityAgent)", ""),
                       candidate("1Password", onePasswordPath())}));
    EXPECT_EQ(discovery_.resolveSocketPath(std::nullopt), std::nullopt);
}

// A relay started by systemd or a desktop launcher has no SSH_AUTH_SOCK: it finds the agents that
// Linux desktops start, in the order given, after the sources a user names.
TEST_F(AgentDiscoveryTest, FindsTheLinuxAgentsUnderTheRuntimeDirectory) {
    const std::string runtime = homePath("run");
    runtimeVariable_.set(runtime + "/");
    EXPECT_EQ(discovery_.socketCandidates(std::nullopt),
              thenGpg({candidate("1Password", onePasswordPath()),
                       candidate("ssh-agent (systemd user unit)", runtime + "/ssh-agent.socket"),
                       candidate("GNOME Keyring", runtime + "/keyring/ssh"),
                       candidate("GCR ssh-agent", runtime + "/gcr/ssh")}));

    // A real agent behind each place a desktop puts one.
    const SSHAgentFixture agent;
    fs::create_directories(runtime + "/gcr");
    fs::create_symlink(agent.socketPath(), runtime + "/gcr/ssh");
    EXPECT_EQ(discovery_.resolveSocketPath(std::nullopt), runtime + "/gcr/ssh");
    EXPECT_EQ(listeners_.listeningProblem(runtime + "/gcr/ssh"), std::nullopt);
    fs::create_symlink(agent.socketPath(), runtime + "/ssh-agent.socket");
    EXPECT_EQ(discovery_.resolveSocketPath(std::nullopt), runtime + "/ssh-agent.socket");
}

TEST_F(AgentDiscoveryTest, ResolvesTheFirstCandidateThatExists) {
    const std::string missingCustom = homePath("missing.sock");
    const std::string configured = homePath("config.sock");
    const std::string environment = homePath("env.sock");
    writeConfig("IdentityAgent " + configured);
    agentVariable_.set(environment);
    EXPECT_EQ(discovery_.resolveSocketPath(missingCustom), std::nullopt);

    writeFile(onePasswordPath());
    EXPECT_EQ(discovery_.resolveSocketPath(missingCustom), onePasswordPath());
    writeFile(environment);
    EXPECT_EQ(discovery_.resolveSocketPath(missingCustom), environment);
    writeFile(configured);
    EXPECT_EQ(discovery_.resolveSocketPath(missingCustom), configured);
    writeFile(missingCustom);
    EXPECT_EQ(discovery_.resolveSocketPath(missingCustom), missingCustom);
}

// Existence is all that counts: a plain file or a stale path is chosen (and forward then
// reports the failure); a symbolic link counts when its target exists.
TEST_F(AgentDiscoveryTest, AnyExistingFileResolvesAndLinksAreFollowed) {
    const std::string plainFile = homePath("plain");
    writeFile(plainFile);
    EXPECT_EQ(discovery_.resolveSocketPath(plainFile), plainFile);

    const std::string link = homePath("link");
    fs::create_symlink(plainFile, link);
    EXPECT_EQ(discovery_.resolveSocketPath(link), link);

    const std::string danglingLink = homePath("dangling");
    fs::create_symlink(homePath("nothing"), danglingLink);
    EXPECT_EQ(discovery_.resolveSocketPath(danglingLink), std::nullopt);
}

// A path that is not absolute names a place in the working directory, which in /tmp is anyone's:
// such candidates stay listed as they are, in their place, but are passed over.
TEST_F(AgentDiscoveryTest, CandidatesThatAreNotAbsolutePathsAreListedButNeverResolved) {
    const TemporaryDirectory shared;
    fs::permissions(shared.path(), fs::perms::all | fs::perms::sticky_bit);
    const ScopedWorkingDirectory workingDirectory(shared.path());
    writeConfig("IdentityAgent ${XDG_RUNTIME_DIR}/ssh-agent.socket\n");
    agentVariable_.set("env.sock");
    for (const char* planted : {"custom.sock", "${XDG_RUNTIME_DIR}/ssh-agent.socket", "env.sock"})
        writeFile((shared.path() / planted).string());

    EXPECT_EQ(
        discovery_.socketCandidates("custom.sock"),
        thenGpg({candidate("Custom", "custom.sock"),
                 candidate("ssh_config (IdentityAgent)", "${XDG_RUNTIME_DIR}/ssh-agent.socket"),
                 candidate("SSH_AUTH_SOCK", "env.sock"),
                 candidate("1Password", onePasswordPath())}));
    EXPECT_EQ(discovery_.resolveSocketPath("custom.sock"), std::nullopt);
    writeFile(onePasswordPath());
    EXPECT_EQ(discovery_.resolveSocketPath("custom.sock"), onePasswordPath());
}

TEST(AgentSkipReasonTest, OnlyAbsolutePathsAreUsable) {
    for (const char* usable : {"/run/user/1000/ssh-agent.socket", "/", "/tmp/../x"})
        EXPECT_EQ(AgentSocketDiscovery::skipReason(usable), std::nullopt) << usable;
    for (const char* relative : {"agent.sock", "./agent.sock", "../agent.sock", " /agent.sock"})
        EXPECT_NE(AgentSocketDiscovery::skipReason(relative).value_or("").find("working directory"),
                  std::string::npos)
            << relative;
    for (const char* unexpanded : {"~/agent.sock", "~user/agent.sock", "$SSH_AUTH_SOCK",
                                   "${XDG_RUNTIME_DIR}/ssh-agent.socket"})
        EXPECT_NE(AgentSocketDiscovery::skipReason(unexpanded).value_or("").find("not expanded"),
                  std::string::npos)
            << unexpanded;
    EXPECT_TRUE(AgentSocketDiscovery::skipReason(""));
}

TEST_F(AgentDiscoveryTest, ReadsIdentityAgentFromTheUsersConfig) {
    EXPECT_EQ(discovery_.identityAgentPath(), std::nullopt);
    writeConfig("Host *\n\tIdentityAgent \"~/My Agent/agent.sock\"\n");
    EXPECT_EQ(discovery_.identityAgentPath(), homePath("My Agent/agent.sock"));

    agentVariable_.set("/run/env.sock");
    writeConfig("IdentityAgent SSH_AUTH_SOCK\n");
    EXPECT_EQ(discovery_.identityAgentPath(), "/run/env.sock");
}

// Each would otherwise name "/wrong"; none of them may, and none may block the caller.
TEST_F(AgentDiscoveryTest, ConfigThatCannotBeReadAsTextNamesNoAgent) {
    const std::string config = homePath(".ssh/config");
    writeConfig("IdentityAgent /wrong\n# \xff\n");
    EXPECT_EQ(discovery_.identityAgentPath(), std::nullopt) << "not UTF-8";

    fs::remove(config);
    fs::create_directory(config);
    EXPECT_EQ(discovery_.identityAgentPath(), std::nullopt) << "a directory";

    fs::remove(config);
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    EXPECT_EQ(discovery_.identityAgentPath(), std::nullopt) << "a FIFO without writer";
}

// Requests look for the agent every time; ~/.ssh/config is read again only when it changed.
// Proven by an edit that keeps the file, its size and its modification time: only a reading
// kept from before can still name the first path. Any real edit is seen at the next look,
// whether in place, by renaming a new file over it, or by another SSH_AUTH_SOCK it names.
TEST_F(AgentDiscoveryTest, ConfigIsReadAgainOnlyWhenItChanged) {
    const std::string config = homePath(".ssh/config");
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const auto writeSettled = [&](std::string_view text) {
        writeConfig(text);
        fs::last_write_time(config, longAgo);
    };
    writeSettled("IdentityAgent /run/one.sock\n");
    EXPECT_EQ(discovery_.identityAgentPath(), "/run/one.sock");
    writeSettled("IdentityAgent /run/two.sock\n");
    EXPECT_EQ(discovery_.identityAgentPath(), "/run/one.sock") << "read again, unchanged";

    fs::last_write_time(config, longAgo + std::chrono::seconds(1));
    EXPECT_EQ(discovery_.identityAgentPath(), "/run/two.sock") << "edited in place";

    const std::string replacement = homePath(".ssh/config.new");
    writeFile(replacement, "IdentityAgent /run/six.sock\n");
    fs::last_write_time(replacement, longAgo + std::chrono::seconds(1));
    fs::rename(replacement, config);
    EXPECT_EQ(discovery_.identityAgentPath(), "/run/six.sock") << "replaced by another file";

    writeSettled("IdentityAgent $SSH_AUTH_SOCK\n");
    agentVariable_.set("/run/env-one.sock");
    EXPECT_EQ(discovery_.identityAgentPath(), "/run/env-one.sock");
    agentVariable_.set("/run/env-two.sock");
    EXPECT_EQ(discovery_.identityAgentPath(), "/run/env-two.sock");

    fs::remove(config);
    EXPECT_EQ(discovery_.identityAgentPath(), std::nullopt);
}

// A file's modification time moves in steps (a clock tick on older kernels, two seconds on
// FAT): an edit of the same size right after a reading may carry the very stamp that reading
// had, and must still be seen at the next look. The step is shown here by giving the edited
// file the stamp it had before.
TEST_F(AgentDiscoveryTest, AnEditWithinOneStepOfTheClockIsSeen) {
    const std::string config = homePath(".ssh/config");
    writeConfig("IdentityAgent /run/one.sock\n");
    const fs::file_time_type modified = fs::last_write_time(config);
    EXPECT_EQ(discovery_.identityAgentPath(), "/run/one.sock");
    writeConfig("IdentityAgent /run/two.sock\n");
    fs::last_write_time(config, modified);
    EXPECT_EQ(discovery_.identityAgentPath(), "/run/two.sock");
}

std::string passwdHome() {
    std::vector<char> buffer(1 << 16);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) {
        return {};
    }
    return entry.pw_dir;
}

TEST_F(AgentDiscoveryTest, HomeComesFromPasswdUnlessHomeIsAbsolute) {
    const std::string fromPasswd = passwdHome();
    ASSERT_FALSE(fromPasswd.empty());
    const std::string expectedPasswdSocket =
        (fromPasswd == "/" ? "" : fromPasswd) + "/.1password/agent.sock";
    const auto onePassword = [this] {
        for (const AgentSocketCandidate& found : discovery_.socketCandidates(std::nullopt))
            if (found.label == "1Password") return found.path;
        return std::string();
    };
    homeVariable_.set(std::nullopt);
    EXPECT_EQ(onePassword(), expectedPasswdSocket);
    homeVariable_.set("relative/home");
    EXPECT_EQ(onePassword(), expectedPasswdSocket);

    homeVariable_.set(homePath() + "//");
    EXPECT_EQ(onePassword(), onePasswordPath());
}

}  // namespace
}  // namespace kestrel

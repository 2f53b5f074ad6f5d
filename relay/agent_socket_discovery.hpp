#pragma once

// Which Unix-domain socket the local SSH agent listens on: the places to look, in the user's
// order of preference, and the first of them that exists. Looked up again for every request,
// so a custom path, an edited ~/.ssh/config or a new SSH_AUTH_SOCK takes effect at the next one.
//
// Owned by the relay controller (tests make their own); one thread at a time, its owner's (the
// relay thread): it keeps the last reading of ~/.ssh/config and gpg-agent's socket path, without
// a lock. The environment, the files and gpgconf are read through platform/.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regular_file.hpp"

namespace kestrel {

// A place where an agent socket may be, and the source that named it.
struct AgentSocketCandidate {
    std::string label;  // one of the AgentSocketDiscovery::*Label texts
    std::string path;   // exactly as entered or found; never expanded

    const std::string& id() const noexcept { return path; }

    friend bool operator==(const AgentSocketCandidate&, const AgentSocketCandidate&) = default;
};

// A candidate that is never used, and why (see AgentSocketDiscovery::skipReason).
struct SkippedCandidate {
    AgentSocketCandidate candidate;
    std::string reason;

    friend bool operator==(const SkippedCandidate&, const SkippedCandidate&) = default;
};

class AgentSocketDiscovery {
public:
    static constexpr std::string_view customLabel = "Custom";
    static constexpr std::string_view sshConfigLabel = "ssh_config (IdentityAgent)";
    static constexpr std::string_view environmentLabel = "SSH_AUTH_SOCK";
    static constexpr std::string_view onePasswordLabel = "1Password";
    // Appended to the home directory.
    static constexpr std::string_view onePasswordSocketSuffix = "/.1password/agent.sock";
    // Where Linux agents put their sockets when nothing sets SSH_AUTH_SOCK (a relay started by
    // a systemd unit or a desktop launcher): under $XDG_RUNTIME_DIR, and gpg-agent where
    // gpgconf says.
    static constexpr std::string_view systemdAgentLabel = "ssh-agent (systemd user unit)";
    static constexpr std::string_view systemdAgentSuffix = "/ssh-agent.socket";
    static constexpr std::string_view gnomeKeyringLabel = "GNOME Keyring";
    static constexpr std::string_view gnomeKeyringSuffix = "/keyring/ssh";
    static constexpr std::string_view gcrLabel = "GCR ssh-agent";
    static constexpr std::string_view gcrSuffix = "/gcr/ssh";
    static constexpr std::string_view gpgAgentLabel = "gpg-agent";

    // A reading of ~/.ssh/config is kept only once the file has been left alone this long:
    // more than the coarsest modification-time step of a file system in use (FAT's 2 s), so
    // that an edit made in the same step as the reading, with the same size, still shows.
    static constexpr std::chrono::seconds settledAfter{3};

    // The places to look, most preferred first, each path once (the first source naming it
    // keeps its label): the custom path when given and not empty, the IdentityAgent of
    // ~/.ssh/config, $SSH_AUTH_SOCK when set and not empty, the 1Password agent under the home
    // directory, and then the Linux agents: systemd's ssh-agent, GNOME Keyring and GCR under
    // $XDG_RUNTIME_DIR (when set), and gpg-agent.
    // The home directory is $HOME when it is an absolute path, else the user's passwd entry;
    // when neither gives one, the two candidates under it are left out.
    std::vector<AgentSocketCandidate> socketCandidates(std::optional<std::string> customPath) const;

    // The path of the first candidate that may be used (see skipReason) and exists (any kind
    // of file, symbolic links followed), or none. A stale socket is still chosen; the exchange
    // then fails with connectFailed.
    std::optional<std::string> resolveSocketPath(std::optional<std::string> customPath) const;

    // The candidates that are never used, in their order, for telling the user why none was.
    std::vector<SkippedCandidate> skippedCandidates(std::optional<std::string> customPath) const;

    // The IdentityAgent path of ~/.ssh/config (see identityAgentFromConfig), or none when there
    // is no such line, no home directory, or the file is missing, not a regular file, not
    // valid UTF-8 or unreadable. The file is read again only when it is another file, or its
    // modification time or size changed (or SSH_AUTH_SOCK, which it may name): requests look
    // for the agent every time.
    std::optional<std::string> identityAgentPath() const;

    // gpg-agent's SSH socket as `gpgconf --list-dirs agent-ssh-socket` prints it, asked the
    // first time and then kept (a program is not started for every request); none without
    // gpgconf.
    std::optional<std::string> gpgAgentSocketPath() const;

    // Why a candidate's path is never used, or none when it may be. A path that is not absolute
    // would be looked up from the relay's working directory, where another user may have put a
    // socket of their own (a relay started in /tmp would hand them the data to be signed); "~"
    // and "$VARIABLE" are not expanded, so such a path is relative too.
    static std::optional<std::string> skipReason(const std::string& path);

private:
    // The last reading of ~/.ssh/config that was settled, and what it named.
    struct ConfigReading {
        std::string path;
        FileStamp stamp;
        std::optional<std::string> sshAuthSock;
        std::optional<std::string> identityAgent;
    };

    mutable std::optional<ConfigReading> config_;
    mutable std::optional<std::optional<std::string>> gpgSocket_;  // outer: asked yet
};

}  // namespace kestrel

template <>
struct std::hash<kestrel::AgentSocketCandidate> {
    std::size_t operator()(const kestrel::AgentSocketCandidate& candidate) const noexcept {
        const std::size_t labelHash = std::hash<std::string>{}(candidate.label);
        return labelHash ^ (std::hash<std::string>{}(candidate.path) + 0x9e3779b97f4a7c15ULL +
                            (labelHash << 6) + (labelHash >> 2));
    }
};

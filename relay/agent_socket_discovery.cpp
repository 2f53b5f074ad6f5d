/*
 * Builds the ordered list of places an SSH agent socket may be, from a custom path, ~/.ssh/config,
 * environment variables, the home directory and gpgconf, and picks the first usable one that
 * exists or lists the unusable ones. resolveSocketPath and skippedCandidates both walk
 * socketCandidates, so they see the same order and labels. Between calls on one object two answers
 * persist: the last settled config reading and gpgconf's reply. Both are held in mutable members,
 * so the const methods can fill them.
 */
#include "relay/agent_socket_discovery.hpp"

#include <unordered_set>
#include <utility>

#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "platform/run_program.hpp"
#include "relay/ssh_config.hpp"

namespace kestrel {
namespace {

// The path without trailing slashes, so that suffixes beginning with "/" can be appended. The
// root directory thus becomes the empty text.
std::string withoutTrailingSlashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// Without trailing slashes (see withoutTrailingSlashes), or none when nothing names one.
std::optional<std::string> agentHomeDirectory() {
    if (auto home = findHomeDirectory()) return withoutTrailingSlashes(std::move(*home));
    return std::nullopt;
}

void removeDuplicatePaths(std::vector<AgentSocketCandidate>& candidates) {
    std::unordered_set<std::string> seen;
    std::erase_if(candidates, [&seen](const AgentSocketCandidate& candidate) {
        // insert reports false for a path already seen, so later repeats are erased while erase_if
        // keeps the order; if SSH_AUTH_SOCK equals the IdentityAgent path, the ssh_config label
        // stays.
        return !seen.insert(candidate.path).second;
    });
}

// The first line `gpgconf --list-dirs agent-ssh-socket` prints, or none when it cannot run. It
// only reads gpg's configuration; it starts no agent.
std::optional<std::string> askGpgconf() {
    const auto output = runProgram({"gpgconf", "--list-dirs", "agent-ssh-socket"});
    if (!output || output->exitStatus != 0) return std::nullopt;
    // With no newline, find gives npos and substr keeps the whole output.
    std::string path = output->standardOutput.substr(0, output->standardOutput.find('\n'));
    // Empty or relative output counts as no answer, like a failed run.
    if (path.empty() || path.front() != '/') return std::nullopt;
    return path;
}

// Whether a file last modified at stamp can no longer change without its stamp changing.
bool settled(const FileStamp& stamp) {
    // modifiedNanoseconds is read as nanoseconds since the system clock's epoch and converted to
    // that clock's own tick.
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(stamp.modifiedNanoseconds)));
    // A stamp in the future gives a negative age, so such a file never counts as settled.
    return std::chrono::system_clock::now() - modified > AgentSocketDiscovery::settledAfter;
}

}  // namespace

std::vector<AgentSocketCandidate> AgentSocketDiscovery::socketCandidates(
    std::optional<std::string> customPath) const {
    std::vector<AgentSocketCandidate> candidates;
    if (customPath && !customPath->empty()) {
        candidates.push_back({std::string(customLabel), std::move(*customPath)});
    }
    if (auto configured = identityAgentPath()) {
        candidates.push_back({std::string(sshConfigLabel), std::move(*configured)});
    }
    if (auto environment = environmentVariable("SSH_AUTH_SOCK");
        environment && !environment->empty()) {
        candidates.push_back({std::string(environmentLabel), std::move(*environment)});
    }
    if (const auto home = agentHomeDirectory()) {
        candidates.push_back(
            {std::string(onePasswordLabel), *home + std::string(onePasswordSocketSuffix)});
    }
    if (auto runtime = environmentVariable("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        // For example, "/run/user/1000/" becomes "/run/user/1000", giving
        // "/run/user/1000/keyring/ssh".
        const std::string base = withoutTrailingSlashes(*runtime);
        candidates.push_back(
            {std::string(systemdAgentLabel), base + std::string(systemdAgentSuffix)});
        candidates.push_back(
            {std::string(gnomeKeyringLabel), base + std::string(gnomeKeyringSuffix)});
        candidates.push_back({std::string(gcrLabel), base + std::string(gcrSuffix)});
    }
    if (auto gpg = gpgAgentSocketPath()) candidates.push_back({std::string(gpgAgentLabel), *gpg});
    removeDuplicatePaths(candidates);
    return candidates;
}

std::optional<std::string> AgentSocketDiscovery::resolveSocketPath(
    std::optional<std::string> customPath) const {
    for (auto& candidate : socketCandidates(std::move(customPath))) {
        // skipReason comes first, so a relative path is never looked up from the working
        // directory.
        if (!skipReason(candidate.path) && pathExists(candidate.path)) {
            // The candidate list is a temporary that lives only for this loop, so its path can be
            // moved out.
            return std::move(candidate.path);
        }
    }
    return std::nullopt;
}

std::vector<SkippedCandidate> AgentSocketDiscovery::skippedCandidates(
    std::optional<std::string> customPath) const {
    std::vector<SkippedCandidate> skipped;
    for (AgentSocketCandidate& candidate : socketCandidates(std::move(customPath))) {
        if (auto reason = skipReason(candidate.path))
            skipped.push_back({std::move(candidate), std::move(*reason)});
    }
    return skipped;
}

std::optional<std::string> AgentSocketDiscovery::identityAgentPath() const {
    const auto home = agentHomeDirectory();
    if (!home) return std::nullopt;
    const std::string path = *home + "/.ssh/config";
    const std::optional<FileStamp> stamp = fileStamp(path);
    if (!stamp) return std::nullopt;
    std::optional<std::string> sshAuthSock = environmentVariable("SSH_AUTH_SOCK");
    // All three must match: a new file, a changed stamp or a changed SSH_AUTH_SOCK forces a fresh
    // read.
    if (config_ && config_->path == path && config_->stamp == *stamp &&
        config_->sshAuthSock == sshAuthSock) {
        return config_->identityAgent;
    }
    const std::optional<RegularFile> file = readRegularFile(path);
    if (!file) return std::nullopt;
    // An empty home means the home was "/" before its slashes were trimmed, so "/" is passed back.
    std::optional<std::string> identityAgent =
        identityAgentFromConfig(file->text, home->empty() ? "/" : *home, sshAuthSock);
    // The stamp of the text that was read: the file may have changed since the stat above.
    if (settled(file->stamp))
        config_ = ConfigReading{path, file->stamp, std::move(sshAuthSock), identityAgent};
    return identityAgent;
}

std::optional<std::string> AgentSocketDiscovery::gpgAgentSocketPath() const {
    // The outer optional records that gpgconf was asked, so a failed ask is kept as none and never
    // retried.
    if (!gpgSocket_) gpgSocket_.emplace(askGpgconf());
    return *gpgSocket_;
}

std::optional<std::string> AgentSocketDiscovery::skipReason(const std::string& path) {
    // Testing non-empty first makes front() safe here; later checks rely on the path being
    // non-empty after the test below.
    if (!path.empty() && path.front() == '/') return std::nullopt;
    if (path.empty()) return "the path is empty";
    if (path.front() == '~' || path.find('$') != std::string::npos) {
        return "not an absolute path (~ and $VARIABLES are not expanded here)";
    }
    return "not an absolute path (it would be looked up from the relay's working directory)";
}

}  // namespace kestrel

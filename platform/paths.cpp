#include "platform/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/unique_fd.hpp"

namespace kestrel {
namespace {

constexpr const char* appDirectoryName = "/kestrel-relay";
constexpr mode_t privateMode = 0700;

// An environment variable that holds an absolute path; empty or relative ones count as unset.
std::optional<std::string> absolutePathFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::string(value);
}

std::string baseDirectory(const char* variable, const char* defaultUnderHome) {
    if (auto value = absolutePathFromEnvironment(variable)) return *value;
    return homeDirectory() + defaultUnderHome;
}

void makeDirectory(const std::string& path) {
    if (mkdir(path.c_str(), privateMode) == 0) {
        // mkdir's mode passes through the umask; a directory we create is private regardless.
        if (chmod(path.c_str(), privateMode) != 0) {
            detail::throwErrno(errno, "cannot set the mode of directory " + path);
        }
        return;
    }
    if (errno == EEXIST) return;
    detail::throwErrno(errno, "cannot create directory " + path);
}

enum class DirectoryFault { none, symbolicLink, notDirectory, otherOwner };

// An existing directory as ensurePrivateDirectory and privateDirectoryProblem judge it, so that
// the relay, which makes its directory private, and its clients, which only look, agree on what
// counts as this user's own. Opened without following a symbolic link, so that the judgement
// (and ensurePrivateDirectory's chmod) applies to the very directory inspected.
struct InspectedDirectory {
    DirectoryFault fault = DirectoryFault::none;
    int openError = 0;      // why open() refused a link or a non-directory
    detail::UniqueFd fd;    // open unless the fault is a link or a non-directory
    struct stat status {};  // likewise
};

// With access O_RDONLY for a directory to be changed through fd, O_PATH for one only looked at
// (which needs no read permission on it). Throws std::system_error when the directory cannot be
// inspected at all, with ENOENT or ENOTDIR when there is none at path.
InspectedDirectory inspectDirectory(const std::string& path, int access) {
    InspectedDirectory inspected;
    inspected.fd =
        detail::UniqueFd(open(path.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inspected.fd) {
        const int error = errno;
        inspected.openError = error;
        struct stat status {};
        const bool present = lstat(path.c_str(), &status) == 0;
        // Linux reports a link as ENOTDIR when O_DIRECTORY is given, ELOOP otherwise.
        if (error == ELOOP || (present && S_ISLNK(status.st_mode))) {
            inspected.fault = DirectoryFault::symbolicLink;
            return inspected;
        }
        if (error == ENOTDIR && present) {
            inspected.fault = DirectoryFault::notDirectory;
            return inspected;
        }
        detail::throwErrno(error, "cannot open directory " + path);
    }
    if (fstat(inspected.fd.get(), &inspected.status) != 0) {
        detail::throwErrno(errno, "cannot inspect directory " + path);
    }
    if (inspected.status.st_uid != geteuid()) inspected.fault = DirectoryFault::otherOwner;
    return inspected;
}

std::string withoutTrailingSlashes(std::string path) {
    // A trailing slash would make open() follow a symbolic link despite O_NOFOLLOW.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string octalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::string homeDirectory() {
    if (auto home = findHomeDirectory()) return *home;
    throw std::system_error(ENOENT, std::generic_category(),
                            "cannot find the home directory: HOME is not an absolute path and the "
                            "password database has no entry for uid " +
                                std::to_string(getuid()));
}

std::optional<std::string> findHomeDirectory() {
    if (auto home = absolutePathFromEnvironment("HOME")) return home;
    return passwordDatabaseHome();
}

std::optional<std::string> passwordDatabaseHome() {
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // An entry larger than a megabyte is not a real one; the loop stops there.
    while ((error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < 1024 * 1024) {
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

std::string configHome() { return baseDirectory("XDG_CONFIG_HOME", "/.config"); }
std::string dataHome() { return baseDirectory("XDG_DATA_HOME", "/.local/share"); }
std::string cacheHome() { return baseDirectory("XDG_CACHE_HOME", "/.cache"); }

std::string configDirectory() { return configHome() + appDirectoryName; }
std::string dataDirectory() { return dataHome() + appDirectoryName; }
std::string cacheDirectory() { return cacheHome() + appDirectoryName; }

std::string runtimeDirectory() {
    if (auto runtime = absolutePathFromEnvironment("XDG_RUNTIME_DIR")) {
        return *runtime + appDirectoryName;
    }
    return "/tmp/kestrel-relay-" + std::to_string(getuid());
}

void createMissingDirectories(const std::string& path) {
    if (path.empty()) detail::throwErrno(ENOENT, "cannot create a directory with an empty path");
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (path[slash - 1] != '/') makeDirectory(path.substr(0, slash));
    }
    makeDirectory(path);
}

void ensurePrivateDirectory(const std::string& givenPath) {
    const std::string path = withoutTrailingSlashes(givenPath);
    createMissingDirectories(path);
    const InspectedDirectory directory = inspectDirectory(path, O_RDONLY);
    switch (directory.fault) {
        case DirectoryFault::none: break;
        case DirectoryFault::symbolicLink:
            detail::throwErrno(directory.openError,
                               path +
                                   " is a symbolic link; a private directory must be a real "
                                   "directory (remove the link)");
        case DirectoryFault::notDirectory:
            detail::throwErrno(directory.openError, path + " exists and is not a directory");
        case DirectoryFault::otherOwner:
            detail::throwErrno(EPERM, path + " belongs to uid " +
                                          std::to_string(directory.status.st_uid) +
                                          ", not to this user (uid " + std::to_string(geteuid()) +
                                          "); remove it or give it to this user");
    }
    if ((directory.status.st_mode & 07777) != privateMode &&
        fchmod(directory.fd.get(), privateMode) != 0) {
        detail::throwErrno(errno, "cannot make directory " + path + " private (mode 0700)");
    }
}

std::optional<DirectoryProblem> privateDirectoryProblem(const std::string& givenPath) {
    const std::string path = withoutTrailingSlashes(givenPath);
    const InspectedDirectory directory = inspectDirectory(path, O_PATH);
    switch (directory.fault) {
        case DirectoryFault::none: break;
        case DirectoryFault::symbolicLink:
            return DirectoryProblem{false, "it is a symbolic link, not a directory"};
        case DirectoryFault::notDirectory: return DirectoryProblem{false, "it is not a directory"};
        case DirectoryFault::otherOwner:
            return DirectoryProblem{false, "owned by uid " +
                                               std::to_string(directory.status.st_uid) +
                                               ", not you (uid " + std::to_string(geteuid()) + ")"};
    }
    // Whoever may write into it may have put a socket there; whoever may only look in is still
    // more than ensurePrivateDirectory allows.
    if ((directory.status.st_mode & 077) != 0) {
        return DirectoryProblem{true, "its mode " + octalMode(directory.status.st_mode) +
                                          " lets other users in (a private one is 0700)"};
    }
    return std::nullopt;
}

std::string parentDirectory(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace kestrel

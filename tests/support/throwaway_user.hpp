#pragma once

// A local user for the length of a test, for what only another user can show: a socket or a
// process that is not ours. Made with useradd and removed again whatever the test's outcome, so
// it needs root; tests skip without it.

#include <pwd.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace kestrel::testing {

class ThrowawayUser {
public:
    // The name holds role and this test process's ID, so that runs side by side do not meet.
    explicit ThrowawayUser(const std::string& role)
        : name_("ktest-" + role + "-" + std::to_string(::getpid())) {
        runProcess({"/usr/sbin/userdel", name_}, {});  // left by a run that crashed, if any
        runOrThrow({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", name_}, {});
        const passwd* entry = ::getpwnam(name_.c_str());
        if (entry == nullptr) {
            runProcess({"/usr/sbin/userdel", name_}, {});
            throw std::runtime_error("useradd made no entry for " + name_);
        }
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
    }
    ~ThrowawayUser() { runProcess({"/usr/sbin/userdel", name_}, {}); }
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    uid_t uid() const noexcept { return uid_; }
    gid_t gid() const noexcept { return gid_; }

    // The command line that runs `arguments` as this user (setpriv goes through no PAM session,
    // which might set XDG_RUNTIME_DIR), for runProcess or ChildProcess: setpriv execs the program
    // in its own process, so a ChildProcess's pid is the program's.
    std::vector<std::string> command(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(),
                         {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                          "--regid=" + std::to_string(gid_), "--clear-groups", "--"});
        return arguments;
    }

    // `arguments` run to their end as this user, with exactly `environment`.
    ProcessOutput run(std::vector<std::string> arguments,
                      const std::vector<std::string>& environment) const {
        return runProcess(command(std::move(arguments)), environment);
    }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace kestrel::testing

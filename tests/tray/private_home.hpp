#pragma once

// A private HOME for the relay's settings, keys and control socket, and no session bus: the
// keys go to a file and no notification reaches the user's desktop. Child processes started
// with testing::environmentWith inherit it.

#include <filesystem>
#include <optional>

#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace kestrel::testing {

class PrivateHome {
public:
    PrivateHome() {
        std::filesystem::create_directories(home_.path() / "run");
        std::filesystem::permissions(home_.path() / "run", std::filesystem::perms::owner_all);
    }
    std::filesystem::path path() const { return home_.path(); }

private:
    TemporaryDirectory home_;
    ScopedEnvironmentVariable homeVariable_{"HOME", home_.path().string()};
    ScopedEnvironmentVariable config_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
    ScopedEnvironmentVariable data_{"XDG_DATA_HOME", (home_.path() / "data").string()};
    ScopedEnvironmentVariable runtime_{"XDG_RUNTIME_DIR", (home_.path() / "run").string()};
    ScopedEnvironmentVariable bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    ScopedEnvironmentVariable agent_{"SSH_AUTH_SOCK", std::nullopt};
};

}  // namespace kestrel::testing

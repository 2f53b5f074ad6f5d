#pragma once

// How the CLI reaches the running relay: its control socket, or a clear line when no relay
// runs.

#include <stdexcept>

#include "app/relay/control_client.hpp"

namespace kestrel::cli {

class NotRunning : public std::runtime_error {
public:
    NotRunning()
        : std::runtime_error(
              "no relay is running for this user (start one with `kestrel-relay serve`)") {}
};

// The relay's control socket, connected; throws NotRunning when no relay runs.
control::ControlClient connectToRelay();

}  // namespace kestrel::cli

/*
 * Connects to the relay's control socket, turning an absent relay into NotRunning.
 */
#include "app/relay/cli_connection.hpp"

#include "app/relay/control_protocol.hpp"

namespace kestrel::cli {

control::ControlClient connectToRelay() {
    auto client = control::ControlClient::connect(control::socketPath());
    if (!client) throw NotRunning();
    return std::move(*client);
}

}  // namespace kestrel::cli

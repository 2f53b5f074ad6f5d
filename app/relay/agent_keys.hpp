#pragma once

#include <string>
#include <vector>

#include "protocol/ssh_agent_protocol.hpp"

namespace kestrel::cli {

// The keys of the agent at this socket, as ssh-add -l lists them: asked for by a face (the CLI,
// the tray) rather than by the relay, whose thread never waits on an agent for a listing. Waits
// at most 5 seconds; throws with the reason when the agent does not answer.
std::vector<SSHAgentIdentity> listAgentKeys(const std::string& path);

}  // namespace kestrel::cli

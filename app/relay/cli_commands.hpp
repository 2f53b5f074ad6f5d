#pragma once

#include <string>
#include <vector>

namespace kestrel::cli {

// The subcommands that talk to a running relay, each one request and its answer (`pair`, which
// waits and may ask, is in pair_command.hpp). Each returns the exit status: 0 done, 1 the relay
// is not running or refused, 2 a bad command line (thrown as UsageError before).
int runStatus(const std::vector<std::string>& words);
int runCancelPairing(const std::vector<std::string>& words);
int runDevices(const std::vector<std::string>& words);
int runRevoke(const std::vector<std::string>& words);
int runApprove(const std::vector<std::string>& words);
int runConfig(const std::vector<std::string>& words);
int runAgent(const std::vector<std::string>& words);
int runActivity(const std::vector<std::string>& words);
int runDevice(const std::vector<std::string>& words);
int runAllow(const std::vector<std::string>& words);
int runDeny(const std::vector<std::string>& words);

}  // namespace kestrel::cli

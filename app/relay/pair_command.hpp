#pragma once

#include <string>
#include <vector>

namespace kestrel::cli {

// `kestrel-relay pair`: opens a pairing window on the running relay, shows the code and waits
// until a device pairs or the window closes; Ctrl-C cancels it. When the device that paired is
// held and a person is at the terminal, asks whether to keep it. The exit status is 0 paired,
// 1 not paired (or revoked at the question), 2 a bad command line, heldExitStatus held.
int runPair(const std::vector<std::string>& words);

// The exit status of a pairing whose device is held.
inline constexpr int heldExitStatus = 3;

}  // namespace kestrel::cli

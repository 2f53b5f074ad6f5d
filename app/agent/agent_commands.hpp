#pragma once

// The subcommands of kestrel-agent. Each takes the words after its name, returns the exit
// status, and throws cli::UsageError (exit 2) or another exception (exit 1) with one line.

#include <string>
#include <vector>

#include "app/agent/relay_connection.hpp"

namespace kestrel::agent {

int runPair(const std::vector<std::string>& words);
int runServe(const std::vector<std::string>& words);
int runList(const std::vector<std::string>& words);
int runForget(const std::vector<std::string>& words);
// set-address NAME-or-ID HOST[:PORT] [--no-check]: stores where the relay is now, once a
// handshake with this device's key has succeeded there (unless --no-check).
int runSetAddress(const std::vector<std::string>& words);

// What this device is called on a relay unless --name says otherwise. Not the bare host name:
// the relay is named after its host too, and a kestrel-agent on that same host would be
// listed under the relay's own name.
std::string defaultDeviceName(const std::string& hostName);

// The address set-address stores for what the user typed: HOST:PORT as typed, or HOST with the
// port of the stored address (the relay keeps its port across restarts). cli::UsageError with
// one line for anything else.
std::string relayAddressFor(const std::string& typed, const std::string& stored);

// The digits of a pairing code as typed: "12345678", "1234 5678" and "12-34-56-78" all give
// "12345678". Eight digits are a computer's code, six a phone's; anything else is a
// cli::UsageError, so that a typo never uses up the relay's code.
std::string pairingCodeDigits(const std::string& typed);

// The exchange for a code's digits, decided before anything is sent: a computer's code pairs
// through CPace; a phone's code only with --legacy-pairing, through the phone's exchange, since
// the relay takes a phone's code in that searchable exchange and would let whoever relayed a
// CPace share pair with it there. cli::UsageError for the combinations that cannot pair.
PairingExchange pairingExchangeFor(const std::string& digits, bool legacyPairing);

// text as one word for a POSIX shell: unchanged when it holds only characters no shell treats
// specially, else in single quotes. For the lines that `eval "$(kestrel-agent serve)"` runs,
// which carry a relay name that came from the network.
std::string shellWord(const std::string& text);

}  // namespace kestrel::agent

// kestrel-agent: pairs this computer with a Kestrel relay as a device, then serves a local SSH
// agent socket whose requests the relay answers with the agent of the computer it runs on.

#include <sys/prctl.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/agent/agent_commands.hpp"
#include "app/common/arguments.hpp"

namespace {

// Printed to standard error with exit status 2 when no word follows the program name, and to
// standard output with status 0 for a first word of --help, -h or help.
constexpr const char* usage = R"usage(usage: kestrel-agent COMMAND [OPTIONS]

Uses a paired Kestrel relay as this computer's SSH agent: the keys stay on the relay's computer.

Commands:
  pair [--relay HOST:PORT | --relay-name NAME] [--name NAME] [--code CODE] [--replace]
       [--legacy-pairing]
                        pair with a relay that shows a code (`kestrel-relay pair --computer`
                        there);
                        without --relay, finds relays on the local network by DNS-SD
                        (avahi-daemon) and takes the only one, the one named, or asks;
                        without --code, asks for it
  serve [--socket PATH] [--relay NAME-or-ID] [-D]
                        serve an agent socket (default $XDG_RUNTIME_DIR/kestrel-agent/agent.sock)
                        for the relay paired most recently, or the one named; prints
                        SSH_AUTH_SOCK=...; for eval "$(kestrel-agent serve)"; -D stays in the
                        foreground; when the relay is no longer at its stored address,
                        finds it again by name on the local network (a new address is
                        stored only once the relay there proves it holds this device's key)
  serve -k              stop the agent that eval "$(kestrel-agent serve)" started (by
                        KESTREL_AGENT_PID) and print the unset lines; for
                        eval "$(kestrel-agent serve -k)"
  list [--json]         the paired relays
  set-address NAME-or-ID HOST[:PORT] [--no-check]
                        store where a paired relay is now (checked by a handshake with this
                        device's key first), for when it cannot be found by name
  forget NAME-or-ID     forget a paired relay

Every command takes --help; --version alone prints the version.

Exit status: 0 done, 1 failed, 2 bad arguments.

State: the paired relays in $XDG_CONFIG_HOME/kestrel-agent, their keys in
$XDG_DATA_HOME/kestrel-agent.
)usage";

// Printed, like each command's text below, when any word after the command's name is --help or -h;
// the command itself then never runs.
constexpr const char* pairHelp =
    R"help(usage: kestrel-agent pair [--relay HOST:PORT | --relay-name NAME] [--name NAME] [--code CODE] [--replace] [--legacy-pairing]

Pairs this computer with a relay as a device. On the relay's computer, `kestrel-relay pair
--computer` (or the tray's "Pair New Device…", for "A computer with kestrel-agent") shows an
eight-digit code that works once. The pairing runs CPace (a password-authenticated key exchange)
with the code, so nothing sent on the network can be searched for it: whoever is not given the
code has one guess, and a wrong guess uses the code up. A six-digit code is a phone's and is
refused before anything is sent: the relay accepts it in the phone's exchange, which a man in
the middle could search for the code and so pair in this computer's place.

  --relay HOST:PORT   the relay's address; without it and without --relay-name, relays are
                      looked up on the local network by DNS-SD (avahi-daemon) and the only
                      one is taken, or the user picks one
  --relay-name NAME   the relay advertised under this name
  --name NAME         this device's name on the relay (default: "kestrel-agent on " and
                      this computer's name); the relay lists a name already in use there
                      with a suffix, as "Laptop (2)"
  --code CODE         the code (spaces and hyphens allowed); without it, it is asked for
  --replace           pair again with a relay this computer is already paired with; the old
                      device stays listed on the relay until `kestrel-relay revoke` there
                      (without --replace, a terminal asks and anything else refuses)
  --legacy-pairing    pair with a phone's six-digit code (`kestrel-relay pair`) in the old
                      way, as the phone app does, for instance with a relay too old for CPace:
                      anyone who sees that exchange on the network can search it for the code
                      offline in about a second, and a man in the middle can pair in this
                      computer's place. An eight-digit code refuses it.
)help";

constexpr const char* serveHelp =
    R"help(usage: kestrel-agent serve [--socket PATH] [--relay NAME-or-ID] [-D]
       kestrel-agent serve -k

Serves an SSH agent socket whose "list keys" and "sign" requests go to a paired relay. Prints
the lines for eval "$(kestrel-agent serve)", as ssh-agent -s does, then goes to the
background; other agent requests are refused.

  --socket PATH       the socket (default $XDG_RUNTIME_DIR/kestrel-agent/agent.sock)
  --relay NAME-or-ID  the relay, by its name or this device's ID on it (default: the relay
                      paired most recently)
  -D, --foreground    stay in the foreground; Ctrl-C stops it
  -k, --kill          stop the kestrel-agent named by KESTREL_AGENT_PID (only when it is this
                      user's `kestrel-agent serve`, listening at KESTREL_AGENT_SOCK) and print
                      the lines that unset SSH_AUTH_SOCK, KESTREL_AGENT_SOCK and
                      KESTREL_AGENT_PID, for eval "$(kestrel-agent serve -k)", as ssh-agent -k
                      does

When the relay is no longer at its stored address (nothing answers there, or whatever answers
turns this device away), it is looked for by name on the local network. Any program can
advertise a name, so each service under it is tried, and a new address is used and stored only
once the relay there proves it holds this device's key; otherwise the stored address stays and
is tried first again next time. A pairing replaced while it runs (pair --replace) is used from
the next request on.
)help";

constexpr const char* listHelp = R"help(usage: kestrel-agent list [--json]

The relays this computer is paired with: name, address, this device's ID and when it paired.
--json prints one JSON array ([] when none is paired).
)help";

constexpr const char* setAddressHelp =
    R"help(usage: kestrel-agent set-address NAME-or-ID HOST[:PORT] [--no-check]

Stores a new address for a paired relay (its name or this device's ID on it), for when the
relay has moved and cannot be found by name (no avahi-daemon, or another network). Without
:PORT the stored port is kept (the relay keeps its port across restarts). The address is stored
only once the relay there completes a handshake with this device's key, as for an address found
by name; otherwise the stored address stays and the line says what answered there.

  --no-check          store the address without connecting (the relay is not running now);
                      kestrel-agent serve then uses it, and finds the relay by name again
                      when it is not the relay
)help";

constexpr const char* forgetHelp = R"help(usage: kestrel-agent forget NAME-or-ID

Forgets a paired relay and deletes this device's key for it. The relay keeps listing the
device until `kestrel-relay revoke` is run there.
)help";

}  // namespace

// Only the first word picks the command; the rest go to it unchanged. Exit statuses follow one
// rule: 0 done, 2 for a cli::UsageError, 1 for any other std::exception, each error being one line
// on standard error after the program's name.
int main(int argc, char** argv) {
    // This process holds device keys: no core dumps, no tracing by other processes.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // argv[0] is dropped, so all[0] is the command's name once all is known to be non-empty.
    const std::vector<std::string> all(argv + 1, argv + argc);
    // --version counts only as the sole word: with any other word after it, it falls through to
    // the command lookup, so "--version x" fails as an unknown command with status 2.
    if (all.size() == 1 && all[0] == "--version") {
        std::cout << "kestrel-agent " KESTREL_VERSION "\n";
        return 0;
    }
    // This check comes before the table, so "help" works as a first word but is not a command:
    // after another command's name it is passed on as an ordinary word.
    if (all.empty() || all[0] == "--help" || all[0] == "-h" || all[0] == "help") {
        (all.empty() ? std::cerr : std::cout) << usage;
        // No words at all is a usage error, hence status 2 and standard error; asking for help is
        // a success.
        return all.empty() ? 2 : 0;
    }
    // Each entry ties a command's run function to the help text the loop below prints for it.
    struct Command {
        int (*run)(const std::vector<std::string>&);
        const char* help;
    };
    // Lookup is by exact name, with no prefixes or aliases: "set" or "Pair" are unknown commands.
    const std::map<std::string, Command> commands = {
        {"pair", {kestrel::agent::runPair, pairHelp}},
        {"serve", {kestrel::agent::runServe, serveHelp}},
        {"list", {kestrel::agent::runList, listHelp}},
        {"set-address", {kestrel::agent::runSetAddress, setAddressHelp}},
        {"forget", {kestrel::agent::runForget, forgetHelp}},
    };
    // Safe to index from begin() + 1 because the empty case has already returned.
    const std::vector<std::string> rest(all.begin() + 1, all.end());
    try {
        // The lookup sits inside the try so that an unknown name is reported through the same
        // cli::UsageError path as the commands' own argument errors.
        const auto command = commands.find(all[0]);
        if (command == commands.end()) {
            throw kestrel::cli::UsageError("unknown command \u201C" + all[0] +
                                           "\u201D (see kestrel-agent --help)");
        }
        // Every word is checked, even one meant as an option's value: "pair --name -h" prints
        // pair's help instead of naming the device "-h".
        for (const std::string& word : rest) {
            if (word == "--help" || word == "-h") {
                std::cout << command->second.help;
                return 0;
            }
        }
        // The command's own return value becomes the exit status; its failures arrive as
        // exceptions and are mapped below.
        return command->second.run(rest);
    } catch (const kestrel::cli::UsageError& error) {
        // cli::UsageError is caught before std::exception, so bad arguments always end with status
        // 2 rather than 1.
        std::cerr << "kestrel-agent: " << error.what() << std::endl;
        return 2;
    } catch (const std::exception& error) {
        // Every other failure that is a std::exception ends with status 1 and its one-line
        // message.
        std::cerr << "kestrel-agent: " << error.what() << std::endl;
        return 1;
    }
}

#pragma once

// How the CLI shows the relay's answers (the JSON of the control socket) to a person. Each
// writes to the streams it is given, standard output and standard error in the programs, so
// that what a command prints can be checked without a terminal or a relay.

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

namespace kestrel::cli {

// Writes an error answer as one line (to `out` as JSON with --json, else to `err`); its exit
// status, 2 for a request that was wrong and 1 for anything else, or 0 when it is no error.
int reportError(std::ostream& out, std::ostream& err, const nlohmann::json& answer, bool json);

void printStatus(std::ostream& out, const nlohmann::json& status);
void printDevices(std::ostream& out, const nlohmann::json& answer);
// Whether the device asks before signing and which keys it may use, the defaults included, so
// that no one has to know what the defaults are.
void printDeviceSettings(std::ostream& out, const nlohmann::json& device);
// The answer of `device`: the device and its settings as they are now.
void printChangedDevice(std::ostream& out, const nlohmann::json& answer);
void printActivity(std::ostream& out, const nlohmann::json& answer);
void printAgent(std::ostream& out, const nlohmann::json& agent);
void printCancelPairing(std::ostream& out, const nlohmann::json& answer);
void printRevoked(std::ostream& out, std::ostream& err, const nlohmann::json& answer);
void printApproved(std::ostream& out, const nlohmann::json& answer);
// `given` is the request number as the user typed it; `decision` "allow",
// "allow-10-minutes" or "deny".
// `device ID-or-NAME keys`: what the device may use, with the agent's keys it would see.
void printDeviceKeys(std::ostream& out, const nlohmann::json& answer);
void printDecided(std::ostream& out, const nlohmann::json& answer, const std::string& given,
                  const std::string& decision);
void printSetting(std::ostream& out, std::ostream& err, const nlohmann::json& answer);

// The code's digits drawn large, for reading across a room.
std::string largeDigits(const std::string& code);
// An open pairing window: its code, large, and how long it stays open.
void printCode(std::ostream& out, const nlohmann::json& opened);
// A device that paired but is held, and why.
void printHeld(std::ostream& out, const nlohmann::json& result);
// How a pairing window ended when no device is held: the pairing to `out`, a window that
// closed without one to `err`.
void printPairingEnded(std::ostream& out, std::ostream& err, const nlohmann::json& result);

}  // namespace kestrel::cli

/*
 * Runs a private dbus-daemon for tests and watches what is sent on it. PrivateSessionBus starts
 * the daemon and takes the bus address from the first line the daemon prints. environment() passes
 * that address to child processes, and waitForName and BusWatch use it to run dbus-send against
 * this bus. BusWatch runs dbus-monitor on the same bus and records each method call as
 * interface.member. To know the monitor has caught up, it sends a numbered mark signal and reads
 * until that mark comes back, so every call sent before it has been read.
 */
#include "support/session_bus.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrel::testing {

PrivateSessionBus::PrivateSessionBus(bool serviceActivation) {
    std::vector<std::string> arguments = {"dbus-daemon", "--nofork", "--print-address=1"};
    if (serviceActivation) {
        arguments.push_back("--session");
    } else {
        // The session configuration without its service directories: a name is there only while
        // a program owns it.
        const std::filesystem::path config = directory_.path() / "session.conf";
        std::ofstream(config)
            << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)"
            << directory_.path().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        arguments.push_back("--config-file=" + config.string());
    }
    // --print-address=1 makes the address the daemon's first line of standard output. If no line,
    // or an empty one, arrives within ten seconds, the constructor throws with the daemon's
    // standard error.
    daemon_.emplace(arguments, environmentWith({}));
    const auto line = daemon_->readLine(std::chrono::seconds(10));
    if (!line || line->empty())
        throw std::runtime_error("dbus-daemon did not start: " + daemon_->standardError());
    address_ = *line;
    variable_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
}

std::vector<std::string> PrivateSessionBus::environment() const {
    return environmentWith({{"DBUS_SESSION_BUS_ADDRESS", address_}});
}

bool PrivateSessionBus::waitForName(const std::string& name) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Polls every 50 ms for up to ten seconds. A query that fails has no "boolean true" in its
        // output, so it counts as no owner and is tried again.
        const ProcessOutput output = runProcess(
            {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
            environment());
        if (output.standardOutput.find("boolean true") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

namespace {

// A mark is a signal nobody else sends, with the mark's number in its path.
constexpr std::string_view markInterface = "org.kestrel.BusWatch";

std::string markPath(int number) { return "/org/kestrel/BusWatch/mark" + std::to_string(number); }

}  // namespace

BusWatch::BusWatch(const PrivateSessionBus& bus, const std::vector<std::string>& rules)
    : bus_(bus) {
    std::vector<std::string> arguments = {"dbus-monitor", "--address", bus.address(), "--profile"};
    arguments.insert(arguments.end(), rules.begin(), rules.end());
    arguments.push_back("type='signal',interface='" + std::string(markInterface) + "'");
    monitor_.emplace(arguments, bus.environment());
    // Marks sent before the monitor listens are lost: marks go out until one comes back, and
    // whatever is sent after that one is seen too.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Each attempt waits up to 200 ms for each line. A mark from a failed attempt that shows
        // up late has its own number, so it is not taken for the current one.
        if (readUntilMark(std::chrono::milliseconds(200))) return;
    }
    throw std::runtime_error("dbus-monitor did not start watching: " + monitor_->standardError());
}

const std::vector<std::string>& BusWatch::callsSoFar() {
    // calls_ keeps growing across calls, including calls read while the constructor waited, so the
    // result is every call seen since the watch began.
    if (!readUntilMark(std::chrono::seconds(10)))
        throw std::runtime_error("dbus-monitor did not report the mark: " +
                                 monitor_->standardError());
    return calls_;
}

bool BusWatch::readUntilMark(std::chrono::milliseconds patience) {
    // A fresh number gives this mark a path that no earlier mark shares.
    const std::string mark = markPath(++marks_);
    runOrThrow(
        {"dbus-send", "--session", "--type=signal", mark, std::string(markInterface) + ".Mark"},
        bus_.environment());
    // --profile prints one line per message: type, time, serial, sender, destination, path,
    // interface, member, separated by tabs.
    while (const std::optional<std::string> line = monitor_->readLine(patience)) {
        std::vector<std::string> fields;
        std::istringstream in(*line);
        for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
        // Shorter lines do not carry the eight message fields and are skipped.
        if (fields.size() < 8) continue;
        // A mark with another path is an earlier one arriving late and is passed over. Signals
        // other than marks, and replies, are not recorded.
        if (fields[0] == "sig" && fields[6] == markInterface) {
            if (fields[5] == mark) return true;
        } else if (fields[0] == "mc") {
            calls_.push_back(fields[6] + "." + fields[7]);
        }
    }
    // readLine gave nothing within patience, so the mark did not come back in time.
    return false;
}

}  // namespace kestrel::testing

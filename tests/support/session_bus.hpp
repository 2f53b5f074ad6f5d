#pragma once

// A D-Bus session bus of the test's own, so that what a test does on it (a keyring, a
// notification server) never reaches the user's session.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace kestrel::testing {

class PrivateSessionBus {
public:
    // With the bus's standard configuration, services are started on demand from their
    // activation files; with serviceActivation false, only what the test starts is there.
    explicit PrivateSessionBus(bool serviceActivation = true);
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const noexcept { return address_; }
    // This process's environment (for child programs) with the bus's address.
    std::vector<std::string> environment() const;
    // Waits until a program owns the name on the bus; false after ten seconds.
    bool waitForName(const std::string& name) const;

private:
    TemporaryDirectory directory_;
    std::optional<ChildProcess> daemon_;
    std::string address_;
    std::optional<ScopedEnvironmentVariable> variable_;
};

// The method calls a bus carries that match some rules (D-Bus match rules, such as
// "type='method_call',interface='org.freedesktop.Secret.Prompt'"), each as "interface.member",
// seen by dbus-monitor from the moment the watch is made.
class BusWatch {
public:
    BusWatch(const PrivateSessionBus& bus, const std::vector<std::string>& rules);
    BusWatch(const BusWatch&) = delete;
    BusWatch& operator=(const BusWatch&) = delete;

    // Every matching call made so far, including each one sent before this was called: a signal
    // of our own, sent after them, marks how far the monitor has read.
    const std::vector<std::string>& callsSoFar();

private:
    // Sends a new mark and reads what the monitor reports up to it; false when the mark has not
    // come back within `patience` of the last report.
    bool readUntilMark(std::chrono::milliseconds patience);

    const PrivateSessionBus& bus_;
    std::optional<ChildProcess> monitor_;
    int marks_ = 0;
    std::vector<std::string> calls_;
};

}  // namespace kestrel::testing

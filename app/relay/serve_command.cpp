/*
 * Runs the headless `serve` command. It prepares the process and builds a RelayRuntime on one
 * io_context, with a systemd user unit as the login item. It then logs controller events, starts
 * the relay, prints notes and warnings, and runs until SIGINT or SIGTERM. runtimeOptions checks
 * the command-line options into RelayRuntimeOptions, and runServe turns a start failure into one
 * line on standard error and exit status 1.
 */
#include "app/relay/serve_command.hpp"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <iostream>
#include <memory>

#include "app/common/command_name.hpp"
#include "app/relay/relay_runtime.hpp"
#include "app/relay/serve_log.hpp"
#include "platform/systemd_user_unit.hpp"
#include "protocol/cpace_pairing.hpp"

namespace kestrel::cli {
namespace {

int serve(const ServeOptions& options) {
    // Called before the runtime loads any device key, so key material never exists while the
    // process is dumpable.
    RelayRuntime::prepareProcess();

    asio::io_context io;
    ServeLog log(io.get_executor(), options.json);
    // Until the tray app starts with the desktop, launching at login is the headless relay's
    // own systemd user unit.
    RelayRuntime runtime(
        io.get_executor(), options.runtime,
        {std::make_unique<SystemdUserUnitLoginItem>(RelayRuntime::ownExecutable("kestrel-relay"))});
    // Added before start() so events raised while starting reach the log too.
    runtime.controller().addObserver([&log](const RelayEvent& event) { log.event(event); });
    runtime.start();
    log.started(runtime);  // first: scripts read the port from the first JSON line
    for (const std::string& note : runtime.notes()) log.note(note);
    for (const std::string& warning : runtime.warnings()) log.warning(warning);
    if (!options.json)
        std::cout << "To pair a device, run `" << cli::commandName("kestrel-relay")
                  << " pair` in another terminal (`pair --computer` for a computer with "
                     "kestrel-agent)."
                  << std::endl;

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping io makes run() return. The locals then go in reverse order: signals, runtime, log,
    // io, so the runtime is gone before the log it reports to.
    signals.async_wait([&](std::error_code, int signal) {
        runtime.stop();
        log.stopped(signal == SIGINT ? "interrupted" : "SIGTERM");
        io.stop();
    });
    // Agent exchanges still in flight end with the io_context: their sockets are closed and
    // their devices, already disconnected, get no reply.
    io.run();
    return 0;
}

}  // namespace

const std::vector<OptionSpec> runtimeOptionSpecs = {
    {"port", true}, {"name", true}, {"secret-store", true}};

RelayRuntimeOptions runtimeOptions(const Arguments& arguments) {
    RelayRuntimeOptions options;
    // The bounds keep 0, which asks the system for any free port; without --port the option stays
    // empty and the kept port is tried.
    if (const auto port = arguments.integer("port", 0, 65535))
        options.port = static_cast<std::uint16_t>(*port);
    options.name = arguments.value("name");
    if (options.name && options.name->empty()) throw UsageError("--name must not be empty");
    // Counted in bytes, not characters, since size() is used.
    if (options.name && options.name->size() > CPacePairing::maxRelayNameLength) {
        throw UsageError("--name must be at most " +
                         std::to_string(CPacePairing::maxRelayNameLength) +
                         " bytes: devices are sent no more of it");
    }
    options.secretStore = arguments.value("secret-store").value_or("auto");
    if (options.secretStore != "auto" && options.secretStore != "file" &&
        options.secretStore != "secret-service") {
        throw UsageError("--secret-store must be auto, file or secret-service, not \u201C" +
                         options.secretStore + "\u201D");
    }
    return options;
}

int runServe(const ServeOptions& options) {
    try {
        return serve(options);
    } catch (const RelayStartFailure& failure) {
        std::cerr << "kestrel-relay: " << failure.what() << std::endl;
    } catch (const std::system_error& error) {
        std::cerr << "kestrel-relay: " << error.what() << std::endl;
    }
    return 1;
}

}  // namespace kestrel::cli

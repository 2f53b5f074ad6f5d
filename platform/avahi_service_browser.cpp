/*
 * Finds DNS-SD services of one type through avahi-daemon with a single blocking lookup on a simple
 * poll loop, which runs until the daemon has reported everything it knows and every resolver has
 * answered, until it fails, or until the time limit passes. lookUp shares a Lookup record with two
 * callbacks: browsed starts and counts a resolver for each new instance, and resolved records the
 * address and uncounts it. browseServices keeps one answer per name, preferring IPv4.
 * servicesNamed puts exact-name and IPv4 answers first and drops repeats of the same address and
 * port.
 */
#include "platform/avahi_service_browser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace kestrel {
namespace {

// The address protocol is kept only so that callers can rank IPv4 answers ahead of the others.
struct Resolved {
    DiscoveredService service;
    AvahiProtocol protocol;  // of the address
};

// Shared with the callbacks through their context pointer. lookUp declares it before the client,
// so the client and its browser are freed first and no callback can write into a destroyed record.
struct Lookup {
    AvahiClient* client = nullptr;
    std::optional<std::string> wantedName;  // resolve only this instance, when set
    std::vector<Resolved> found;            // in the order the daemon answered
    // Counts resolvers started but not yet answered; the poll loop waits for this to reach zero.
    int pendingResolvers = 0;
    bool allForNow = false;
    std::string failure;
};

// Avahi calls this once per resolver, for a found answer or a failure. Both cases uncount and free
// the resolver, so a failed resolve cannot hold the loop open. Only a found answer that has an
// address is kept.
void resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
              const char* name, const char*, const char*, const char* hostName,
              const AvahiAddress* address, uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
              void* context) {
    auto& lookup = *static_cast<Lookup*>(context);
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, address);
        lookup.found.push_back({{name, hostName, text, port}, address->proto});
    }
    --lookup.pendingResolvers;
    avahi_service_resolver_free(resolver);
}

// The name itself, or the one Avahi gives a service whose name was taken ("Desk #2"): a relay
// that restarts while another program holds its name comes back under that.
bool isNameOrAlternative(const std::string& wanted, std::string_view name) {
    if (name == wanted) return true;
    // With wanted "Desk", the name "Desk #2" passes: its 7 characters exceed 6, the prefix matches
    // and the rest is " #2". "Desk #" has only 6 characters and fails, so at least one digit is
    // required, and "Desk2" fails the " #" test.
    if (name.size() <= wanted.size() + 2 || name.substr(0, wanted.size()) != wanted) return false;
    const std::string_view rest = name.substr(wanted.size());
    return rest.substr(0, 2) == " #" &&
           std::all_of(rest.begin() + 2, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
             AvahiLookupResultFlags, void* context) {
    auto& lookup = *static_cast<Lookup*>(context);
    switch (event) {
        case AVAHI_BROWSER_NEW:
            if (lookup.wantedName && !isNameOrAlternative(*lookup.wantedName, name)) break;
            // The resolver is counted only if it was created; a failed creation adds nothing to
            // wait for.
            if (avahi_service_resolver_new(lookup.client, interface, protocol, name, type, domain,
                                           AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), resolved,
                                           &lookup) != nullptr)
                ++lookup.pendingResolvers;
            break;
        // This alone does not end the wait while resolvers are still outstanding.
        case AVAHI_BROWSER_ALL_FOR_NOW: lookup.allForNow = true; break;
        case AVAHI_BROWSER_FAILURE:
            // Any text here stops the loop, and lookUp then throws it.
            lookup.failure = avahi_strerror(avahi_client_errno(lookup.client));
            break;
        case AVAHI_BROWSER_REMOVE:
        case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
    }
}

void clientChanged(AvahiClient*, AvahiClientState, void*) {}

// Every instance of the type (or the one named) that resolved within limit.
std::vector<Resolved> lookUp(const std::string& type, std::optional<std::string> wantedName,
                             std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so the limit bounds the whole lookup rather than each poll
    // iteration.
    const auto deadline = Clock::now() + limit;
    const std::unique_ptr<AvahiSimplePoll, decltype(&avahi_simple_poll_free)> poll(
        avahi_simple_poll_new(), avahi_simple_poll_free);
    if (!poll) throw std::runtime_error("cannot set up a DNS-SD lookup");
    int error = 0;
    Lookup lookup;
    lookup.wantedName = std::move(wantedName);
    const std::unique_ptr<AvahiClient, decltype(&avahi_client_free)> client(
        avahi_client_new(avahi_simple_poll_get(poll.get()), AvahiClientFlags(0), clientChanged,
                         nullptr, &error),
        avahi_client_free);
    if (!client) {
        throw std::runtime_error(
            error == AVAHI_ERR_NO_DAEMON
                ? std::string("avahi-daemon is not running, so relays cannot be looked up by name")
                : std::string("cannot reach avahi-daemon: ") + avahi_strerror(error));
    }
    lookup.client = client.get();
    // Freed with the client.
    if (avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                  nullptr, AvahiLookupFlags(0), browsed, &lookup) == nullptr) {
        throw std::runtime_error(std::string("cannot browse for relays: ") +
                                 avahi_strerror(avahi_client_errno(client.get())));
    }
    while (!(lookup.allForNow && lookup.pendingResolvers == 0) && lookup.failure.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The remaining time rounds down, so less than 1 ms left ends the lookup.
        if (left.count() <= 0) break;
        // A non-zero return (quit or error) stops polling and keeps whatever has been found so
        // far.
        if (avahi_simple_poll_iterate(poll.get(), static_cast<int>(left.count())) != 0) break;
    }
    if (!lookup.failure.empty())
        throw std::runtime_error("looking up relays failed: " + lookup.failure);
    // Running out of time is not an error; the answers gathered so far are returned.
    return std::move(lookup.found);
}

bool isIPv4(const Resolved& entry) { return entry.protocol == AVAHI_PROTO_INET; }

}  // namespace

std::vector<DiscoveredService> browseServices(const std::string& type,
                                              std::chrono::milliseconds limit) {
    std::map<std::string, DiscoveredService> byName;
    for (Resolved& entry : lookUp(type, std::nullopt, limit)) {
        // The same name can arrive over several interfaces and protocols. The first answer is kept
        // unless a later IPv4 one replaces it, and the map returns the names sorted.
        const auto existing = byName.find(entry.service.name);
        // An IPv6 link-local address would need the interface to reach it; IPv4 needs nothing.
        if (existing == byName.end() || isIPv4(entry))
            byName[entry.service.name] = std::move(entry.service);
    }
    std::vector<DiscoveredService> services;
    for (auto& [name, service] : byName) services.push_back(std::move(service));
    return services;
}

std::vector<DiscoveredService> servicesNamed(const std::string& type, const std::string& name,
                                             std::chrono::milliseconds limit) {
    std::vector<Resolved> found = lookUp(type, name, limit);
    // Because the second partition runs last, it dominates: exact-name answers come before
    // numbered alternatives, IPv4 comes first within each group, and otherwise the daemon's order
    // is kept.
    std::stable_partition(found.begin(), found.end(), isIPv4);
    std::stable_partition(found.begin(), found.end(),
                          [&](const Resolved& entry) { return entry.service.name == name; });
    std::vector<DiscoveredService> services;
    for (Resolved& entry : found) {
        // The same instance seen on several interfaces resolves to the same address and port; only
        // its first, best-ranked entry is kept.
        const bool seen = std::any_of(services.begin(), services.end(), [&](const auto& known) {
            return known.address == entry.service.address && known.port == entry.service.port;
        });
        if (!seen) services.push_back(std::move(entry.service));
    }
    return services;
}

std::string serviceAddress(const DiscoveredService& service) {
    // A colon marks an IPv6 address, which is bracketed so the port separator stays unambiguous,
    // as in "[::1]:7000".
    const bool v6 = service.address.find(':') != std::string::npos;
    return (v6 ? "[" + service.address + "]" : service.address) + ":" +
           std::to_string(service.port);
}

std::string describeService(const DiscoveredService& service) {
    return "\u201C" + service.name + "\u201D on " + service.hostName + " (" +
           serviceAddress(service) + ")";
}

}  // namespace kestrel

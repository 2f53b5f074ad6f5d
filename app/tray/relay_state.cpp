/*
 * Tells whether any listed device is held by the pairing defence; an empty list gives false.
 */
#include "app/tray/relay_state.hpp"

#include <algorithm>

namespace kestrel {

bool RelayState::hasHeldDevice() const {
    return std::any_of(devices.begin(), devices.end(),
                       [](const DeviceRow& row) { return row.held; });
}

}  // namespace kestrel

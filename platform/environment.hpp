#pragma once

// The process environment, read where the relay needs a variable's current value. Reads the
// environment at every call (tests and the user may change it between two requests); any
// thread, as long as nothing changes the environment at the same time.

#include <optional>
#include <string>

namespace kestrel {

// The variable's value (possibly empty), or none when it is not set.
std::optional<std::string> environmentVariable(const char* name);

}  // namespace kestrel

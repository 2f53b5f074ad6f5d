#pragma once

#include <string>

namespace kestrel::cli {

// How a user can type this very program in a shell: its bare name when a PATH lookup of that
// name finds this executable, else its absolute path (a program run from the build tree, or
// installed under a prefix that is not on PATH), so that a hint the program prints can be
// pasted as it stands.
std::string commandName(const std::string& program);

}  // namespace kestrel::cli

#include "app/common/command_name.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace kestrel::cli {
namespace {

namespace fs = std::filesystem;

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error);
}

}  // namespace

std::string commandName(const std::string& program) {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return program;
    const char* path = std::getenv("PATH");
    std::string_view rest = path == nullptr ? "" : path;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view directory = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
        // An empty entry, or a relative one, means the current directory: no name to trust.
        if (directory.empty() || directory.front() != '/') continue;
        const fs::path candidate = fs::path(directory) / program;
        if (::access(candidate.c_str(), X_OK) != 0) continue;
        // The first executable of that name is what the shell would run.
        return sameFile(candidate, self) ? program : self.string();
    }
    return self.string();
}

}  // namespace kestrel::cli

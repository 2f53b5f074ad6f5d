/*
 * Reads small files and their identity through stat, fstat and read: fileStamp and pathExists ask
 * by path, while readRegularFile opens the file first and takes its stamp from that descriptor, so
 * the stamp and the text belong to the same file even if the path is replaced meanwhile.
 */
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace kestrel {
namespace {

// Folds st_mtim into one count of nanoseconds: 3 s and 500 ns give 3'000'000'500.
FileStamp stampOf(const struct stat& info) {
    return {info.st_dev, info.st_ino,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            info.st_size};
}

}  // namespace

std::optional<FileStamp> fileStamp(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return stampOf(info);
}

bool pathExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::optional<RegularFile> readRegularFile(const std::string& path, std::size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
    const detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    RegularFile file{{}, stampOf(info)};
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count == 0) return file;
        if (count < 0 && errno == EINTR) continue;
        // Fails on a read error, or as soon as the text would pass maxBytes: with the default of
        // 16 MiB, a file one byte longer is refused on the read that crosses the limit.
        if (count < 0 || file.text.size() + static_cast<std::size_t>(count) > maxBytes) {
            return std::nullopt;
        }
        file.text.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace kestrel

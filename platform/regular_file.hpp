#pragma once

// Small files of the user's that the relay reads while it serves (ssh_config, /proc entries),
// read so that they can never block it: only a regular file is read, and one of a sane size.
// A FIFO or a device would block the thread or never end. Any thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrel {

// What tells one version of a file from another without reading it: the file (device and
// inode), when it was last modified, and its size. An edit in place changes the modification
// time, an editor that saves by renaming a new file changes the inode.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modifiedNanoseconds = 0;  // st_mtim, since the epoch
    off_t size = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of whatever is at path (symbolic links followed), or none when nothing is.
std::optional<FileStamp> fileStamp(const std::string& path);

// Whether anything is at path (any kind of file, symbolic links followed).
bool pathExists(const std::string& path);

struct RegularFile {
    std::string text;
    FileStamp stamp;  // of the very file read, taken through the descriptor it was read from
};

// The whole content of the regular file at path, or none when it is missing, not a regular
// file, unreadable, or longer than maxBytes.
std::optional<RegularFile> readRegularFile(const std::string& path,
                                           std::size_t maxBytes = 16 * 1024 * 1024);

}  // namespace kestrel

/*
 * Tests readRegularFile, fileStamp and pathExists. A read returns text together with the stamp it
 * had, so a later fileStamp can tell whether the file changed without reading it. Reading is
 * refused for FIFOs, directories, missing paths and files over a byte limit.
 */
#include "platform/regular_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform_test_support.hpp"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

// Binary and truncating, so the file holds exactly these bytes and sizes are exact.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The stamp tells versions apart without reading: an edit in place moves the modification
// time (even with the same size), a file renamed over the path is another inode.
TEST(RegularFileTest, TheStampOfAFileChangesWithEachKindOfEdit) {
    const TemporaryDirectory directory;
    const fs::path path = fs::path(directory.path()) / "config";
    writeText(path, "first\n");
    // An hour in the past, so the in-place rewrite below gets a different modification time even
    // when it happens within the same timestamp tick.
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(path, longAgo);
    const std::optional<RegularFile> read = readRegularFile(path.string());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, "first\n");
    EXPECT_EQ(fileStamp(path.string()), read->stamp);

    // "other\n" is the same six bytes long as "first\n", so only the modification time can tell
    // the versions apart; the inode stays the same.
    writeText(path, "other\n");
    const std::optional<FileStamp> edited = fileStamp(path.string());
    EXPECT_NE(edited, read->stamp) << "edited in place, same size";
    EXPECT_EQ(edited->inode, read->stamp.inode);

    const fs::path replacement = fs::path(directory.path()) / "config.new";
    writeText(replacement, "other\n");
    // Given the same modification time as the edited file, the replacement differs only by inode
    // once renamed over the path.
    fs::last_write_time(replacement, fs::last_write_time(path));
    fs::rename(replacement, path);
    EXPECT_NE(fileStamp(path.string()), edited) << "another file renamed over it";

    EXPECT_EQ(fileStamp((fs::path(directory.path()) / "missing").string()), std::nullopt);
    EXPECT_FALSE(pathExists((fs::path(directory.path()) / "missing").string()));
}

// None of these is read, and none may block the caller.
TEST(RegularFileTest, OnlyARegularFileOfAtMostTheLimitIsRead) {
    const TemporaryDirectory directory;
    const fs::path fifo = fs::path(directory.path()) / "fifo";
    // Opening a FIFO that has no writer for reading would block; readRegularFile must return
    // nullopt instead, while pathExists still sees it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readRegularFile(fifo.string()), std::nullopt) << "a FIFO without writer";
    EXPECT_TRUE(pathExists(fifo.string()));
    EXPECT_EQ(readRegularFile(directory.path()), std::nullopt) << "a directory";
    EXPECT_EQ(readRegularFile((fs::path(directory.path()) / "missing").string()), std::nullopt);

    const fs::path file = fs::path(directory.path()) / "file";
    writeText(file, std::string(100, 'x'));
    // The limit is inclusive: 100 bytes are refused with a limit of 99 and read in full with a
    // limit of 100.
    EXPECT_EQ(readRegularFile(file.string(), 99), std::nullopt) << "over the limit";
    ASSERT_TRUE(readRegularFile(file.string(), 100));
    EXPECT_EQ(readRegularFile(file.string(), 100)->text.size(), 100u);
}

}  // namespace
}  // namespace kestrel

/*
 * Tests a settings store that keeps one JSON object in one file. A store opened on a path reads
 * that file if it is there, answers value() from what it holds, and persists each setValue so a
 * reopened store sees it. The tests cover a first start, where nothing is created until a write,
 * and the modes 0700 and 0600 even under umask 0. They also cover unreadable files, which are left
 * untouched with a warning until the first write moves them to ".unreadable", a nesting limit of
 * 64, and failed writes that change neither memory nor disk.
 */
#include "platform/file_settings_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform_test_support.hpp"

namespace kestrel {
namespace {

using nlohmann::json;
using testing::exists;
using testing::modeOf;
using testing::readText;
using testing::TemporaryDirectory;
using testing::writeText;

// Substring test for warnings and error texts, where the test fixes only a fragment of the
// message.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class FileSettingsStoreTest : public ::testing::Test {
protected:
    // The directory does not exist yet, as on a first start.
    const TemporaryDirectory temporary;
    // Two levels below the temporary directory, neither of which exists yet, so the first write
    // has to make both; the mode test checks each level.
    const std::string directory = temporary / "config/kestrel-relay";
    const std::string path = directory + "/settings.json";
    const std::string aside = path + ".unreadable";

    // Makes both directory levels itself with 0700 so a test can start from an existing file; an
    // ASSERT here ends only this helper, not the calling test.
    void writeSettingsFile(const std::string& text) {
        ASSERT_EQ(mkdir((temporary / "config").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        writeText(path, text);
    }
};

TEST_F(FileSettingsStoreTest, AFirstStartHasNoValuesAndCreatesNothing) {
    FileSettingsStore store(path);
    EXPECT_EQ(store.value("socketOverride"), std::nullopt);
    EXPECT_EQ(store.warning(), std::nullopt);
    // Looking up a value must not create the directory; only a write does.
    EXPECT_FALSE(exists(temporary / "config"));
}

TEST_F(FileSettingsStoreTest, ValuesPersistAsOneJsonObject) {
    const json metadata =
        json::parse(R"([{"deviceID":"A0B1","displayName":"Phone","pairedAt":1.5}])");
    {
        FileSettingsStore store(path);
        store.setValue("socketOverride", "/run/user/1000/agent.sock");
        store.setValue("hideDockIcon", true);
        store.setValue("pairedDeviceMetadata", metadata);
        // An empty string is kept as a value, not treated as a removal: both this store and the
        // reopened one return json("").
        store.setValue("socketOverride", "");
        EXPECT_EQ(store.value("socketOverride"), json(""));
    }
    const FileSettingsStore reopened(path);
    EXPECT_EQ(reopened.value("socketOverride"), json(""));
    EXPECT_EQ(reopened.value("hideDockIcon"), json(true));
    EXPECT_EQ(reopened.value("pairedDeviceMetadata"), metadata);
    EXPECT_EQ(reopened.value("absent"), std::nullopt);
    // The file holds exactly these three keys as one object, with the later empty socketOverride
    // replacing the first value.
    EXPECT_EQ(
        json::parse(readText(path)),
        json({{"socketOverride", ""}, {"hideDockIcon", true}, {"pairedDeviceMetadata", metadata}}));
}

TEST_F(FileSettingsStoreTest, TheDirectoryIs0700AndTheFile0600EvenUnderUmaskZero) {
    // Under umask 0, default creation modes would be 0777 and 0666, so passing modes show the
    // store sets them itself.
    const testing::ScopedUmask umask(0);
    FileSettingsStore store(path);
    store.setValue("hideDockIcon", false);
    EXPECT_EQ(modeOf(temporary / "config"), 0700u);
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);

    // Widened after the first write, the modes are narrowed again by the next setValue, so they
    // are enforced on every write, not only on creation.
    ASSERT_EQ(chmod(directory.c_str(), 0777), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    store.setValue("hideDockIcon", true);
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
}

struct UnreadableCase {
    const char* name;
    std::string text;
    // Fragment expected in the warning right after "settings file <path> ".
    const char* problem;  // in the warning
};

// One function-local list shared by both unreadable-file tests; nestedArrays(64) is the 65-level
// case, and the 100000-level case must give the same warning.
const std::vector<UnreadableCase>& unreadableFiles() {
    static const std::vector<UnreadableCase> cases = {
        {"empty", "", "is not valid JSON"},
        {"not JSON", "hideDockIcon = true\n", "is not valid JSON"},
        {"cut short", R"({"hideDockIcon": tr)", "is not valid JSON"},
        {"trailing data", R"({"hideDockIcon": true} {})", "is not valid JSON"},
        {"not UTF-8", "{\"socketOverride\": \"\xff\xfe\"}", "is not valid JSON"},
        {"array", R"([{"hideDockIcon": true}])", "does not hold a JSON object"},
        {"string", R"("hideDockIcon")", "does not hold a JSON object"},
        {"null", "null", "does not hold a JSON object"},
        {"65 levels", testing::nestedArrays(64), "is nested more than 64 levels"},
        {"100000 levels", testing::nestedArrays(100000), "is nested more than 64 levels"},
    };
    return cases;
}

// Each case gets its own scratch directory; opening only reads, so the file keeps its text and no
// ".unreadable" file appears yet, while the warning already names where it will go and that
// defaults are used.
TEST_F(FileSettingsStoreTest, AnUnreadableFileIsLeftAloneUntilTheFirstWrite) {
    for (const UnreadableCase& unreadable : unreadableFiles()) {
        SCOPED_TRACE(unreadable.name);
        const TemporaryDirectory scratch;
        const std::string file = scratch / "settings.json";
        writeText(file, unreadable.text);

        const FileSettingsStore store(file);
        EXPECT_EQ(store.value("hideDockIcon"), std::nullopt);
        ASSERT_TRUE(store.warning());
        EXPECT_TRUE(contains(*store.warning(), "settings file " + file + " " + unreadable.problem))
            << *store.warning();
        EXPECT_TRUE(contains(*store.warning(), file + ".unreadable")) << *store.warning();
        EXPECT_TRUE(contains(*store.warning(), "defaults")) << *store.warning();
        EXPECT_EQ(readText(file), unreadable.text);
        EXPECT_FALSE(exists(file + ".unreadable"));
    }
}

// A stale ".unreadable" file exists beforehand: the first write replaces it with the current
// unreadable text, the new file holds only the two new values, and a reopened store has no
// warning.
TEST_F(FileSettingsStoreTest, TheFirstWriteMovesAnUnreadableFileAside) {
    for (const UnreadableCase& unreadable : unreadableFiles()) {
        SCOPED_TRACE(unreadable.name);
        const TemporaryDirectory scratch;
        const std::string file = scratch / "settings.json";
        writeText(file, unreadable.text);
        writeText(file + ".unreadable", "an older unreadable copy");

        FileSettingsStore store(file);
        store.setValue("hideDockIcon", true);
        store.setValue("socketOverride", "/tmp/agent");

        EXPECT_EQ(readText(file + ".unreadable"), unreadable.text);
        EXPECT_EQ(json::parse(readText(file)),
                  json({{"hideDockIcon", true}, {"socketOverride", "/tmp/agent"}}));
        ASSERT_TRUE(store.warning());
        EXPECT_TRUE(contains(*store.warning(), "was moved to " + file + ".unreadable"))
            << *store.warning();

        const FileSettingsStore reopened(file);
        EXPECT_EQ(reopened.warning(), std::nullopt);
        EXPECT_EQ(reopened.value("hideDockIcon"), json(true));
    }
}

TEST_F(FileSettingsStoreTest, NestingIsAcceptedUpTo64Levels) {
    // 63 here is one below the 64 of the 65-level case, which is refused; this one is read with no
    // warning and has a value under "k".
    writeSettingsFile(testing::nestedArrays(63));
    const FileSettingsStore store(path);
    EXPECT_EQ(store.warning(), std::nullopt);
    EXPECT_TRUE(store.value("k"));
}

// After a good first write, a directory takes the file's place so the final rename fails. setValue
// must throw with the path, keep "/kept" in memory, and leave only ".space-reserve" and
// "settings.json" in the directory.
TEST_F(FileSettingsStoreTest, AFailedWriteStoresNothing) {
    FileSettingsStore store(path);
    store.setValue("socketOverride", "/kept");
    // A directory in the file's place: the final rename cannot replace it.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);

    try {
        store.setValue("socketOverride", "/lost");
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_TRUE(contains(error.what(), path)) << error.what();
    }
    EXPECT_EQ(store.value("socketOverride"), json("/kept"));
    EXPECT_EQ(testing::entriesOf(directory),
              (std::vector<std::string>{".space-reserve", "settings.json"}))
        << "no temporary file is left";
}

TEST_F(FileSettingsStoreTest, TextThatIsNotUtf8IsRefusedAndNothingIsWritten) {
    FileSettingsStore store(path);
    store.setValue("socketOverride", "/kept");
    // "\xff" is not valid UTF-8: the throw comes before memory or file changes.
    EXPECT_THROW(store.setValue("socketOverride", "\xff"), std::system_error);
    EXPECT_EQ(store.value("socketOverride"), json("/kept"));
    EXPECT_EQ(json::parse(readText(path)), json({{"socketOverride", "/kept"}}));
}

// A file that exists but cannot be read at all is not replaced by defaults.
TEST_F(FileSettingsStoreTest, AFileThatCannotBeReadStopsTheStart) {
    ASSERT_EQ(mkdir((temporary / "config").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    // The settings path is a directory: construction throws is_a_directory rather than falling
    // back to defaults as it does for bad content.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    try {
        FileSettingsStore store(path);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::is_a_directory);
        EXPECT_TRUE(contains(error.what(), path)) << error.what();
    }
}

TEST(FileSettingsStore, DefaultsToSettingsJsonInTheConfigDirectory) {
    const testing::ScopedEnvironmentVariable config("XDG_CONFIG_HOME", "/nonexistent/config");
    // The default path is XDG_CONFIG_HOME plus "kestrel-relay/settings.json"; a directory that
    // does not exist is no error at construction.
    EXPECT_EQ(FileSettingsStore().path(), "/nonexistent/config/kestrel-relay/settings.json");
}

}  // namespace
}  // namespace kestrel

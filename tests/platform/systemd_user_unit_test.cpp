// The headless relay's launch at login: its systemd user unit. systemctl is a fake here (a
// script on PATH, named as such): the real one would change the user's own systemd instance.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/systemd_user_unit.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironmentVariable;
using testing::TemporaryDirectory;

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file in packaging/ is what a package installs, its placeholder replaced by the installed
// program's path; its comments aside, it is the unit the relay writes.
TEST(SystemdUnitTest, TheShippedUnitIsTheOneTheRelayInstalls) {
    std::istringstream shipped(
        fileText(fs::path(KESTREL_TEST_DATA_DIR) / "../../packaging/kestrel-relay.service"));
    std::string withoutComments;
    for (std::string line; std::getline(shipped, line);)
        if (!line.starts_with("#")) withoutComments += line + "\n";
    const std::string marker = "@KESTREL_RELAY@";
    withoutComments.replace(withoutComments.find(marker), marker.size(), "/usr/bin/kestrel-relay");
    EXPECT_EQ(withoutComments, SystemdUserUnitLoginItem::unitText("/usr/bin/kestrel-relay"));
}

// systemd's reading of an ExecStart= value, written for this test from its manual pages rather
// than from systemd's code, as far as the relay's unit needs it. systemd.unit(5) "Specifiers":
// "%%" is "%" (any other specifier fails: the unit never means one). systemd.syntax(7)
// "Quoting": words split at blanks; a word may be wholly in double or single quotes, opening at
// its start and closing before a blank or the end; C escapes, in quotes or not. systemd.service(5)
// "Command lines": the first word is the program; in the arguments "$$" is "$" (any other "$"
// fails: the unit never means a variable).
class SystemdCommandLineReader {
public:
    // The program's path and its argv (argv[0] the path).
    static std::vector<std::string> read(std::string_view value) {
        std::vector<std::string> words = split(withoutSpecifiers(value));
        if (words.empty()) throw std::runtime_error("no command");
        if (words[0].find('$') != std::string::npos)
            throw std::runtime_error("a variable in the program's path");
        for (std::size_t index = 1; index < words.size(); ++index)
            words[index] = withoutVariables(words[index]);
        return words;
    }

private:
    static std::string withoutSpecifiers(std::string_view text) {
        std::string result;
        for (std::size_t at = 0; at < text.size(); ++at) {
            if (text[at] != '%') {
                result += text[at];
            } else if (at + 1 < text.size() && text[at + 1] == '%') {
                result += '%';
                ++at;
            } else {
                throw std::runtime_error("a specifier: " + std::string(text.substr(at, 2)));
            }
        }
        return result;
    }

    static std::string withoutVariables(std::string_view word) {
        std::string result;
        for (std::size_t at = 0; at < word.size(); ++at) {
            if (word[at] != '$') {
                result += word[at];
            } else if (at + 1 < word.size() && word[at + 1] == '$') {
                result += '$';
                ++at;
            } else {
                throw std::runtime_error("a variable in " + std::string(word));
            }
        }
        return result;
    }

    static bool isBlank(char c) { return c == ' ' || c == '\t'; }

    static std::vector<std::string> split(std::string_view line) {
        std::vector<std::string> words;
        std::size_t at = 0;
        for (;;) {
            while (at < line.size() && isBlank(line[at])) ++at;
            if (at == line.size()) return words;
            std::string word;
            if (line[at] == '"' || line[at] == '\'') {
                const char quote = line[at++];
                while (at < line.size() && line[at] != quote) unescapeOne(line, at, word);
                if (at == line.size()) throw std::runtime_error("a quote left open");
                ++at;
                if (at < line.size() && !isBlank(line[at]))
                    throw std::runtime_error("a closing quote inside a word");
            } else {
                while (at < line.size() && !isBlank(line[at])) {
                    if (line[at] == '"' || line[at] == '\'')
                        throw std::runtime_error("an opening quote inside a word");
                    unescapeOne(line, at, word);
                }
            }
            words.push_back(std::move(word));
        }
    }

    // One character of a word, its escape undone (systemd.syntax(7), "Supported escapes").
    static void unescapeOne(std::string_view line, std::size_t& at, std::string& word) {
        if (line[at] != '\\') {
            word += line[at++];
            return;
        }
        if (++at == line.size()) throw std::runtime_error("a backslash at the end");
        const char kind = line[at++];
        const std::string_view simple = "abfnrtv\\\"'s";
        const std::string_view meaning = "\a\b\f\n\r\t\v\\\"' ";
        if (const auto found = simple.find(kind); found != std::string_view::npos) {
            word += meaning[found];
        } else if (kind == 'x') {
            word += static_cast<char>(number(line, at, 2, 16));
        } else if (kind >= '0' && kind <= '7') {
            --at;
            word += static_cast<char>(number(line, at, 3, 8));
        } else if (kind == 'u' || kind == 'U') {
            appendUtf8(word, number(line, at, kind == 'u' ? 4 : 8, 16));
        } else {
            throw std::runtime_error(std::string("an unknown escape \\") + kind);
        }
    }

    static unsigned long number(std::string_view line, std::size_t& at, std::size_t digits,
                                int base) {
        if (at + digits > line.size()) throw std::runtime_error("an escape cut short");
        const std::string text(line.substr(at, digits));
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used, base);
        if (used != digits) throw std::runtime_error("an escape with a bad digit: " + text);
        at += digits;
        return value;
    }

    static void appendUtf8(std::string& word, unsigned long code) {
        if (code < 0x80) {
            word += static_cast<char>(code);
        } else if (code < 0x800) {
            word += static_cast<char>(0xC0 | (code >> 6));
            word += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            word += static_cast<char>(0xE0 | (code >> 12));
            word += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            word += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            word += static_cast<char>(0xF0 | (code >> 18));
            word += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            word += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            word += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
};

// The value of the unit's one ExecStart= line; fails the test when the unit has another number
// of lines than it should (a line break in a path would add one) or no such line.
std::string execStart(const std::string& unit) {
    const std::string expectedShape = SystemdUserUnitLoginItem::unitText("/usr/bin/kestrel-relay");
    EXPECT_EQ(std::count(unit.begin(), unit.end(), '\n'),
              std::count(expectedShape.begin(), expectedShape.end(), '\n'));
    std::istringstream lines(unit);
    std::optional<std::string> value;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("ExecStart=")) continue;
        EXPECT_FALSE(value) << "a second ExecStart= line";
        value = line.substr(std::string_view("ExecStart=").size());
    }
    if (!value) throw std::runtime_error("no ExecStart= line in\n" + unit);
    return *value;
}

bool haveSystemdAnalyze() {
    return testing::runProcess({"systemd-analyze", "--version"}, testing::environmentWith({}))
               .exitStatus == 0;
}

// What systemd-analyze verify says of a unit file: its exit status and standard error. It checks
// that the command's program is an executable file, so a unit whose program's path systemd reads
// otherwise than it was meant fails here.
std::string systemdVerdict(const fs::path& unit, const fs::path& runtime) {
    const auto output =
        testing::runProcess({"systemd-analyze", "verify", "--user", unit.string()},
                            testing::environmentWith({{"XDG_RUNTIME_DIR", runtime.string()}}));
    return "exit " + std::to_string(output.exitStatus) + "\n" + output.standardError;
}

// A kestrel-relay stand-in at paths holding each character that means something in a unit
// file, or that systemd will not take in a program's path: the unit's command line, read as
// systemd reads it, names that file, and run, reaches it with "serve".
TEST(SystemdUnitTest, TheCommandLineRunsTheProgramAtAnOddPath) {
    const struct {
        const char* what;
        std::string directory;
    } cases[] = {
        {"plain", "bin"},
        {"a space", "my tools"},
        {"a specifier", "100%h %%"},
        {"variables", "$HOME ${HOME} $$ $"},
        {"a backslash", "back\\slash \\n \\"},
        {"quotes", "o'brien \"quoted\""},
        {"all of them", "a b % $ \\ ' \""},
        {"control characters", "line\nbreak\ttab\rreturn\x7F\x1B"},
        {"UTF-8", "zo\u00EB \u65E5\u672C \U0001F511"},
        {"bytes that are not UTF-8", "\xFF\xC3 \xEF\xBF\xBF"},
        {"an equals sign and a semicolon", "a=b ; c'd"},
    };
    const bool verify = haveSystemdAnalyze();
    if (!verify) std::cout << "systemd-analyze is not installed: the units are read here alone\n";
    const TemporaryDirectory directory;
    const fs::path ran = directory.path() / "ran";
    const fs::path unitFile = directory.path() / "kestrel-relay.service";
    for (const auto& [what, name] : cases) {
        SCOPED_TRACE(what);
        const fs::path program = directory.path() / name / "kestrel-relay";
        fs::create_directories(program.parent_path());
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " << ran.string()
                               << "\n";
        fs::permissions(program, fs::perms::owner_all);
        const std::string unit = SystemdUserUnitLoginItem::unitText(program.string());
        std::ofstream(unitFile, std::ios::trunc) << unit;

        if (verify) {
            EXPECT_EQ(systemdVerdict(unitFile, directory.path()), "exit 0\n") << unit;
        }
        std::vector<std::string> command;
        try {
            command = SystemdCommandLineReader::read(execStart(unit));
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what() << "\n" << unit;
            continue;
        }
        if (command[0] != "/bin/sh") {
            EXPECT_EQ(command[0], program.string());
        }
        fs::remove(ran);
        const auto output = testing::runProcess(command, testing::environmentWith({}));
        EXPECT_EQ(output.exitStatus, 0) << output.standardError;
        EXPECT_EQ(fileText(ran), program.string() + "\nserve\n") << unit;
    }
}

// What no unit can name is refused with one line saying why, before anything is written.
TEST(SystemdUnitTest, APathNoUnitCanNameIsRefused) {
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"empty", ""},
        {"a NUL byte", std::string("/usr/bin/kestrel\0relay", 23)},
        {"relative", "bin/kestrel-relay"},
        {"a name that reads as a prefix", "-kestrel-relay"},
        {"a name with a blank", "kestrel relay"},
    };
    for (const auto& [what, path] : cases) {
        SCOPED_TRACE(what);
        try {
            SystemdUserUnitLoginItem::unitText(path);
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& error) {
            const std::string message = error.what();
            EXPECT_TRUE(message.starts_with("cannot write the systemd user unit: ")) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

TEST(SystemdUnitTest, SystemdAcceptsTheUnit) {
    if (!haveSystemdAnalyze()) GTEST_SKIP() << "systemd-analyze is not installed";
    const TemporaryDirectory directory;
    const fs::path unit = directory.path() / "kestrel-relay.service";
    std::ofstream(unit) << SystemdUserUnitLoginItem::unitText("/bin/true");
    EXPECT_EQ(systemdVerdict(unit, directory.path()), "exit 0\n");
    EXPECT_NE(SystemdUserUnitLoginItem::unitText("/opt/my tools/kestrel-relay")
                  .find("ExecStart=\"/opt/my tools/kestrel-relay\" serve\n"),
              std::string::npos);
}

class SystemdLoginItemTest : public ::testing::Test {
protected:
    // A systemctl that records its arguments and succeeds or fails as told; on success,
    // `enable` and `disable` do what systemd does to the files.
    void fakeSystemctl(bool userInstance) {
        const fs::path script = bin_.path() / "systemctl";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "echo \"$@\" >> " << (bin_.path() / "calls").string() << "\n"
                              << (userInstance ? "" : "exit 1\n")
                              << "units=\"$XDG_CONFIG_HOME/systemd/user\"\n"
                              << "case \"$3\" in\n"
                              << "  enable) mkdir -p \"$units/default.target.wants\" && ln -sf "
                                 "\"$units/$4\" \"$units/default.target.wants/$4\" ;;\n"
                              << "  disable) rm -f \"$units/default.target.wants/$4\" ;;\n"
                              << "esac\n";
        fs::permissions(script, fs::perms::owner_all);
    }

    std::string calls() const { return fileText(bin_.path() / "calls"); }

    TemporaryDirectory config_;
    TemporaryDirectory bin_;
    ScopedEnvironmentVariable configVariable_{"XDG_CONFIG_HOME", config_.path().string()};
    ScopedEnvironmentVariable pathVariable_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
    SystemdUserUnitLoginItem item_{"/usr/bin/kestrel-relay"};
};

TEST_F(SystemdLoginItemTest, EnablesWithoutStartingAndDisables) {
    fakeSystemctl(true);
    EXPECT_FALSE(item_.isEnabled());
    item_.setEnabled(true);
    EXPECT_TRUE(item_.isEnabled());
    EXPECT_EQ(fileText(item_.unitPath()),
              SystemdUserUnitLoginItem::unitText("/usr/bin/kestrel-relay"));
    EXPECT_EQ(calls(),
              "--user --quiet daemon-reload\n--user --quiet enable kestrel-relay.service\n");

    item_.setEnabled(false);
    EXPECT_FALSE(item_.isEnabled());
    EXPECT_FALSE(fs::exists(item_.unitPath()));
}

// No systemd user instance (a container, a session without systemd): nothing is left behind,
// and the error says how else to start the relay.
TEST_F(SystemdLoginItemTest, WithoutAUserInstanceNothingIsLeftBehind) {
    fakeSystemctl(false);
    std::string message;
    try {
        item_.setEnabled(true);
    } catch (const std::system_error& error) {
        message = error.what();
    }
    EXPECT_NE(message.find("no systemd user instance"), std::string::npos) << message;
    EXPECT_NE(message.find("/usr/bin/kestrel-relay serve"), std::string::npos) << message;
    EXPECT_FALSE(item_.isEnabled());
    EXPECT_FALSE(fs::exists(item_.unitPath()));
}

TEST_F(SystemdLoginItemTest, APathNoUnitCanNameLeavesNothingBehind) {
    fakeSystemctl(true);
    SystemdUserUnitLoginItem relative("bin/kestrel-relay");
    EXPECT_THROW(relative.setEnabled(true), std::system_error);
    EXPECT_FALSE(relative.isEnabled());
    EXPECT_FALSE(fs::exists(relative.unitPath()));
    EXPECT_FALSE(fs::exists(bin_.path() / "calls")) << "systemctl was run";
}

}  // namespace
}  // namespace kestrel

#include "platform/systemd_user_unit.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/run_program.hpp"
#include "protocol/bytes.hpp"

namespace kestrel {
namespace {

// The unit as shipped in packaging/kestrel-relay.service (there "@KESTREL_RELAY@ serve"), with
// the command line filled in.
constexpr std::string_view unitTemplate =
    "[Unit]\n"
    "Description=Kestrel Agent Relay: lends this computer's SSH agent to paired devices\n"
    "After=network.target avahi-daemon.service\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=@COMMAND@\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

// How systemd reads ExecStart= (systemd.service(5) "Command lines", systemd.syntax(7)
// "Quoting", systemd.unit(5) "Specifiers"): "%" starts a specifier anywhere on the line; the
// line is split into words at blanks outside quotes, and C escapes are undone; when the program
// starts, "$" starts a variable in its arguments (not in the program's path). systemd also
// refuses outright to run a program whose path holds a quote, a backslash or a control
// character ("Executable name contains special characters"), however it is written, and a unit
// file that is not UTF-8.

bool isPlain(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._+-").find(c) != std::string_view::npos;
}

// The length of the character text starts with, when it is valid UTF-8 as systemd counts it
// (utf8_is_valid: a Unicode scalar value in its shortest form, and no noncharacter), else 0.
std::size_t utf8CharacterLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t length = 0;
    char32_t value = 0;
    if (byte(0) < 0x80) return 1;
    if (byte(0) >= 0xC2 && byte(0) <= 0xDF) {
        length = 2;
        value = byte(0) & 0x1F;
    } else if (byte(0) >= 0xE0 && byte(0) <= 0xEF) {
        length = 3;
        value = byte(0) & 0x0F;
    } else if (byte(0) >= 0xF0 && byte(0) <= 0xF4) {
        length = 4;
        value = byte(0) & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ||
        (value >= 0xFDD0 && value <= 0xFDEF) || (value & 0xFFFE) == 0xFFFE)
        return 0;
    return length;
}

// Whether systemd runs the program at this path when the path is the command's first word.
// Paths with "$" count as unfit too: systemd would run the right file, but hand it an argv[0]
// with its variables substituted.
bool fitsAsCommand(std::string_view path) {
    for (std::size_t at = 0; at < path.size();) {
        const auto c = static_cast<unsigned char>(path[at]);
        if (c < 0x20 || c == 0x7F ||
            std::string_view("\"'\\$").find(path[at]) != std::string_view::npos)
            return false;
        const std::size_t length = utf8CharacterLength(path.substr(at));
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// One double-quoted word that systemd reads back as text, specifiers, variables and escapes
// undone: "%" and "$" doubled, "\" and """ escaped, and each byte that is a control character
// or no part of valid UTF-8 written as \xNN (a raw line break would end the line, and a unit
// file must be UTF-8).
std::string quotedWord(std::string_view text) {
    std::string word = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        const std::size_t length = utf8CharacterLength(text.substr(at));
        if (length > 1) {
            word.append(text.substr(at, length));
            at += length;
            continue;
        }
        if (c == '%' || c == '$') {
            word.append(2, c);
        } else if (c == '\\' || c == '"') {
            word.append({'\\', c});
        } else if (length == 0 || byte < 0x20 || byte == 0x7F) {
            constexpr std::string_view digits = "0123456789abcdef";
            word.append({'\\', 'x', digits[byte >> 4], digits[byte & 0xF]});
        } else {
            word.push_back(c);
        }
        ++at;
    }
    return word + "\"";
}

[[noreturn]] void refuse(const std::string& why) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "cannot write the systemd user unit: " + why);
}

// The ExecStart= value that runs `PROGRAM serve`. A plain path stands as it is; another that
// systemd takes as a command is quoted; one it would refuse is handed to /bin/sh as $0, an
// argument, which may hold any text once escaped, and sh runs it by exec (so the relay stays the
// service's main process). A name without a slash is looked up in systemd's search path.
std::string commandLine(const std::string& program) {
    if (program.empty()) refuse("the relay's path is empty");
    if (program.find('\0') != std::string::npos) refuse("the relay's path holds a NUL byte");
    const bool plain = std::all_of(program.begin(), program.end(), isPlain);
    if (!program.starts_with('/') &&
        (!plain || program.find('/') != std::string::npos || program.starts_with('-') ||
         program.starts_with('+') || program == "." || program == ".."))
        refuse("the relay's path is neither absolute nor a program's name");
    if (plain) return program + " serve";
    if (fitsAsCommand(program)) return quotedWord(program) + " serve";
    return "/bin/sh -c 'exec \"$$0\" serve' " + quotedWord(program);
}

// Runs `systemctl --user ARGUMENTS...`; its exit status, or -1 when it cannot be run.
int systemctl(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {"systemctl", "--user", "--quiet"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const auto output = runProgram(words);
    return output ? output->exitStatus : -1;
}

}  // namespace

SystemdUserUnitLoginItem::SystemdUserUnitLoginItem(std::string executable,
                                                   std::string unitDirectory)
    : executable_(std::move(executable)), unitDirectory_(std::move(unitDirectory)) {}

std::string SystemdUserUnitLoginItem::defaultUnitDirectory() {
    return configHome() + "/systemd/user";
}

std::string SystemdUserUnitLoginItem::unitText(const std::string& executable) {
    std::string text(unitTemplate);
    const std::string marker = "@COMMAND@";
    text.replace(text.find(marker), marker.size(), commandLine(executable));
    return text;
}

bool SystemdUserUnitLoginItem::isEnabled() const {
    std::error_code ignored;
    return std::filesystem::exists(wantsLinkPath(), ignored) &&
           std::filesystem::exists(unitPath(), ignored);
}

void SystemdUserUnitLoginItem::setEnabled(bool enabled) {
    std::error_code ignored;
    if (!enabled) {
        systemctl({"disable", "kestrel-relay.service"});
        // Without a user instance systemctl cannot do it; the files are all there is.
        std::filesystem::remove(wantsLinkPath(), ignored);
        std::filesystem::remove(unitPath(), ignored);
        systemctl({"daemon-reload"});
        return;
    }
    const std::string text = unitText(executable_);
    const bool hadUnit = std::filesystem::exists(unitPath(), ignored);
    std::filesystem::create_directories(unitDirectory_);
    writeFileAtomically(unitPath(),
                        ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const int reloaded = systemctl({"daemon-reload"});
    const int result = reloaded == 0 ? systemctl({"enable", "kestrel-relay.service"}) : reloaded;
    if (result == 0 && isEnabled()) return;
    if (!hadUnit) std::filesystem::remove(unitPath(), ignored);
    throw std::system_error(
        std::make_error_code(std::errc::operation_not_supported),
        result < 0 ? "systemctl is not installed"
                   : "no systemd user instance answers (systemctl --user failed); start `" +
                         executable_ + " serve` from your session's startup instead");
}

}  // namespace kestrel

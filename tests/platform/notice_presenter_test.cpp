/*
 * Tests the presenter that writes notices as text lines to a FILE stream. Each line starts with
 * the text from a prefix callback and names the device and, if it is given, what it asks for.
 * Control characters from the device become U+FFFD.
 */
#include "platform/stderr_notice_presenter.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace kestrel {
namespace {

// Deleter so the tmpfile is closed when the test ends.
struct CloseFile {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The presenter writes through this same FILE, so the function flushes and rewinds before reading
// everything back.
std::string contentOf(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string content;
    for (int c; (c = std::fgetc(file)) != EOF;) content += static_cast<char>(c);
    return content;
}

TEST(StderrNoticePresenter, ShowWritesTheNoticeAndWhatItIsForAndHideWritesNothing) {
    const std::unique_ptr<std::FILE, CloseFile> stream(std::tmpfile());
    ASSERT_TRUE(stream);
    // A fixed prefix keeps the output independent of the clock.
    StderrNoticePresenter presenter(stream.get(), [] { return std::string("12:00 relay: "); });

    presenter.showNotice("Ada's iPhone", "log in as \u201Cgit\u201D with SHA256:x\x1b[2J");
    presenter.hideNotice();
    presenter.showNotice("Ada's iPhone", "");

    // hideNotice adds no line; an empty purpose drops the "It asks to" sentence, and the escape
    // inside the purpose is replaced too.
    EXPECT_EQ(contentOf(stream.get()),
              "12:00 relay: SSH signature requested: \xE2\x80\x9C"
              "Ada's iPhone\xE2\x80\x9D is connecting and needs to sign with a key in your "
              "agent. It asks to log in as \u201Cgit\u201D with SHA256:x\uFFFD[2J.\n"
              "12:00 relay: SSH signature requested: \xE2\x80\x9C"
              "Ada's iPhone\xE2\x80\x9D is connecting and needs to sign with a key in your "
              "agent.\n");
}

struct NameCase {
    const char* name;
    std::string deviceName;
    std::string shown;
};

// The device chose its name: it must not be able to drive the user's terminal.
TEST(StderrNoticePresenter, ControlCharactersInTheNameAreReplaced) {
    // U+FFFD encoded as UTF-8.
    const std::string replacement = "\xEF\xBF\xBD";
    const NameCase cases[] = {
        {"escape sequence", "\x1b[2JPhone", replacement + "[2JPhone"},
        {"line break", "Pho\nne", "Pho" + replacement + "ne"},
        {"carriage return and tab", "\rPhone\t", replacement + "Phone" + replacement},
        {"delete", "Phone\x7f", "Phone" + replacement},
        {"C1 control (CSI)",
         "\xC2\x9B"
         "2J",
         replacement + "2J"},
        {"C1 control at the end", "Phone\xC2\x85", "Phone" + replacement},
        {"letters outside ASCII kept", "T\xC3\xA9l\xC3\xA9phone \xF0\x9F\x93\xB1",
         "T\xC3\xA9l\xC3\xA9phone \xF0\x9F\x93\xB1"},
        {"no-break space kept", "My\xC2\xA0Phone", "My\xC2\xA0Phone"},
        {"lone lead byte at the end kept", "Phone\xC2", "Phone\xC2"},
    };
    // Whole C1 sequences such as C2 9B and C2 85 are replaced, while C2 A0 (no-break space) and a
    // trailing lone C2 stay as they are.
    for (const NameCase& nameCase : cases) {
        SCOPED_TRACE(nameCase.name);
        // noticeLine gives the bare sentence, with no prefix and no newline.
        EXPECT_EQ(StderrNoticePresenter::noticeLine(nameCase.deviceName),
                  "SSH signature requested: \xE2\x80\x9C" + nameCase.shown +
                      "\xE2\x80\x9D is connecting and needs to sign with a key in your agent.");
    }
}

}  // namespace
}  // namespace kestrel

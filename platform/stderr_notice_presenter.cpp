/*
 * Writes the signature notice as one flushed line on the borrowed stream, after the optional
 * prefix, with the device's name and detail stripped of terminal controls: each C0 control and DEL
 * becomes U+FFFD.
 */
#include "platform/stderr_notice_presenter.hpp"

namespace kestrel {
namespace {

constexpr const char* replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// C0 controls and DEL as single bytes; C1 controls (U+0080 to U+009F) as their UTF-8 pairs.
std::string withoutControlCharacters(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Past the end next is 0, so a trailing C2 is copied as it is.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte < 0x20 || byte == 0x7F) {
            result += replacementCharacter;
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // A C1 control arrives as C2 followed by 80 to 9F: the pair becomes one U+FFFD, and
            // ++i skips its second byte.
            result += replacementCharacter;
            ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

}  // namespace

std::string StderrNoticePresenter::noticeLine(const std::string& deviceName) {
    return "SSH signature requested: \u201C" + withoutControlCharacters(deviceName) +
           "\u201D is connecting and needs to sign with a key in your agent.";
}

void StderrNoticePresenter::showNotice(const std::string& deviceName, const std::string& detail) {
    std::string line = linePrefix_ ? linePrefix_() : std::string();
    line += noticeLine(deviceName);
    if (!detail.empty()) line += " It asks to " + withoutControlCharacters(detail) + ".";
    line += "\n";
    std::fputs(line.c_str(), stream_);
    std::fflush(stream_);
}

}  // namespace kestrel

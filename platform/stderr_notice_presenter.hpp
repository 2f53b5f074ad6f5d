#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "platform/notice_presenter.hpp"

namespace kestrel {

// The signature notice of a relay without a GUI or a notification service: one line on a
// stream (standard error by default) when a notice is shown; hiding writes nothing. The stream
// is borrowed and must outlive the presenter. linePrefix, when given, starts every line (the
// serve log's time and name), so that the notice reads as one line of the log it sits in.
class StderrNoticePresenter final : public NoticePresenter {
public:
    explicit StderrNoticePresenter(std::FILE* stream = stderr,
                                   std::function<std::string()> linePrefix = {})
        : stream_(stream), linePrefix_(std::move(linePrefix)) {}

    // The notice and what the device asks for, as one line.
    void showNotice(const std::string& deviceName, const std::string& detail) override;
    void hideNotice() override {}

    // The line showNotice writes, without the line break. Control characters in the name
    // (which the device chose) become U+FFFD, so that it cannot move the cursor, recolour or
    // retitle the user's terminal.
    static std::string noticeLine(const std::string& deviceName);

private:
    std::FILE* stream_;
    std::function<std::string()> linePrefix_;
};

}  // namespace kestrel

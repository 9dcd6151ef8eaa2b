// Reading what the program's log wrote during a test: the global log is pointed at a file of its
// own (once per test process), and a capture reads the lines written since it was made, DEBUG
// lines included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct LoggedLine {
    std::string level;   // the five-character word, e.g. "WARN "
    std::string thread;  // "-" for an unnamed thread
    std::string message;
    bool operator==(const LoggedLine&) const = default;
};

class LogCapture {
public:
    LogCapture();
    // Everything written to the log file since the capture was made.
    std::string text() const;
    // The lines since the capture was made (a message with line feeds is cut at the first one).
    std::vector<LoggedLine> lines() const;
    // True when a line with this level word ("INFO ", "WARN ", "DEBUG", "CRASH") and exactly this
    // message was written since the capture was made.
    bool has(std::string_view level, std::string_view message) const;
    // How many lines with this level word and message were written.
    int count(std::string_view level, std::string_view message) const;

private:
    std::size_t start_;
};

}  // namespace testing_support

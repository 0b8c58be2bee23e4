#pragma once
// Text for a terminal: display widths of UTF-8 text, the progress line redrawn in place, the result table
// fitted to the terminal's width.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cliutil {

// Columns the text takes: one per code point (the names shown are not East Asian wide text).
size_t DisplayWidth(std::string_view text);
// The text cut to at most width columns, "~" marking a cut; never splits a UTF-8 sequence.
std::string Truncate(std::string_view text, size_t width);
// Columns of the terminal on fd; COLUMNS or 80 when it is not a terminal.
int TerminalWidth(int fd);

// One progress line on a terminal, apt-style: "phase  42% [#####-----] n/N  detail", fitted to the width
// and redrawn at most ten times a second. Silent when disabled or when the stream is no terminal.
class ProgressLine {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // clock: the time source of the redraw limit (tests); the steady clock when empty.
    explicit ProgressLine(bool enabled, FILE* out = stderr, Clock clock = {});
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool Active() const { return enabled_; }
    // percent: 0..100, or negative when unknown; counts: "12/40" or "3.1/9.5 MiB".
    void Update(const std::string& phase, int percent, const std::string& counts, const std::string& detail);
    // Erases the line, so what follows starts on a clean line.
    void Finish();

    // The line as drawn for the given width (no control characters).
    static std::string Compose(const std::string& phase, int percent, const std::string& counts,
                               const std::string& detail, int width);

private:
    bool enabled_;
    FILE* out_;
    Clock clock_;
    bool drawn_ = false;
    std::string lastPhase_;
    std::chrono::steady_clock::time_point lastDraw_{};
};

struct TableColumn {
    std::string header;
    size_t minWidth = 0; // a column may shrink down to it when the row is too wide
    bool rightAlign = false;
};

// Rows of text in columns two spaces apart. Unless wide, flexible columns shrink (the widest first, down to
// their minimum) until a row fits width; wide keeps every text whole.
std::vector<std::string> RenderTable(const std::vector<TableColumn>& columns,
                                     const std::vector<std::vector<std::string>>& rows, size_t width,
                                     bool wide);

} // namespace cliutil

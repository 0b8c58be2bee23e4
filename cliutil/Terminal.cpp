#include "cliutil/Terminal.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>

namespace cliutil {

namespace {

bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

} // namespace

size_t DisplayWidth(std::string_view text) {
    return static_cast<size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return !IsContinuation(static_cast<unsigned char>(c)); }));
}

std::string Truncate(std::string_view text, size_t width) {
    if (DisplayWidth(text) <= width)
        return std::string(text);
    if (width == 0)
        return {};
    std::string out;
    size_t columns = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!IsContinuation(c) && ++columns > width - 1)
            break;
        out += text[i];
    }
    return out + "~";
}

int TerminalWidth(int fd) {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), &info) &&
        info.srWindow.Right >= info.srWindow.Left)
        return info.srWindow.Right - info.srWindow.Left + 1;
#else
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
#endif
    if (const char* c = std::getenv("COLUMNS")) {
        int n = std::atoi(c);
        if (n > 0 && n < 10000)
            return n;
    }
    return 80;
}

ProgressLine::ProgressLine(bool enabled, FILE* out, Clock clock)
    : enabled_(enabled && ::isatty(::fileno(out)) != 0), out_(out),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

ProgressLine::~ProgressLine() {
    Finish();
}

std::string ProgressLine::Compose(const std::string& phase, int percent, const std::string& counts,
                                  const std::string& detail, int width) {
    // The last column stays empty: writing there makes some terminals wrap.
    const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 1;
    std::string line = phase;
    if (percent >= 0) {
        char pct[8];
        std::snprintf(pct, sizeof pct, " %3d%%", std::clamp(percent, 0, 100));
        line += pct;
    }
    std::string tail = counts.empty() ? "" : " " + counts;
    // A bar only where it leaves room for the counts.
    const size_t barWidth = std::min<size_t>(
        30, room > DisplayWidth(line + tail) + 24 ? room - DisplayWidth(line + tail) - 24 : 0);
    if (percent >= 0 && barWidth >= 10) {
        size_t filled = barWidth * static_cast<size_t>(std::clamp(percent, 0, 100)) / 100;
        line += " [" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "]";
    }
    line += tail;
    if (!detail.empty())
        line += "  " + detail;
    return Truncate(line, room);
}

void ProgressLine::Update(const std::string& phase, int percent, const std::string& counts,
                          const std::string& detail) {
    if (!enabled_)
        return;
    auto now = clock_();
    if (drawn_ && phase == lastPhase_ && now - lastDraw_ < kRedrawInterval)
        return;
    lastDraw_ = now;
    lastPhase_ = phase;
    std::string line = Compose(phase, percent, counts, detail, TerminalWidth(::fileno(out_)));
    // Back to the line's start, the text, then erase what an older, longer text left.
    std::fprintf(out_, "\r%s\x1b[K", line.c_str());
    std::fflush(out_);
    drawn_ = true;
}

void ProgressLine::Finish() {
    if (!drawn_)
        return;
    std::fprintf(out_, "\r\x1b[K");
    std::fflush(out_);
    drawn_ = false;
}

std::vector<std::string> RenderTable(const std::vector<TableColumn>& columns,
                                     const std::vector<std::vector<std::string>>& rows, size_t width,
                                     bool wide) {
    std::vector<size_t> widths(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
        widths[c] = DisplayWidth(columns[c].header);
        for (const auto& row : rows)
            if (c < row.size())
                widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    }
    const size_t gaps = columns.empty() ? 0 : 2 * (columns.size() - 1);
    auto total = [&] {
        size_t sum = gaps;
        for (size_t w : widths)
            sum += w;
        return sum;
    };
    // One column at a time, so the loop is bounded by the columns' widths, not the rows.
    auto shrink = [&](const std::vector<size_t>& floors) {
        for (size_t over = total() > width ? total() - width : 0; over > 0;) {
            size_t widest = columns.size();
            for (size_t c = 0; c < columns.size(); ++c)
                if (widths[c] > floors[c] &&
                    (widest == columns.size() || widths[c] - floors[c] > widths[widest] - floors[widest]))
                    widest = c;
            if (widest == columns.size())
                break;
            size_t step = std::min(over, std::max<size_t>(1, (widths[widest] - floors[widest]) / 2));
            widths[widest] -= step;
            over -= step;
        }
    };
    if (!wide) {
        std::vector<size_t> floors;
        for (const auto& c : columns)
            floors.push_back(c.minWidth);
        shrink(floors);
        // A terminal narrower than the minimums: everything gives way, down to a few characters.
        for (size_t& f : floors)
            f = std::min<size_t>(f, 4);
        shrink(floors);
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t c = 0; c < columns.size(); ++c) {
            std::string cell = Truncate(c < cells.size() ? cells[c] : "", widths[c]);
            std::string pad(widths[c] - DisplayWidth(cell), ' ');
            const bool last = c + 1 == columns.size();
            out += columns[c].rightAlign ? pad + cell : cell + (last ? "" : pad);
            if (!last)
                out += "  ";
        }
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        return out;
    };
    std::vector<std::string> out;
    std::vector<std::string> header;
    for (const auto& c : columns)
        header.push_back(c.header);
    out.push_back(line(header));
    for (const auto& row : rows)
        out.push_back(line(row));
    return out;
}

} // namespace cliutil

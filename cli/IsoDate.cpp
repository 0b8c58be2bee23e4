/*
 * Converts date texts from the program's files into ISO 8601 strings, and parses its date-time
 * keys. IsoDate tries the program's own parser in ISO form, then in non-ISO form. After that it
 * falls back to reading day, month and year in the order of the user's short date pattern.
 * NumbersOf splits out the digits for that fallback and for ParseProgramDateTime.
 */
#include "cli/IsoDate.h"

#include "base/DateTime.h"
#include "core/Params.h"
#include "platform/Clock.h"
#include "platform/System.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace {

// The numbers of the text in order (at most five digits each).
std::vector<int> NumbersOf(std::string_view text) {
    std::vector<int> numbers;
    // A digit run longer than five digits is split: "1234567" yields 12345 and 67. Any non-digit
    // only separates numbers.
    for (size_t i = 0; i < text.size();) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        int n = 0;
        size_t digits = 0;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 5;
             ++i, ++digits)
            n = n * 10 + (text[i] - '0');
        numbers.push_back(n);
    }
    return numbers;
}

// The numbers of the text in the order the pattern names day, month and year.
std::string FromPattern(std::string_view text, std::string_view pattern) {
    const std::vector<int> numbers = NumbersOf(text);
    std::string order;
    // The first d, M and y in the pattern fix the order. For example, "dd.MM.yyyy" with
    // "01.03.2024" gives 1, 3 and 2024, and so "2024-03-01".
    for (char c : pattern)
        if ((c == 'd' || c == 'M' || c == 'y') && order.find(c) == std::string::npos)
            order += c;
    // Exactly three numbers and all three pattern letters are required; otherwise the result is
    // empty.
    if (numbers.size() != 3 || order.size() != 3)
        return {};
    int day = 0, month = 0, year = 0;
    for (size_t i = 0; i < 3; ++i)
        (order[i] == 'd' ? day : order[i] == 'M' ? month : year) = numbers[i];
    if (year < 1980 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31)
        return {};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
}

} // namespace

std::string IsoDate(std::string_view text) {
    if (text.empty() || text == "Unknown")
        return {};
    // 1899-12-30 is day 0: no date.
    for (bool iso : {true, false})
        if (base::TDateTime d = ParseProgramDate(text, iso); d > 1)
            return FormatProgramDate(true, d);
    return FromPattern(text, ShortDateFormatFor(platform::GetUserDefaultUILanguage()));
}

std::string IsoUtcTime(base::TDateTime local) {
    if (local <= 0)
        return {};
    // Subtracts the machine's current local-minus-UTC offset from the value.
    return base::FormatDateTime("yyyy-mm-ddThh:nn:ssZ", local - (platform::Now() - platform::NowUtc()));
}

base::TDateTime ParseProgramDateTime(std::string_view text) {
    const std::vector<int> n = NumbersOf(text);
    if (n.size() != 3 && n.size() != 6)
        return 0;
    // Six numbers carry a time in positions 3 to 5; three numbers mean midnight.
    int hour = n.size() == 6 ? n[3] : 0;
    // The user's default form carries a 12-hour clock.
    const bool pm = text.find("PM") != std::string_view::npos, am = text.find("AM") != std::string_view::npos;
    if ((pm || am) && (hour < 1 || hour > 12))
        return 0;
    // 12-hour to 24-hour clock: "1 PM" becomes 13, "12 PM" stays 12, and "12 AM" becomes 0.
    if (pm && hour < 12)
        hour += 12;
    else if (am && hour == 12)
        hour = 0;
    const int minute = n.size() == 6 ? n[4] : 0, second = n.size() == 6 ? n[5] : 0;
    if (!base::IsValidDate(n[2], n[0], n[1]) || hour > 23 || minute > 59 || second > 59)
        return 0;
    return base::EncodeDate(n[2], n[0], n[1]) + base::EncodeTime(hour, minute, second, 0);
}

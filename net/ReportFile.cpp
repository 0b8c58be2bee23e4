#include "net/ReportFile.h"

#include "base/Text.h"
#include "core/FileUtils.h"
#include "platform/Files.h"

#include <charconv>

namespace net {

std::string EscapeReportLine(std::string_view line, std::string_view profileFolder) {
    if (base::TrimView(line).empty())
        return ".";
    std::string text =
        profileFolder.empty() ? std::string(line) : base::ReplaceAllNoCase(line, profileFolder, "%userpath%");
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '[')
            out += "{{";
        else if (c == ']')
            out += "}}";
        else
            out += c;
    }
    return out;
}

bool TReportFile::Load(const std::string& path) {
    ini_.Clear();
    path_ = path;
    const int64_t size = platform::GetFileSize(path);
    if (size < 0 || size > kMaxReportBytes)
        return false;
    std::string bytes;
    if (!platform::ReadFileBytes(path, bytes) || static_cast<int64_t>(bytes.size()) > kMaxReportBytes)
        return false;
    if (!ini_.LoadFromBytes(bytes, base::TextEncoding::Auto)) {
        ini_.Clear();
        return false;
    }
    ini_.SetFileName(path);
    return true;
}

bool TReportFile::Save(const std::string& path) const {
    if (path.empty())
        return false;
    return SaveFileAtomic(path, base::EncodeText(ini_.GetText(), base::TextEncoding::Utf8), true);
}

std::optional<int64_t> TReportFile::DeviceSectionNumber(std::string_view name) {
    std::string_view s = base::TrimView(name);
    if (s.empty() || s.size() > 18)
        return std::nullopt;
    int64_t value = 0;
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || first == end)
        return std::nullopt;
    return value;
}

std::vector<int64_t> TReportFile::DeviceSections() const {
    std::vector<int64_t> out;
    for (const std::string& name : ini_.ReadSections())
        if (auto n = DeviceSectionNumber(name))
            out.push_back(*n);
    return out;
}

std::vector<TReportDevice> TReportFile::Devices() const {
    std::vector<TReportDevice> out;
    for (const std::string& name : ini_.ReadSections()) {
        auto n = DeviceSectionNumber(name);
        if (!n)
            continue;
        TReportDevice d;
        d.Section = *n;
        d.HasIsInstalled = ini_.ValueExists(name, "IsInstalled");
        d.IsInstalled = ini_.ReadBool(name, "IsInstalled", false);
        d.HasIsTriedInstall = ini_.ValueExists(name, "IsTriedInstall");
        d.IsTriedInstall = ini_.ReadBool(name, "IsTriedInstall", false);
        d.InstallError = ini_.ReadString(name, "InstallError", "");
        d.DeviceStatus = ini_.ReadString(name, "DeviceStatus", "");
        d.InstallTime = ini_.ReadString(name, "InstallTime", "");
        d.EnumKey = ini_.ReadString(name, "EnumKey", "");
        const std::string scan = name + "-scan";
        d.DriverID = ini_.ReadInteger(scan, "DriverID", -1);
        d.Date2 = ini_.ReadString(scan, "Date2", "");
        out.push_back(std::move(d));
    }
    return out;
}

void TReportFile::AppendRawSection(std::string_view header, const std::vector<std::string>& lines,
                                   std::string_view profileFolder) {
    std::string text = ini_.GetText();
    size_t extra = header.size() + 8;
    for (const std::string& l : lines)
        extra += l.size() + 2;
    text.reserve(text.size() + extra + extra / 8);
    if (!text.empty())
        text += "\r\n";
    text += '[';
    text += header;
    text += "]\r\n";
    for (const std::string& l : lines) {
        text += EscapeReportLine(l, profileFolder);
        text += "\r\n";
    }
    const std::string name = ini_.FileName();
    ini_.SetText(text);
    ini_.SetFileName(name);
}

} // namespace net

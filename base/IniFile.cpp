#include "base/IniFile.h"

#include "base/Text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

namespace base {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

// Hash of a name as Windows compares it (upper case). ASCII is folded on the fly; other names go
// through ToUpper, whose bytes the ASCII path reproduces for ASCII input.
uint32_t FoldHash(std::string_view name) {
    uint64_t h = 14'695'981'039'346'656'037ull;
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
            h = 14'695'981'039'346'656'037ull;
            for (char u : ToUpper(name))
                h = (h ^ static_cast<unsigned char>(u)) * 1'099'511'628'211ull;
            break;
        }
        h = (h ^ ((b >= 'a' && b <= 'z') ? b - 32 : b)) * 1'099'511'628'211ull;
    }
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Open-addressing map from a case-folded name to an index into the owner's vector. It stores no
// names: the owner resolves an index back to its name, so building it allocates nothing per entry.
class NameIndex {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    template <typename NameOf> uint32_t Find(std::string_view name, NameOf nameOf) const {
        if (slots_.empty())
            return kNone;
        const uint32_t hash = FoldHash(name);
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.index == kNone)
                return kNone;
            if (slot.hash == hash && EqualsNoCase(nameOf(slot.index), name))
                return slot.index;
        }
    }

    // Adds name -> index unless the name is there already; returns the index the name maps to.
    template <typename NameOf> uint32_t Add(std::string_view name, uint32_t index, NameOf nameOf) {
        if ((count_ + 1) * 2 > slots_.size())
            Grow();
        const uint32_t hash = FoldHash(name);
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.index == kNone) {
                slot = Slot{index, hash};
                ++count_;
                return index;
            }
            if (slot.hash == hash && EqualsNoCase(nameOf(slot.index), name))
                return slot.index;
        }
    }

    void Clear() {
        slots_.clear();
        count_ = 0;
    }

private:
    struct Slot {
        uint32_t index = kNone;
        uint32_t hash = 0;
    };

    void Grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 8 : old.size() * 2, Slot{});
        const size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.index == kNone)
                continue;
            size_t i = slot.hash & mask;
            while (slots_[i].index != kNone)
                i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
};

using base::TrimView;

std::string FixUtf8(std::string_view s) {
    return IsValidUtf8(s) ? std::string(s) : Utf16ToUtf8(Utf8ToUtf16(s));
}

std::optional<int64_t> ParseInteger(std::string_view s) {
    s = TrimView(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.starts_with('$')) {
        base = 16, s.remove_prefix(1);
    } else if (s.starts_with("0x") || s.starts_with("0X")) {
        base = 16, s.remove_prefix(2);
    }
    if (s.empty())
        return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX))
        return std::nullopt;
    if (negative && magnitude > static_cast<uint64_t>(INT64_MAX) + 1)
        return std::nullopt;
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

} // namespace

bool DecodeText(std::string_view bytes, TextEncoding encoding, std::string& out, TextEncoding* detected) {
    TextEncoding found = encoding;
    switch (encoding) {
    case TextEncoding::Auto:
    case TextEncoding::SystemAnsi:
        if (bytes.starts_with(kUtf8Bom)) {
            found = TextEncoding::Utf8Bom;
            out = FixUtf8(bytes.substr(kUtf8Bom.size()));
        } else if (bytes.starts_with(kUtf16LeBom)) {
            found = TextEncoding::Utf16Le;
            out = Utf16LeBytesToUtf8(bytes.substr(2));
        } else if (bytes.starts_with(kUtf16BeBom)) {
            found = TextEncoding::Utf16Be;
            out = Utf16BeBytesToUtf8(bytes.substr(2));
        } else if (encoding == TextEncoding::Auto && IsValidUtf8(bytes)) {
            found = TextEncoding::Utf8;
            out.assign(bytes);
        } else {
            found = TextEncoding::Ansi;
            out = AnsiToUtf8(bytes);
        }
        break;
    case TextEncoding::Utf8:
    case TextEncoding::Utf8Bom: {
        if (bytes.starts_with(kUtf8Bom))
            bytes.remove_prefix(kUtf8Bom.size());
        if (!IsValidUtf8(bytes))
            return false;
        out.assign(bytes);
        break;
    }
    case TextEncoding::Utf16Le:
        if (bytes.starts_with(kUtf16LeBom))
            bytes.remove_prefix(2);
        out = Utf16LeBytesToUtf8(bytes);
        break;
    case TextEncoding::Utf16Be:
        if (bytes.starts_with(kUtf16BeBom))
            bytes.remove_prefix(2);
        out = Utf16BeBytesToUtf8(bytes);
        break;
    case TextEncoding::Ansi:
        out = AnsiToUtf8(bytes);
        break;
    }
    if (detected)
        *detected = found;
    return true;
}

std::string EncodeText(std::string_view utf8, TextEncoding encoding) {
    switch (encoding) {
    case TextEncoding::Utf8Bom:
        return std::string(kUtf8Bom) + std::string(utf8);
    case TextEncoding::Utf16Le:
        return std::string(kUtf16LeBom) + Utf8ToUtf16LeBytes(utf8);
    case TextEncoding::Utf16Be: {
        std::string out = Utf8ToUtf16LeBytes(utf8);
        for (size_t i = 0; i + 1 < out.size(); i += 2)
            std::swap(out[i], out[i + 1]);
        return std::string(kUtf16BeBom) + out;
    }
    case TextEncoding::Ansi:
    case TextEncoding::SystemAnsi:
        return Utf8ToAnsi(utf8);
    case TextEncoding::Auto:
    case TextEncoding::Utf8:
        break;
    }
    return std::string(utf8);
}

struct IniFile::Data {
    // Every line's text lives in one buffer, so parsing allocates per section, not per line. A rewritten
    // value is appended; the old text is dropped when unused text outgrows the used.
    std::string store;
    size_t unused = 0;

    struct Line {
        enum class Kind : uint8_t { Value, Bare, Comment };
        size_t offset = 0; // "key=value" for Value lines, else the trimmed line
        size_t length = 0;
        size_t keyLen = 0;
        Kind kind = Kind::Bare;
    };

    struct Section {
        std::string name;
        std::vector<Line> lines;
        NameIndex keys; // first Value line of each key
    };

    Section preamble; // lines before the first header: kept for GetText only
    std::vector<Section> sections;
    NameIndex index;

    std::string_view Text(const Line& l) const { return std::string_view(store).substr(l.offset, l.length); }
    std::string_view Key(const Line& l) const { return Text(l).substr(0, l.keyLen); }
    std::string_view Value(const Line& l) const { return Text(l).substr(l.keyLen + 1); }

    Line Append(Line::Kind kind, std::string_view key, std::string_view value) {
        Line l;
        l.offset = store.size();
        l.kind = kind;
        if (kind == Line::Kind::Value) {
            l.keyLen = key.size();
            store.append(key).append(1, '=');
        }
        store.append(value);
        l.length = store.size() - l.offset;
        return l;
    }

    void Forget(const Line& l) {
        unused += l.length;
        if (unused < 4096 || unused * 2 < store.size())
            return;
        std::string compact;
        compact.reserve(store.size() - unused);
        const auto move = [&](Section& s) {
            for (Line& line : s.lines) {
                const size_t offset = compact.size();
                compact.append(Text(line));
                line.offset = offset;
            }
        };
        move(preamble);
        for (Section& s : sections)
            move(s);
        store = std::move(compact);
        unused = 0;
    }

    auto KeyOf(const Section& s) const {
        return [this, &s](uint32_t i) { return Key(s.lines[i]); };
    }
    void IndexLine(Section& s, size_t i) {
        if (!Key(s.lines[i]).empty())
            s.keys.Add(Key(s.lines[i]), static_cast<uint32_t>(i), KeyOf(s));
    }
    void Reindex(Section& s) {
        s.keys.Clear();
        for (size_t i = 0; i < s.lines.size(); ++i)
            if (s.lines[i].kind == Line::Kind::Value)
                IndexLine(s, i);
    }
    uint32_t FindKeyIndex(const Section& s, std::string_view key) const { return s.keys.Find(key, KeyOf(s)); }

    auto NameOf() const {
        return [this](uint32_t i) { return std::string_view(sections[i].name); };
    }
    const Section* Find(std::string_view name) const {
        const uint32_t i = index.Find(name, NameOf());
        return i == NameIndex::kNone ? nullptr : &sections[i];
    }
    Section* Find(std::string_view name) {
        const uint32_t i = index.Find(name, NameOf());
        return i == NameIndex::kNone ? nullptr : &sections[i];
    }
    Section& FindOrAdd(std::string_view name) {
        const uint32_t i = index.Find(name, NameOf());
        if (i != NameIndex::kNone)
            return sections[i];
        sections.push_back(Section{std::string(name), {}, {}});
        index.Add(name, static_cast<uint32_t>(sections.size() - 1), NameOf());
        return sections.back();
    }
    const Line* FindKey(std::string_view section, std::string_view key) const {
        const Section* s = Find(section);
        if (!s)
            return nullptr;
        const uint32_t i = FindKeyIndex(*s, key);
        return i == NameIndex::kNone ? nullptr : &s->lines[i];
    }
    void Rebuild() {
        index.Clear();
        for (size_t i = 0; i < sections.size(); ++i) {
            index.Add(sections[i].name, static_cast<uint32_t>(i), NameOf());
            Reindex(sections[i]);
        }
    }
};

IniFile::IniFile() : d_(std::make_unique<Data>()) {}

IniFile::IniFile(std::string fileName) : fileName_(std::move(fileName)), d_(std::make_unique<Data>()) {}

IniFile::~IniFile() = default;

IniFile::IniFile(const IniFile& other) : fileName_(other.fileName_), d_(std::make_unique<Data>(*other.d_)) {}

IniFile& IniFile::operator=(const IniFile& other) {
    if (this != &other) {
        fileName_ = other.fileName_;
        d_ = std::make_unique<Data>(*other.d_);
    }
    return *this;
}

void IniFile::SetText(std::string_view utf8) {
    using Kind = Data::Line::Kind;
    Clear();
    Data& d = *d_;
    d.store.reserve(utf8.size());
    Data::Section* current = &d.preamble;
    size_t pos = 0;
    while (pos < utf8.size()) {
        size_t end = pos;
        while (end < utf8.size() && utf8[end] != '\r' && utf8[end] != '\n')
            ++end;
        const std::string_view line = TrimView(utf8.substr(pos, end - pos));
        pos = end + 1;
        if (end + 1 < utf8.size() && utf8[end] == '\r' && utf8[end + 1] == '\n')
            ++pos;

        if (line.empty())
            continue;
        if (line[0] == ';') {
            current->lines.push_back(d.Append(Kind::Comment, {}, line));
            continue;
        }
        if (line[0] == '[') {
            const size_t close = line.find(']');
            current =
                &d.FindOrAdd(TrimView(line.substr(1, close == std::string_view::npos ? close : close - 1)));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            current->lines.push_back(d.Append(Kind::Bare, {}, line));
            continue;
        }
        current->lines.push_back(
            d.Append(Kind::Value, TrimView(line.substr(0, eq)), TrimView(line.substr(eq + 1))));
        if (current != &d.preamble)
            d.IndexLine(*current, current->lines.size() - 1);
    }
}

bool IniFile::LoadFromBytes(std::string_view bytes, TextEncoding encoding) {
    std::string text;
    if (!DecodeText(bytes, encoding, text))
        return false;
    SetText(text);
    return true;
}

std::string IniFile::GetText() const {
    const Data& d = *d_;
    std::string out;
    out.reserve(d.store.size() + d.store.size() / 8);
    const auto putLines = [&](const Data::Section& s) {
        for (const Data::Line& l : s.lines) {
            out += d.Text(l);
            out += "\r\n";
        }
    };
    putLines(d.preamble);
    for (const Data::Section& s : d.sections) {
        if (!out.empty())
            out += "\r\n";
        out += '[';
        out += s.name;
        out += "]\r\n";
        putLines(s);
    }
    return out;
}

bool IniFile::SectionExists(std::string_view section) const {
    return d_->Find(section) != nullptr;
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
    return d_->FindKey(section, key) != nullptr;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
    const Data::Line* line = d_->FindKey(section, key);
    return std::string(line ? d_->Value(*line) : def);
}

int64_t IniFile::ReadInteger(std::string_view section, std::string_view key, int64_t def) const {
    const Data::Line* line = d_->FindKey(section, key);
    if (!line)
        return def;
    return ParseInteger(d_->Value(*line)).value_or(def);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

double IniFile::ReadFloat(std::string_view section, std::string_view key, double def) const {
    const Data::Line* line = d_->FindKey(section, key);
    if (!line)
        return def;
    std::string_view s = TrimView(d_->Value(*line));
    if (s.starts_with('+'))
        s.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value))
        return def;
    return value;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    Data& d = *d_;
    Data::Section& s = d.FindOrAdd(section);
    const uint32_t i = d.FindKeyIndex(s, key);
    if (i != NameIndex::kNone) {
        // Keep the spelling of the existing key. Copy it first: appending may move the store.
        const std::string existing(d.Key(s.lines[i]));
        const Data::Line old = s.lines[i];
        s.lines[i] = d.Append(Data::Line::Kind::Value, existing, value);
        d.Forget(old);
        return;
    }
    s.lines.push_back(d.Append(Data::Line::Kind::Value, key, value));
    d.IndexLine(s, s.lines.size() - 1);
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
    WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

void IniFile::WriteFloat(std::string_view section, std::string_view key, double value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    WriteString(section, key, ec == std::errc() ? std::string_view(buf, end - buf) : std::string_view("0"));
}

std::vector<std::string> IniFile::ReadSections() const {
    std::vector<std::string> names;
    names.reserve(d_->sections.size());
    for (const Data::Section& s : d_->sections)
        names.push_back(s.name);
    return names;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
    std::vector<std::string> keys;
    const Data::Section* s = d_->Find(section);
    if (!s)
        return keys;
    // The index holds the first line of every key, so keeping the lines it points at gives first
    // occurrences in file order.
    for (size_t i = 0; i < s->lines.size(); ++i) {
        const Data::Line& l = s->lines[i];
        if (l.kind != Data::Line::Kind::Value)
            continue;
        const std::string_view key = d_->Key(l);
        if (!key.empty() && d_->FindKeyIndex(*s, key) == i)
            keys.emplace_back(key);
    }
    return keys;
}

std::vector<std::string> IniFile::ReadSectionValues(std::string_view section) const {
    std::vector<std::string> values;
    const Data::Section* s = d_->Find(section);
    if (!s)
        return values;
    values.reserve(s->lines.size());
    for (const Data::Line& l : s->lines)
        if (l.kind != Data::Line::Kind::Comment)
            values.emplace_back(d_->Text(l));
    return values;
}

void IniFile::EraseSection(std::string_view section) {
    const uint32_t i = d_->index.Find(section, d_->NameOf());
    if (i == NameIndex::kNone)
        return;
    for (const Data::Line& l : d_->sections[i].lines)
        d_->unused += l.length;
    d_->sections.erase(d_->sections.begin() + i);
    d_->Rebuild();
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
    Data::Section* s = d_->Find(section);
    if (!s)
        return;
    const uint32_t i = d_->FindKeyIndex(*s, key);
    if (i == NameIndex::kNone)
        return;
    const Data::Line old = s->lines[i];
    s->lines.erase(s->lines.begin() + i);
    d_->Forget(old);
    // A later line with the same name, if any, becomes the one that is read.
    d_->Reindex(*s);
}

void IniFile::Clear() {
    *d_ = Data();
}

} // namespace base

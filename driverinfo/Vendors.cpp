#include "driverinfo/Vendors.h"

#include "base/IniFile.h"
#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/System.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <unordered_map>

namespace driverinfo {

namespace {

using AliasMap = std::unordered_map<std::string, std::string>;

bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

bool IsAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Both normalisations run for every device of a scan: skip the Unicode tables for plain ASCII.
std::string Lower(std::string_view s) {
    return IsAscii(s) ? base::AsciiLower(s) : base::ToLower(s);
}
std::string Upper(std::string_view s) {
    return IsAscii(s) ? base::AsciiUpper(s) : base::ToUpper(s);
}

std::string_view TrimView(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
        s.remove_suffix(1);
    return s;
}

// Replaces every occurrence in place; allocates only when something matches.
void ReplaceIn(std::string& s, std::string_view from, std::string_view to) {
    size_t pos = s.find(from);
    if (pos == std::string::npos)
        return;
    s = base::ReplaceAll(s, from, to);
}

// Built once on first use and never changed afterwards, so concurrent readers need no lock.
const AliasMap& Aliases() {
    static const AliasMap map = [] {
        AliasMap m;
        m.reserve(VendorAliasTable().size() * 2);
        for (const VendorAlias& a : VendorAliasTable())
            m.emplace(Lower(a.alias), a.canonical);
        return m;
    }();
    return map;
}

const std::string* FindAlias(const std::string& lower) {
    const AliasMap& m = Aliases();
    auto it = m.find(lower);
    return it == m.end() ? nullptr : &it->second;
}

// Drops the word when its first occurrence ends the text and follows a separator.
bool DropTrailingWord(std::string& s, std::string_view word) {
    std::string lower = base::AsciiLower(s);
    size_t pos = lower.find(word);
    if (pos == std::string::npos || pos == 0 || pos + word.size() != lower.size())
        return false;
    char before = lower[pos - 1];
    if (before != ' ' && before != ',' && before != '.')
        return false;
    s = base::Trim(std::string_view(s).substr(0, pos));
    return true;
}

std::string StripLegalSuffixes(std::string s) {
    bool changed = true;
    while (changed && !s.empty()) {
        changed = false;
        if (!s.empty() && s.back() == '.') {
            s = base::Trim(std::string_view(s).substr(0, s.size() - 1));
            changed = true;
        }
        if (!s.empty() && s.back() == ',') {
            s = base::Trim(std::string_view(s).substr(0, s.size() - 1));
            changed = true;
        }
        for (std::string_view w : {"co", "inc", "llc", "ltd", "corp"})
            changed |= DropTrailingWord(s, w);
    }
    return s;
}

// Token rules work on a short upper-case word; these read like the rule table.
struct Tok {
    std::string_view t;
    bool has(std::string_view x) const { return t.find(x) != std::string_view::npos; }
    bool is(std::string_view x) const { return t == x; }
    bool starts(std::string_view x) const { return StartsWith(t, x); }
    bool isAny(std::initializer_list<std::string_view> xs) const {
        for (auto x : xs)
            if (t == x)
                return true;
        return false;
    }
    bool hasAny(std::initializer_list<std::string_view> xs) const {
        for (auto x : xs)
            if (has(x))
                return true;
        return false;
    }
    bool startsAny(std::initializer_list<std::string_view> xs) const {
        for (auto x : xs)
            if (starts(x))
                return true;
        return false;
    }
};

const char* TokenPhase1(std::string_view upper) {
    Tok u{upper};
    if (u.has("N-TRIG"))
        return "NTRIG";
    if (u.has("RESEARCH IN MOTION") || u.starts("BLACKBERRY"))
        return "RIM";
    if (u.hasAny({"DLINK", "D-LINK", "DISPLAYLINK"}))
        return "DLINK";
    if (u.has("RALINK"))
        return "RALINK";
    if (u.starts("ALI"))
        return "ACER";
    if (u.has("C-MEDIA"))
        return "CMEDIA";
    if (u.has("E-MU") || u.starts("CREA"))
        return "CREATIVE";
    if (u.hasAny({"Y-E", "YEDATA"}) || u.is("YED"))
        return "YEDATA";
    if (u.hasAny({"(STANDARD", "(ENHANCED"}) || u.is("DEFAULT"))
        return "MICROSOFT";
    if (u.hasAny({"ADVANCED MICRO", "PCIE"}) || u.starts("AMD"))
        return "AMD";
    if (u.has("ANALOG") && u.has("DEVICES"))
        return "ANALOGDEVICES";
    if ((u.has("SAM") && u.has("SUNG")) || u.has("SSF") || u.isAny({"SENS", "CMC7XX", "C7XX", "SSUD"}))
        return "SAMSUNG";
    if (u.hasAny({"HEWLETT", "HP_", "HP=", "%HP%", "\"HP\""}) || u.startsAny({"HPPHOTOSMART", "DESKJET"}) ||
        u.hasAny({"HHP", "MFP"}) ||
        u.startsAny({"HP", "HPDESKJET", "HPOFFICEJET", "OFFICEJET", "PHOTOSMART"}))
        return "HP";
    if (u.starts("EGO") || u.hasAny({"M8UDEV", "XPMATEDEV"}))
        return "EGO";
    if (u.has("SOC PC-CAMERA"))
        return "SOC";
    if (u.has("ATK"))
        return "ATK";
    if (u.has("INFOPRINT"))
        return "INFOPRINT";
    return nullptr;
}

std::string TokenPhase2(std::string s) {
    ReplaceIn(s, "\"", "");
    if (std::string_view t = TrimView(s); t.size() != s.size())
        s = std::string(t);
    for (char& c : s)
        if (c == '(' || c == ')' || c == '{' || c == '}')
            c = ' ';
    ReplaceIn(s, "MFG.", "");
    // No trim here: a bracket turned blank at the start cuts the whole text, as the rules have it.
    std::string_view v(s);
    if (size_t p = v.find(' '); p != std::string_view::npos)
        v = v.substr(0, p);
    for (char sep : {'.', ',', '-', '_', ';', '=', '&'})
        if (size_t p = v.find(sep); p != std::string_view::npos)
            v = v.substr(0, p);
    std::string t(TrimView(v));
    for (std::string_view w : {"MFG", "MFC", "DEVICE", "FILTER", "MODELS", "MODEL", "MODE"})
        ReplaceIn(t, w, "");
    return t;
}

void TokenPhase3(std::string& token) {
    auto t = [&] { return Tok{token}; };
    auto set = [&](const char* v) { token = v; };

    if (t().isAny({"MSFT", "MS", "STD"}) || t().hasAny({"MICROSOFT", "OEM"}) || t().is("GENERIC"))
        set("MICROSOFT");
    if (t().has("CREATIVE") || t().is("EMU"))
        set("CREATIVE");
    if (t().has("ASUS"))
        set("ASUS");
    if (t().has("RICOH"))
        set("RICOH");
    if (t().hasAny({"QUALCOMM", "GOBI"}))
        set("QUALCOMM");
    if (t().has("WINBOND"))
        set("WINBOND");
    if (t().has("ERICSS") || t().isAny({"EMPF3", "SE"}))
        set("ERICSSON");
    if (t().has("TEXAS") || t().is("TI"))
        set("TEXAS");
    for (const char* w : {"BISON", "ALLIED", "NOVATEK"})
        if (t().has(w))
            set(w);
    if (t().has("ANDROID"))
        set("GOOGLE");
    if (t().has("NETGEAR"))
        set("NETGEAR");
    if (t().has("GIGA"))
        set("GIGABYTE");
    if (t().has("EGALAX"))
        set("EGALAX");
    if (t().starts("O2") || t().is("OZSCR"))
        set("O2MICRO");
    if (t().starts("SRS"))
        set("SRS");
    if (t().starts("OPTI") || t().is("GLOBETROTTER"))
        set("OPTION");
    for (const char* w : {"LSI", "ARGOSY"})
        if (t().has(w))
            set(w);
    if (t().hasAny({"VIA", "DELTA"}) || t().isAny({"VNT", "ICE", "ENVY", "VINYL"}))
        set("VIA");
    if (t().hasAny({"AUDIOTRACK", "AUDIOTR"}) || t().is("PRODIGY"))
        set("AUDIOTRACK");
    for (const char* w : {"IBM", "LG", "ATK", "JVS", "CFOS"})
        if (t().has(w))
            set(w);
    if (t().has("GENI") || t().is("SCROLL"))
        set("GENIOUS");
    if (t().has("SONY"))
        set("SONY");
    if (t().has("HITACHIG"))
        set("HITACHI");
    if (t().has("QCOMSERIAL"))
        set("QCOM");
    if (t().has("QLOGIC") || t().is("NETXEN"))
        set("QLOGIC");
    if (t().has("DELL") || t().is("GTEKO"))
        set("DELL");
    if (t().starts("NEC") || t().is("FXI"))
        set("NEC");
    if (t().starts("LIVE"))
        set("AIRLIVE");
    if (t().starts("SAI") || t().is("MAGICMOUSE"))
        set("SAITEK");
    if (t().starts("ITE"))
        set("ITE");
    if (t().has("FUJ") || t().is("FSC"))
        set("FUJITSU");
    if (t().is("ZTE") || t().has("ZTE "))
        set("ZTE");
    if (t().has("SIS"))
        set("SIS");
    if (t().has("TRID"))
        set("TRIDENT");
    if (t().is("S3") || t().has("S3 "))
        set("S3");
    for (const char* w : {"FXI", "ANGEL", "SYNTEK", "ALCOR", "ASMEDIA"})
        if (t().has(w))
            set(w);
    for (const char* w : {"ETRON", "CERTANCE", "FRACTAL"})
        if (t().starts(w))
            set(w);
    if (t().has("FEIXUN"))
        set("FEIXUN");
    for (const char* w : {"FRESCO", "GENESYS", "NUVOTON", "PLANEX", "RENESAS", "TERRATEC", "SIERRA"})
        if (t().starts(w))
            set(w);
    if (t().starts("TREND"))
        set("TRENDNET");
    if (t().starts("XAVI"))
        set("XAVI");
    if (t().hasAny({"MLNX", "MLX"}) || t().isAny({"HCA", "MTL"}))
        set("MELLANOX");
    if (t().has("TOSHIBA") || t().is("TELI"))
        set("TOSHIBA");
    if (t().hasAny({"MATROX", "MXE"}))
        set("MATROX");
    if (t().hasAny({"SUNPLUS", "SPL"}))
        set("SUNPLUS");
    if (t().isAny({"INTL", "INTC", "MEI", "ISCT", "IMC", "NETEFFECT"}) || t().hasAny({"INTEL", "ESG"}))
        set("INTEL");
    if (t().starts("LX") || t().has("LEXMARK") || t().is("MIT"))
        set("LEXMARK");
    if (t().has("BRCD"))
        set("BROCADE");
    if (t().isAny({"YA", "IIYAMA"}))
        set("YAMAHA");
    if (t().isAny({"JM", "JMR", "JMCR"}) || t().starts("JMICRON"))
        set("JMICRON");
    if (t().isAny({"LOGICOOL", "LOGITEC", "SETPOINT"}))
        set("LOGITECH");
    if (t().isAny({"BCOM", "BRCM", "BCM"}) || t().starts("BROADCOM"))
        set("BROADCOM");
    if (t().isAny({"SYN", "SN"}))
        set("SYNAPTICS");
    if (t().isAny({"ACTIONTEC", "ACCTON"}))
        set("ACTION");
    if (t().isAny({"VMCAM", "UVCPCC", "RICHPOWER"}))
        set("VIMICRO");

    static const std::pair<const char*, const char*> kExact[] = {
        {"ACR", "ACER"},           {"AICHARGERPLUS", "ASUS"},
        {"AL", "AIRLINK"},         {"AST", "ASPEED"},
        {"BF", "BIGFOOT"},         {"BAFO", "BIGFOOT"},
        {"BR", "BROTHER"},         {"CAS", "CHICONY"},
        {"CP", "CANON"},           {"CPL", "ZEBRA"},
        {"EPL", "ZEBRA"},          {"ZPL", "ZEBRA"},
        {"MTM", "MITSUMI"},        {"IO", "ECHO"},
        {"FXI", "XEROX"},          {"JL", "JEILIN"},
        {"MSI", "MICROSTAR"},      {"NWT", "NOVATEL"},
        {"CY", "CYGNETRON"},       {"LITE", "LITEON"},
        {"MAD", "MADCATZ"},        {"MMMTS", "MMT"},
        {"CCDDIRECT", "UNIBRAIN"}, {"PCL6", "HP"},
        {"TC", "AUTHENTEC"},       {"TOUCHCHIP", "AUTHENTEC"},
        {"UPEK", "AUTHENTEC"},     {"TOUCHSENSE", "SAITEK"},
        {"WACMT", "WACOM"},        {"WINFAST", "LEADTEK"},
        {"RNDISS", "VIA"},         {"NVDA", "NVIDIA"},
        {"AGEIA", "NVIDIA"},       {"ENECIR", "ENE"},
        {"CXT", "CONEXANT"},       {"CAM", "CONEXANT"},
        {"ICOMP", "CONEXANT"},     {"SYMC", "SYMANTEC"},
    };
    // Each code is tested in turn on the token as the earlier codes left it.
    for (const auto& [code, name] : kExact)
        if (token == code)
            token = name;

    if (t().isAny({"RTK", "RTKAVRCP"}) || t().hasAny({"RTL", "HDA"}) || t().starts("REALT"))
        set("REALTEK");
    if (t().is("CSR"))
        set("CAMBRIDGE");
    if (t().is("ADPT"))
        set("ADAPTEC");
    if (t().isAny({"KB", "SEIKO"}) || t().starts("SII") || t().has("EPSON"))
        set("EPSON");
    if (t().isAny({"HTC", "HT"}))
        set("HITACHI");
    if (t().starts("KM") || t().has("KYOCERA"))
        set("KYOCERA");
    if (t().is("HSF"))
        set("CONEXANT");
    if (t().is("XYZBTH"))
        set("ATHEROS");
    if (t().is("BST") || t().has("BIOS"))
        set("BIOSTAR");
    if (t().isAny({"SM", "SMI", "SIMG"}) || t().has("SILICON"))
        set("SILICON");
    if (t().is("MUSE"))
        set("HERCULES");
    if (t().is("MONSTERTV"))
        set("VIDZMEDIA");
    if (t().isAny({"M8U", "ESU22", "MAYA44", "JULI@", "DUAFIRE"}))
        set("ESI");
    if (t().starts("MOT") || t().is("M3AD"))
        set("MOTOROLA");
    if (t().is("EMA") || t().has("EMACHIN"))
        set("EMACHINES");

    if (t().is("RAWETHER"))
        set("PCAUSA");
    if (t().is("SRP"))
        set("BIXOLON");
    if (t().is("TD"))
        set("TANDBERG");
    if (t().is("GWY"))
        set("GATEWAY");
    if (t().isAny({"LNVO", "DTM"}))
        set("LENOVO");
    if (t().is("TIUMP"))
        set("HUAWEI");
    if (t().is("SMSC"))
        set("SMC");
    if (t().is("STM"))
        set("ST");
    if (t().is("UTC"))
        set("TOUCHUTILITY");
    if (t().is("HCWHDPVR"))
        set("HAUPPAUGE");
    if (t().is("SYSKONNECT") || t().has("MARVELL"))
        set("MARVELL");
    if (t().is("ZYAIR"))
        set("ZYXEL");
    if (t().isAny({"ALICOM", "ALICAM", "ALISDIF"}))
        set("ALI");
    if (t().is("CISS") || t().has("COMPAQ"))
        set("COMPAQ");
    if (t().isAny({"ATITECHNOLOGIES", "SEC"}))
        set("ATI");
    if (t().is("SPOC"))
        set("INFINEON");
    if (t().isAny({"KILLER", "BFOOT"}))
        set("BIGFOOT");
    if (t().isAny({"WAVEDVBT", "WAVEATSC"}))
        set("LUMANATE");
    if (t().is("SF"))
        set("SOFTFOUNDRY");

    for (const char* w : {"GLOBESPAN", "COREGA"})
        if (t().has(w))
            set(w);
    if (t().starts("SAGEM"))
        set("SAGEM");
    if (t().is("MAUIIIIG"))
        set("EMUSED");
    if (t().is("XTREME"))
        set("DIAMOND");
}

std::string ReadRegString(platform::HKey root, std::string_view subKey, std::string_view name) {
    platform::RegKey key;
    if (platform::RegKey::Open(root, subKey, platform::KEY_READ, key) != platform::ERROR_SUCCESS)
        return {};
    platform::RegValue v;
    if (key.QueryValue(name, v) != platform::ERROR_SUCCESS)
        return {};
    return v.AsString();
}

std::string ModelFromRegistry(std::string_view subKey, std::string_view manufacturerName,
                              std::string_view modelName) {
    return JoinManufacturerModel(ReadRegString(platform::HKey::LocalMachine, subKey, manufacturerName),
                                 ReadRegString(platform::HKey::LocalMachine, subKey, modelName));
}

} // namespace

std::string CanonicalVendorName(std::string_view name) {
    if (name.empty())
        return {};
    try {
        std::string lower = Lower(name);
        if (const std::string* hit = FindAlias(lower))
            return *hit;

        // The reduced form is looked up lower-cased, so it is built on the lower-cased name.
        std::string& reduced = lower;
        for (char& c : reduced)
            if (c == '.' || c == ',')
                c = ' ';
        reduced += ' ';
        for (std::string_view w : {" inc ", " ltd ", " corp ", " co ", " corporation ", " incorporated ",
                                   "(r)", " llc ", " s r l "})
            ReplaceIn(reduced, w, " ");
        for (int i = 0; i < 4; ++i)
            ReplaceIn(reduced, "  ", " ");
        if (const std::string* hit = FindAlias(base::Trim(reduced)))
            return *hit;

        static const std::pair<const char*, const char*> kPrefixes[] = {
            {"Intel ", "Intel"},
            {"Realtek ", "Realtek"},
            {"AMD ", "AMD"},
            {"Advanced Micro Devices ", "AMD"},
            {"NVIDIA ", "NVIDIA"},
            {"Qualcomm Atheros ", "Qualcomm Atheros"},
            {"Hewlett Packard ", "Hewlett Packard"},
            {"Hewlett-Packard ", "Hewlett-Packard"},
            {"Synaptics ", "Synaptics"},
            {"Broadcom ", "Broadcom"},
            {"HUAWEI ", "HUAWEI"},
            {"VIA ", "VIA"},
            {"Logitech ", "Logitech"},
            {"JMicron ", "JMicron"},
            {"Lenovo ", "Lenovo"},
            {"Ricoh ", "Ricoh"},
            {"Dell ", "Dell"},
            {"Ralink ", "Ralink"},
            {"Toshiba ", "Toshiba"},
            {"ASUS ", "ASUS"},
            {"ASUSeK ", "ASUS"},
            {"Samsung ", "Samsung"},
            {"Conexant ", "Conexant"},
            {"Lexmark ", "Lexmark"},
        };
        for (const auto& [prefix, result] : kPrefixes)
            if (StartsWith(name, prefix))
                return result;
        return StripLegalSuffixes(std::string(name));
    } catch (const std::exception&) {
        return std::string(name); // allocation failure only; the name passes through
    }
}

std::string VendorToken(std::string_view name) {
    try {
        std::string_view trimmed = TrimView(name);
        if (trimmed.empty())
            return {};
        if (base::StartsWithNoCase(trimmed, "z-com"))
            return "Z-COM";
        if (StartsWith(trimmed, "Brother"))
            return "BROTHER";
        if (StartsWith(trimmed, "Canon"))
            return "CANON";
        std::string upper = Upper(trimmed);
        if (const char* t = TokenPhase1(upper))
            return t;
        std::string token = TokenPhase2(std::move(upper));
        TokenPhase3(token);
        if (token.size() < 2)
            return {};
        for (char c : token)
            if (static_cast<unsigned char>(c) > 'z')
                return {};
        return token;
    } catch (const std::exception&) {
        return {};
    }
}

std::string FirstVendorToken(std::string_view a, std::string_view b) {
    std::string t = VendorToken(a);
    return t.empty() ? VendorToken(b) : t;
}

std::string ShortHardwareId(std::string_view hardwareId) {
    std::string id = base::ToUpper(hardwareId);
    auto shorten = [&](std::string_view a, std::string_view b, std::string& out) {
        size_t pa = id.find(a), pb = id.find(b);
        if (pa == std::string::npos || pb == std::string::npos)
            return false;
        size_t slash = id.find('\\');
        out = slash == std::string::npos ? std::string() : id.substr(0, slash + 1);
        out += id.substr(pa, 8) + "&" + id.substr(pb, 8);
        return true;
    };
    std::string result;
    if (!shorten("VEN_", "DEV_", result) && !shorten("VID_", "PID_", result))
        result = id;
    result = base::ReplaceAll(result, "\"", "\"\"");
    return base::ReplaceAll(result, "&&", "&");
}

std::string CleanDeviceName(std::string_view name, std::string_view vendor) {
    std::string s(name);
    for (std::string_view w : {"(R)", "(TM)", " driver ", " driver", " Driver ", " Driver"})
        s = base::ReplaceAll(s, w, "");
    std::string lower = base::ToLower(s);
    std::string prefix = base::ToLower(vendor) + " ";
    if (!vendor.empty() && StartsWith(lower, prefix)) {
        s = base::Trim(std::string_view(s).substr(prefix.size()));
    } else if (base::EqualsNoCase(vendor, "intel") && StartsWith(lower, "intel(r) ")) {
        s = base::Trim(std::string_view(s).substr(8));
    }
    s = base::ReplaceAll(s, "  ", " ");
    return base::Trim(s);
}

std::string JoinManufacturerModel(std::string_view manufacturer, std::string_view model) {
    std::string m = base::Trim(manufacturer), p = base::Trim(model);
    if (!m.empty() && !p.empty())
        return base::FindNoCase(p, m) != std::string::npos ? p : m + " - " + p;
    return m.empty() ? p : m;
}

std::string GetComputerModel() {
    try {
        std::string model = ModelFromRegistry("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\OEMInformation",
                                              "Manufacturer", "Model");
        if (model.empty()) {
            std::string path = platform::CombinePath(platform::GetSystemDirectory(), "oeminfo.ini");
            std::string bytes;
            base::IniFile ini;
            if (platform::FileExists(path) && platform::ReadFileBytes(path, bytes) &&
                ini.LoadFromBytes(bytes))
                model = JoinManufacturerModel(ini.ReadString("General", "Manufacturer", ""),
                                              ini.ReadString("General", "Model", ""));
        }
        if (model.empty())
            model = ModelFromRegistry("HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemManufacturer",
                                      "SystemProductName");
        if (model.empty())
            model = ModelFromRegistry("SYSTEM\\ControlSet001\\Control\\SystemInformation",
                                      "SystemManufacturer", "SystemProductName");
        if (model.empty()) {
            std::string maker, product;
            if (platform::QueryBaseBoard(maker, product))
                model = JoinManufacturerModel(maker, product);
        }
        if (model.empty())
            model = platform::GetComputerName();
        return model;
    } catch (const std::exception&) {
        return {};
    }
}

std::string GetMemorySizeText() {
    double gb = static_cast<double>(platform::GetPhysicalMemory()) / static_cast<double>(1ull << 30);
    gb = std::round(gb * 10.0) / 10.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%1.2f", gb);
    return buf;
}

} // namespace driverinfo

/*
 * Finds the names under which new browser extensions are shown. Internet Explorer names come from
 * registry strings read in the monitors' registry view. Chrome and Firefox names come from JSON
 * files read through ReadJson, which refuses oversized or unparsable files and drops anything
 * nested deeper than kMaxJsonDepth. Each public lookup falls back to the id it was given: trimmed
 * for Internet Explorer, unchanged for Chrome, and without ".xpi" for Firefox.
 */
#include "scheduler/monitors/ExtensionNames.h"

#include "base/Text.h"
#include "core/Logger.h"
#include "core/Registry.h"
#include "platform/Files.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace {

// The trailing backslash lets the extension id be appended directly to form the extension's key.
constexpr std::string_view kIeExtensions = "SOFTWARE\\Microsoft\\Internet Explorer\\Extensions\\";
constexpr std::string_view kApproved =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

// Manifests and message tables are small; the add-on list of a busy profile is a few megabytes.
constexpr int64_t kMaxManifest = 1 << 20;
// Shifts give byte limits: 4 << 20 is 4 MiB here, and the add-on list below is 32 MiB.
constexpr int64_t kMaxMessages = 4 << 20;
constexpr int64_t kMaxAddonList = 32 << 20;
constexpr int kMaxJsonDepth = 64;
// Version folders of one extension.
constexpr size_t kMaxVersionFolders = 64;

// Reads the CLSID key's default value, first under the machine's Software\Classes and then under
// HKEY_CLASSES_ROOT. An empty clsid returns empty without touching the registry.
std::string ClassName(const std::string& clsid, uint32_t viewFlags) {
    if (clsid.empty())
        return {};
    std::string name =
        RegReadString(platform::HKey::LocalMachine, "SOFTWARE\\Classes\\CLSID\\" + clsid, "", viewFlags);
    if (name.empty())
        name = RegReadString(platform::HKey::ClassesRoot, "CLSID\\" + clsid, "", viewFlags);
    return name;
}

// A negative size returns nullopt without logging, while an oversized file is logged; in both
// cases nothing is read.
std::optional<nlohmann::json> ReadJson(const std::string& path, int64_t maxBytes) {
    const int64_t size = platform::GetFileSize(path);
    if (size < 0)
        return std::nullopt;
    if (size > maxBytes) {
        XLog::Error("ReadJson", "File too large", path);
        return std::nullopt;
    }
    std::string bytes;
    if (!platform::ReadFileBytes(path, bytes))
        return std::nullopt;
    // A leading UTF-8 byte order mark is removed before the text goes to the parser.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.erase(0, 3);
    // Deeper nesting than any manifest has is dropped rather than built.
    nlohmann::json::parser_callback_t limit = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        return depth <= kMaxJsonDepth;
    };
    // With allow_exceptions false, malformed input yields a discarded value instead of throwing,
    // so this check is the only failure path.
    nlohmann::json doc = nlohmann::json::parse(bytes, limit, false);
    if (doc.is_discarded()) {
        XLog::Error("ReadJson", "Parse fail", path);
        return std::nullopt;
    }
    return doc;
}

// Returns the trimmed string, or empty when object is not an object or the key is missing or not a
// string.
std::string StringField(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? base::Trim(it->get<std::string>()) : std::string();
}

// "__MSG_appName__" -> the message "appName" of the default locale; Chrome matches keys without case.
std::string ResolveMessage(const std::string& folder, const nlohmann::json& manifest,
                           const std::string& name) {
    // For example, "__MSG_appName__" becomes "appName". Prefix and suffix are each stripped only
    // when present.
    std::string key = name;
    if (key.starts_with("__MSG_"))
        key.erase(0, 6);
    if (key.ends_with("__"))
        key.resize(key.size() - 2);
    const std::string locale = StringField(manifest, "default_locale");
    // A locale containing a slash, backslash or dot is refused, so the messages path stays a
    // direct subfolder of _locales.
    if (locale.empty() || locale.find_first_of("\\/.") != std::string::npos)
        return {};
    auto messages = ReadJson(folder + "_locales\\" + locale + "\\messages.json", kMaxMessages);
    if (!messages || !messages->is_object())
        return {};
    // The first key equal without case wins, and its "message" field is the name. With no match
    // the result is empty.
    for (auto it = messages->begin(); it != messages->end(); ++it)
        if (base::EqualsNoCase(it.key(), key))
            return StringField(it.value(), "message");
    return {};
}

std::string ManifestName(const std::string& folder) {
    auto manifest = ReadJson(folder + "manifest.json", kMaxManifest);
    if (!manifest)
        return {};
    std::string name = StringField(*manifest, "name");
    // Any name containing "_MSG" is resolved. If the message cannot be found, the name becomes
    // empty rather than staying as the placeholder, so callers fall back.
    if (name.find("_MSG") != std::string::npos)
        name = ResolveMessage(folder, *manifest, name);
    return name;
}

} // namespace

std::string IeExtensionName(const std::string& id, uint32_t viewFlags) {
    const std::string trimmed = base::Trim(id);
    if (trimmed.empty())
        return {};
    const auto lm = platform::HKey::LocalMachine;
    std::string name = RegReadString(lm, std::string(kIeExtensions) + trimmed, "ButtonText", viewFlags);
    const std::string clsid = RegReadString(lm, std::string(kIeExtensions) + trimmed, "CLSID", viewFlags);
    if (name.empty())
        name = ClassName(clsid, viewFlags);
    if (name.empty())
        name = ClassName(trimmed, viewFlags);
    if (name.empty())
        name = RegReadString(lm, kApproved, clsid.empty() ? trimmed : clsid, viewFlags);
    return name.empty() ? trimmed : name;
}

std::string ChromeExtensionName(const std::string& extensionsFolder, const std::string& id) {
    try {
        const std::string folder = extensionsFolder + id + "\\";
        std::string name = ManifestName(folder);
        // The extension folder's own manifest is tried first; version subfolders are searched only
        // if it gave no name.
        if (name.empty()) {
            // Chrome unpacks each version into its own folder; the last in name order is the newest.
            std::vector<platform::FindData> entries = platform::FindFiles(folder + "*");
            // Only directories actually tried are counted, so at most kMaxVersionFolders manifests
            // are read, however many plain files the folder holds.
            size_t looked = 0;
            for (auto it = entries.rbegin();
                 it != entries.rend() && name.empty() && looked < kMaxVersionFolders; ++it) {
                // Plain files and reparse points are skipped, so only real subdirectories are
                // searched for a manifest.
                if (!(it->attributes & platform::FILE_ATTRIBUTE_DIRECTORY) ||
                    (it->attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT))
                    continue;
                ++looked;
                name = ManifestName(folder + it->name + "\\");
            }
        }
        return name.empty() ? id : name;
    } catch (const std::exception& e) {
        XLog::Error("ChromeExtensionName", std::string("Common error: ") + e.what(), id);
        return id;
    }
}

std::string FirefoxExtensionName(const std::string& profileFolder, const std::string& entryName) {
    std::string id = entryName;
    if (base::EndsWithNoCase(id, ".xpi"))
        id.resize(id.size() - 4);
    try {
        auto list = ReadJson(profileFolder + "extensions.json", kMaxAddonList);
        // A missing or unreadable list, a non-object document, or an absent or non-array "addons"
        // returns the id.
        if (!list || !list->is_object() || !list->contains("addons") || !(*list)["addons"].is_array())
            return id;
        for (const nlohmann::json& addon : (*list)["addons"]) {
            // Ids are compared without case, and the first matching add-on decides the result,
            // even when it has no name.
            if (!base::EqualsNoCase(StringField(addon, "id"), id))
                continue;
            std::string name = StringField(addon, "name");
            // When the add-on's own "name" is empty, the "name" inside its "defaultLocale" object
            // is used.
            if (name.empty() && addon.contains("defaultLocale"))
                name = StringField(addon["defaultLocale"], "name");
            return name.empty() ? id : name;
        }
    } catch (const std::exception& e) {
        XLog::Error("FirefoxExtensionName", std::string("Common error: ") + e.what(), entryName);
    }
    // Also reached after a caught exception, so every failure ends with the id.
    return id;
}

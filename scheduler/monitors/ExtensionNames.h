#pragma once
// The names under which new browser extensions are announced. Each lookup falls back to the id it was
// given, so an extension always has a name to show.

#include <cstdint>
#include <string>

enum class TBrowser { brInternetExplorer, brFirefox, brChrome };

// Internet Explorer: ButtonText of the extension's key, the class names of its CLSID and of the id
// itself (the machine's classes, then HKEY_CLASSES_ROOT), the approved shell extensions, the id.
// viewFlags: the registry view the monitors read (KEY_WOW64_64KEY on 64-bit Windows).
std::string IeExtensionName(const std::string& id, uint32_t viewFlags);

// Chrome: "name" of the extension's manifest.json (in the folder or its newest version folder), with a
// "__MSG_key__" name resolved through _locales\<default_locale>\messages.json.
std::string ChromeExtensionName(const std::string& extensionsFolder, const std::string& id);

// Firefox: the name of the add-on with the id (a ".xpi" file name counts without its extension) in the
// profile's extensions.json.
std::string FirefoxExtensionName(const std::string& profileFolder, const std::string& entryName);

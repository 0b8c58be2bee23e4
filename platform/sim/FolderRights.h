#pragma once
// Access rights of the machine's folders as "icacls FOLDER" prints them. The machine has no access
// control lists: each folder answers with a stock Windows 10 listing, or with the text a test or
// `vandrel-machine icacls-set` stored for it (a localised system, rights someone broke...).

#include <string>

namespace platform::sim {

// What `icacls "FOLDER"` prints for a Windows path; 0, or 2 (ERROR_FILE_NOT_FOUND) for a missing folder.
int IcaclsListing(const std::string& windowsPath, std::string& output);
// Stores the listing of a folder (empty text: back to the stock one). False with a message.
bool SetIcaclsListing(const std::string& windowsPath, const std::string& text, std::string& error);

} // namespace platform::sim

#pragma once
// Driver.Vendors: one display name per vendor (CanonicalVendorName, table-driven) and a short
// upper-case vendor token (VendorToken, ordered rules). Two names belong to the same vendor when their
// tokens are equal and not empty. Also hardware-ID shortening, caption clean-up and the computer model.
// Nothing here fails or throws; the alias table is built once per process and never changes.

#include <span>
#include <string>
#include <string_view>

namespace driverinfo {

struct VendorAlias {
    const char* alias;     // as written; looked up lower-cased
    const char* canonical; // display name
};

// The whole alias table (VendorTable.cpp), in source order.
std::span<const VendorAlias> VendorAliasTable();

// "Intel(R) Corporation" -> "Intel", "Hewlett-Packard Company" -> "HP", "Kestrel Ltd." -> "Kestrel".
std::string CanonicalVendorName(std::string_view name);
// "Realtek Semiconductor Corp." -> "REALTEK", "(Standard system devices)" -> "MICROSOFT"; "" = unknown.
std::string VendorToken(std::string_view name);
// Token of a when not empty, else token of b.
std::string FirstVendorToken(std::string_view a, std::string_view b);
// "PCI\VEN_8086&DEV_1C3A&SUBSYS_..." -> "PCI\VEN_8086&DEV_1C3A"; USB IDs keep VID and PID.
std::string ShortHardwareId(std::string_view hardwareId);
// Drops trademark marks, the word "driver" and a leading vendor name from a device caption.
std::string CleanDeviceName(std::string_view name, std::string_view vendor);

// "Manufacturer - Model" from OEM information, BIOS, system information, the base board, else the
// computer name.
std::string GetComputerModel();
// Total physical memory in GB, "%1.2f" of the value rounded to one decimal.
std::string GetMemorySizeText();
// Joins manufacturer and model as GetComputerModel shows them (exposed for tests).
std::string JoinManufacturerModel(std::string_view manufacturer, std::string_view model);

} // namespace driverinfo

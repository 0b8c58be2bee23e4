#pragma once
// Driver.CoreInstallHelper: the per-package files of the work folder. After each scan the install
// snapshots (PackageName + ".pre") and status files (PackageName + ".status") are written from "Scan.ini"
// and "DevicesPlus.ini"; the installation verification will read them back.
//
// Threads: runs on the scan thread; the files are not locked (a scan and an installation never run
// together).

#include <cstddef>
#include <string>
#include <string_view>

namespace install {

// Writes the ".pre" and ".status" files of every package of the latest scan result; packages waiting
// for a check after a restart keep their old snapshot. Failures are logged; nothing throws.
// folder: where "Scan.ini" and "DevicesPlus.ini" are and the package files go (trailing "\"); empty
// means the work folder.
void CreateInstallSnapshots(const std::string& folder = {});

// Package base name: the text after the first "_" (at most 250 characters, never a split one), or the
// whole name. Snapshot entries with equal values belong to one package.
std::string PackageBaseName(const std::string& packageFileName);

// A bare file name that stays inside its folder and names a file of its own: no folder part, drive, "..",
// wildcard or control character, no trailing dot or blank, no device name (CON, NUL, COM1...), at most
// kMaxPackageNameBytes. Package names from the scan result, the server or a snapshot must pass it before
// they become paths of the work folder.
inline constexpr size_t kMaxPackageNameBytes = 250;
bool IsPlainFileName(std::string_view name);

} // namespace install

#pragma once
// What the simulated device installer does on its next calls, kept in the machine (state.db, table
// installer_script) so a separate process (stub64, an installer script) sees it; and the work it leaves
// for the next boot.
//
// Each installing call (UpdateDriverForPlugAndPlayDevices, DiInstallDriver) takes the oldest rule with
// uses left and spends one use; a rule without a count stays until cleared. No rule: the installer
// works normally.

#include "platform/Sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::sim {

enum class InstallerAction {
    Fail,                // the call fails with `code`, nothing changes
    RebootRequired,      // success with the reboot flag; the device shows its new driver after a reboot
    NoChange,            // success, but nothing changes on the machine
    AntivirusDeletesInf, // the INF disappears under the installer: ERROR_FILE_NOT_FOUND
    DeviceFailsAfter,    // the driver is installed, then the device fails to start (problem 10)
};

struct InstallerRule {
    InstallerAction action = InstallerAction::Fail;
    uint32_t code = 0; // for Fail
    int uses = -1;     // calls left; -1: until cleared
};

// "fail", "reboot-required", "no-change", "antivirus-deletes-inf", "device-fails-after".
const char* InstallerActionName(InstallerAction action);
bool InstallerActionFromName(const std::string& name, InstallerAction& action);

bool AddInstallerRule(const InstallerRule& rule, std::string& error);
bool ClearInstallerScript(std::string& error);
std::vector<InstallerRule> InstallerScript();
// Takes the rule for one installing call (spending a use); empty when the installer works normally.
std::optional<InstallerRule> TakeInstallerRule();

// Reboot: installs that waited for it take effect (their devices show the new driver).
bool CompletePendingDriverInstalls(std::string& error);
// Reboot: MoveFileEx(MOVEFILE_DELAY_UNTIL_REBOOT) operations, in the order they were asked for. An
// operation that cannot be done is dropped, as Windows drops it.
bool CompleteDelayedFileOperations(std::string& error);

// A package in the driver store as the installer records it (state.db, table oem_infs): the published
// name in the INF folder, the package's own INF and catalog names, its store folder (a Windows path)
// and the catalog's signer (empty: unsigned).
struct StagedInf {
    std::string oem, originalInf, originalCat, store, signer;
};
// The store folder name of a package: "<inf name>_<arch>_<hash of the INF>".
std::string DriverStoreFolderName(const std::string& infName, const std::string& infBytes, bool is64);
// Records a staged package in a machine's state.db; SQLite's result code.
int RecordStagedInf(SqliteDb& state, const StagedInf& staged);

struct DelayedFileOperation {
    std::string from, to; // Windows paths; empty `to`: delete
    bool replace = false;
};
std::vector<DelayedFileOperation> DelayedFileOperations();

} // namespace platform::sim

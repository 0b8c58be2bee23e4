#pragma once
// Backup.Core: backup sets of installed drivers and their restore. A set is a folder of the backup folder
// holding "params.ini" (what the set holds), one "<DeviceID>.zip" per driver (the driver-store folder of
// its INF) and "manifest.sha256" (the SHA-256 of every other file, as sha256sum writes it, written last).
//
// Four jobs run on a background thread, one at a time: list the backupable drivers (bmGenerateBackup),
// back up the selected ones (bmBackup), list a set for restore (bmGenerateRestore) and restore its
// selected drivers through the installation pipeline (bmRestore). The starters are called on the
// interface thread; every progress report reaches the caller there through TMainThread::Synchronize
// while the job waits, so the caller reads and changes the current list and set (Selected) without
// locks between reports. Each job the caller hears of ends with exactly one final status.
//
// The synchronous routines below the starters are what the jobs run; tests and tools call them directly.
// Nothing here throws; failures are logged through XLog with the routine's name as context.

#include "base/DateTime.h"
#include "install/InstallState.h"
#include "scan/DriverResult.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace backup {

// One driver of one device.
struct TBackupItem {
    std::string InfName;  // published INF name of the installed driver ("oem12.inf")
    std::string DeviceID; // inventory key: "0" + 40 hexadecimal digits
    std::string EnumKey;  // device instance ID
    std::string InfSection;
    std::string HardwareID; // upper case: first regular ID, else first compatible ID
    base::TDateTime Date = 0;
    std::string Version;
    std::string Vendor;
    std::string ClassName; // class shown to the user, or a status text for unusable items
    std::string ClassRaw;  // Windows class name, or "!!invalid!!", "!!disconnected!!", "!!Incompatible!!",
                           // "!!Disconnected!!"
    std::string ClassGUID;
    std::string Description;
    std::string HIDs; // regular IDs + "," + compatible IDs, upper case
    bool IsSystem = false;
    bool IsDisconnected = false;
    int IconIndex = 0;
    std::string InfNameOriginal;
    std::string CatNameOriginal; // file name inside RepositoryPath, or a full path for system drivers
    std::string RepositoryPath;  // driver-store folder of the INF, trailing backslash
    std::string SupportedOS;     // comma-separated OS keys
    int SortPriority = 49;
    bool Selected = false;
    bool Valid = false; // can be backed up (listing) or restored here (set)
    bool Backuped = false;
    bool Restored = false;
};

// Whether a set's files still match its manifest.
enum class TManifestState {
    msValid,   // every file listed, every hash matches, nothing added
    msMissing, // no readable manifest
    msDamaged  // a file changed, vanished or was added
};

// A backup set, or the list of backupable drivers (then only Items is used).
struct TBackup {
    base::TDateTime Date = 0;
    std::string UserDescription;
    std::string OS; // OS key without build refinement
    int32_t OsBuild = 0;
    bool Valid = false;       // at least one item can be restored here
    std::string SaveLocation; // the set's folder, trailing backslash
    TManifestState Manifest = TManifestState::msMissing;
    std::vector<std::unique_ptr<TBackupItem>> Items;
};

// Summary of a set for the list of sets.
struct TBackupBasic {
    base::TDateTime Date = 0;
    std::string UserDescription;
    int32_t Count = 0;
    int64_t Size = 0; // bytes of the archives
    std::string SaveLocation;
    std::string OS;
    int32_t OsBuild = 0;
    TManifestState Manifest = TManifestState::msMissing;
};

enum class TBackupThreadMode { bmGenerateBackup, bmBackup, bmGenerateRestore, bmRestore };

// ---- Jobs (interface thread) ----------------------------------------------------------------------------
// A start while a job runs is only logged ("IsGenerateInProgress"). The callback gets drStarted at once on
// the calling thread; setting Cancel there gives drCancelled and starts nothing.

// Lists the backupable drivers (after a fresh inventory) into CurrentBackupList().
void GetBackupableItems(TGetDriverResultCallback callback);
// Backs up the selected items of CurrentBackupList() as a new set; none: an empty job.
void StartBackupDrivers(const std::string& userDescription, TGetDriverResultCallback callback);
// Loads the set in setFolder (without trailing backslash) into CurrentBackupSet(); nothing when it
// cannot be read.
void StartGetBackup(const std::string& setFolder, TGetDriverResultCallback callback);
// Restores the selected items of CurrentBackupSet(); none: an empty job. A set whose manifest does not
// match is refused unless force. installCallback (optional) hears the pipeline's statuses on the
// interface thread; its Cancel answer stops the restore like the job's own.
void RestoreBackup(TGetDriverResultCallback callback, bool force = false,
                   install::TInstallDriverCallback installCallback = {});

// True from a job's start until the interface thread has seen its final status.
bool IsGenerateInProgress();
// Waits until no job thread runs any more (tests, program end). False on time-out.
bool WaitForBackupThreads(unsigned timeoutMs);

// Results of the jobs, owned here, read and changed on the interface thread between jobs. Null until a
// job produced them; a job that fails to produce its list or set leaves null.
TBackup* CurrentBackupList();
TBackup* CurrentBackupSet();
// The set folder the last bmBackup kept (trailing backslash), empty when it kept none.
std::string LastBackupLocation();
// Whether the last bmRestore restored at least one driver.
bool LastRestoreSucceeded();
// Whether a pipeline run of the restores asked for a restart of Windows.
bool RestartNeeded();
// Forgets the list, the set and the results (tests; never while a job runs).
void ResetBackupState();

// ---- Sets ------------------------------------------------------------------------------------------------

// The sets of the backup folder, newest first. Folders marked "#deleted" are deleted again and left out.
std::vector<TBackupBasic> GetBackups();
// Deletes a set folder; what cannot be deleted is marked "#deleted".
void DeleteBackup(const std::string& folder);
// The set folder for a name the user gave (a folder name of the backup folder, or a full path of a set in
// it); empty when the name is not a set there (it may not climb out of the backup folder).
std::string ResolveBackupFolder(std::string_view name);

// Writes folder\manifest.sha256 for the files of the set folder. False when it cannot be written.
bool WriteBackupManifest(const std::string& folder);
// Checks the set's files against its manifest; why: the first mismatch, for the user.
TManifestState CheckBackupManifest(const std::string& folder, std::string* why = nullptr);

// ---- What the jobs run -----------------------------------------------------------------------------------

// The backupable drivers of the work folder's "Devices.ini", sorted. Never null.
std::unique_ptr<TBackup> CollectBackupItems(const TGetDriverResultCallback& callback);
// The validation chain; sets Valid and fills the store fields. True when the item can be backed up.
bool UpdateAndVerifyBackupItem(TBackupItem& item);
// Copies the item's driver-store folder to savePath (set folder + DeviceID + "\") and compresses it to
// set folder + DeviceID + ".zip".
bool BackupDriver(const TBackupItem& item, const std::string& savePath);
// Writes a new set of the selected items into the backup folder. True when a set was kept; location: its
// folder.
bool BackupDrivers(const std::string& userDescription, TBackup& list,
                   const TGetDriverResultCallback& callback, std::string* location = nullptr);
// The set in folder with every item checked against this system; null when it cannot be read.
std::unique_ptr<TBackup> GetBackup(const std::string& folder, const TGetDriverResultCallback& callback);
// Restores the selected items of the set through the installation pipeline. True when at least one
// driver was restored.
bool RestoreDrivers(TBackup& set, const install::TInstallDriverCallback& installCallback,
                    const TGetDriverResultCallback& callback, bool force = false);

// ---- Helpers ---------------------------------------------------------------------------------------------

// SortPriority for a ClassRaw (any letter case).
int SortPriorityOf(std::string_view classRaw);
// The item order: SortPriority, then ClassRaw ignoring case, then IsSystem (false first).
bool BackupItemLess(const TBackupItem& a, const TBackupItem& b);
// The set folder name for a creation time: the date-time text with every character other than a blank,
// digit or ASCII letter replaced by "-".
std::string BackupFolderName(base::TDateTime localTime);
// "0" followed by 40 hexadecimal digits: the only DeviceIDs that name files of a set.
bool IsValidDeviceID(std::string_view deviceId);

} // namespace backup

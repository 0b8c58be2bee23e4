#include "cli/StartupChecks.h"

#include "base/IniFile.h"
#include "base/Text.h"
#include "core/CoreInit.h"
#include "core/FileUtils.h"
#include "core/Params.h"
#include "install/Pipeline.h"
#include "install/Snapshot.h"
#include "install/StatusFiles.h"
#include "net/InstallReports.h"
#include "net/Internet.h"
#include "platform/Files.h"
#include "platform/Ipc.h"

#include <algorithm>
#include <memory>

namespace cli {

namespace {

// Names (without ".status") of the packages whose status file asks for a check after a reboot.
std::vector<std::string> WaitingForReboot() {
    std::vector<std::string> names;
    const std::string work = Folders().Work;
    for (const platform::FindData& f : platform::FindFiles(work + "*.status")) {
        std::unique_ptr<base::IniFile> ini;
        if (TryOpenIniFile(ini, work + f.name, base::TextEncoding::Auto) &&
            ini->ReadBool("Settings", "CheckAfterRestart", false))
            names.push_back(f.name.substr(0, f.name.size() - 7));
    }
    return names;
}

} // namespace

TStartupChecks RunStartupChecks() {
    TStartupChecks checks;
    install::RestoreSetupApiLogLevelAfterCrash();
    install::LoadDeviceInterfaces();

    const std::vector<std::string> before = WaitingForReboot();
    install::CheckInstallationAfterReboot();
    const std::vector<std::string> after = WaitingForReboot();
    for (const std::string& name : before)
        if (std::find(after.begin(), after.end(), name) == after.end())
            checks.checkedAfterReboot.push_back(name);

    const std::string work = Folders().Work;
    // The markers of an installation that runs in another process are not unfinished ones.
    if (!platform::NamedMutex::Exists(std::string(kMutexInstalling)))
        for (const platform::FindData& f : platform::FindFiles(work + "*.install_started"))
            if (!platform::FileExists(work + f.name + "_ignore"))
                checks.unfinished.push_back(f.name);
    // The command ends soon: this pass cannot be left to a worker.
    if (!checks.unfinished.empty())
        net::CheckUnfinishedInstallationsNow();
    net::CheckUploadToInstallStat();
    return checks;
}

void FinishReportUploads(unsigned timeoutMs) {
    XInternet::SetTerminating(true);
    net::WaitForReportUploads(timeoutMs);
}

} // namespace cli

// The monitor threads on a temporary machine: what each kind reports for a change of its key or folder,
// the pauses and the removal re-check, the groups and their switches, and a standard user's scheduler.

#include "core/MainThread.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Registry.h"
#include "platform/sim/Machine.h"
#include "scheduler/monitors/ChangeMonitors.h"
#include "scheduler/monitors/MonitorSet.h"
#include "tests/support/LoopUntil.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using platform::HKey;

constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class Monitors : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::ForceDirectories(kProgramFolder));
        ASSERT_TRUE(platform::ForceDirectories(kBackupFolder));
        // The same key object is reused for both Create calls, and a result of 0 means success.
        // The programs monitors, the Run monitor and the groups test all rely on these keys and
        // folders existing before any monitor starts.
        platform::RegKey k;
        ASSERT_EQ(platform::RegKey::Create(HKey::LocalMachine, kUninstall, platform::KEY_ALL_ACCESS, k), 0u);
        ASSERT_EQ(platform::RegKey::Create(HKey::CurrentUser, kRun, platform::KEY_ALL_ACCESS, k), 0u);
    }

    // The context of a scheduler whose interface thread is this test's loop; pauses last a 50th of their
    // time (pauseDivisor), and onPause runs first.
    TMonitorContext Context() {
        TMonitorContext c;
        // The monitors' work for the interface thread is posted to this test's loop. It runs only
        // while Findings or RunLoopUntil pumps the loop, never on its own.
        c.post = [this](std::function<void()> fn) { loop.Post(std::move(fn)); };
        // Monitor threads call report while the test thread reads found, so both sides take the
        // same mutex.
        c.report = [this](const TFinding& f) {
            std::lock_guard lock(mutex);
            found.push_back(f);
        };
        // The program counts as running when a window with this class and title exists. The
        // Run-value test creates exactly such a window to silence reports.
        c.mainProgramRunning = [] {
            return platform::FindWindow(std::string("TForm1a"), std::string("Vandrel")).has_value();
        };
        c.programFolder = kProgramFolder;
        c.backupFolder = kBackupFolder;
        // Each requested length is recorded before it is shortened, so a test can check that
        // kProgramSettleMs or kRemovalRecheckMs was asked for even though the wait was short. With
        // the divisor at 50, a 3000 ms request waits 60 ms, which is six 10 ms sleeps.
        c.pause = [this](uint32_t ms, const std::atomic<bool>& stop) {
            {
                std::lock_guard lock(mutex);
                pauses.push_back(ms);
            }
            // onPause runs on the monitor's own thread before the wait. This lets a test change
            // the registry at the moment the monitor starts waiting, as the removal test does.
            if (onPause)
                onPause(ms);
            // The division is integer division, so any request shorter than pauseDivisor ms gives
            // 0 and no sleep at all. The stop flag is checked every 10 ms.
            for (uint32_t waited = 0; waited < ms / pauseDivisor && !stop; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The result tells the monitor whether to go on. It is false once stop is set, even if
            // stop was set during the last sleep.
            return !stop.load();
        };
        return c;
    }

    std::shared_ptr<const TMonitorContext> Shared() {
        // Each call builds a new context. The lambdas in every copy still capture this fixture, so
        // every monitor reports into the same found and pauses.
        return std::make_shared<const TMonitorContext>(Context());
    }

    // Runs the loop until n findings came, or for `ms` when fewer come.
    std::vector<TFinding> Findings(size_t n, int ms = 5000) {
        testsupport::RunLoopUntil(
            loop,
            [&] {
                std::lock_guard lock(mutex);
                return found.size() >= n;
            },
            0);
        // After the first pass, the loop is run in 20 ms slices until n findings exist or the
        // deadline passes. A check that expects no finding therefore always spends the whole
        // timeout, for example 1.5 s for Findings(1, 1500).
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(mutex);
                if (found.size() >= n)
                    break;
            }
            loop.Run(20);
        }
        std::lock_guard lock(mutex);
        // This returns a copy of everything found so far, not just the new findings. A later
        // Findings(1) returns an earlier finding again unless found is cleared, which is why the
        // folder test clears it between its two cases.
        return found;
    }

    // Waits until the monitor is watching (it read its list and registered) by letting a change that
    // adds no name count as a round first.
    void WaitWatching(const TChangeMonitor& m, const std::function<void()>& poke) {
        // The poke is repeated on every try. A change made before the monitor has registered is
        // never seen, so a single poke could be missed. The wait gives up after 10 s.
        const int before = m.Rounds();
        ASSERT_TRUE(testsupport::WaitFor(
            [&] {
                poke();
                return m.Rounds() > before;
            },
            10000));
        // The round ends with a pause; the next round reads the list again.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A poke only changes a value or adds a non-shortcut file; it never adds a name. Any
        // finding at this point fails the test, and the message shows the name of the first one.
        Findings(1, 200);
        std::lock_guard lock(mutex);
        ASSERT_TRUE(found.empty()) << found[0].name;
    }

    // DisplayName is written last. By the time the entry has a name, its publisher and any release
    // type are already there.
    static void AddProgram(HKey root, const std::string& key, const std::string& sub, const std::string& name,
                           const std::string& publisher = "Acme", const std::string& releaseType = "") {
        const std::string path = key + "\\" + sub;
        ASSERT_TRUE(RegWriteString(root, path, "Publisher", publisher));
        if (!releaseType.empty()) {
            ASSERT_TRUE(RegWriteString(root, path, "ReleaseType", releaseType));
        }
        ASSERT_TRUE(RegWriteString(root, path, "DisplayName", name));
    }

    static constexpr const char* kProgramFolder = "C:\\Program Files (x86)\\VandrelTest\\";
    static constexpr const char* kBackupFolder = "C:\\ProgramData\\Vandrel\\Backup\\";

    // This member is declared first, so it is constructed before the loop and the other members
    // and destroyed after them.
    testsupport::TempMachine machine{"minimal"};
    TEventLoop loop;
    std::mutex mutex;
    std::vector<TFinding> found;
    // Every pause length any monitor asked for, in order and unscaled.
    std::vector<uint32_t> pauses;
    std::function<void(uint32_t)> onPause;
    // The pause lambda reads this value on every call. Changing it before Start, as the
    // standard-user test does, takes effect for that monitor.
    uint32_t pauseDivisor = 50;
};

TEST_F(Monitors, NewProgramWithNameAndPublisherButNoUpdatesOrExcludedNames) {
    platform::ForceDirectories(kProgramFolder);
    // "Toolbar" under [OptFr] is an exclusion key. Keys match anywhere in a name and ignore case,
    // so the entry "Coupon Toolbar 5" below is excluded.
    platform::WriteFileBytes(std::string(kProgramFolder) + "SList.txt", "[OptFr]\r\nToolbar\r\n");
    TRegistryMonitor m(TMonitorKind::mkProgram, HKey::LocalMachine, kUninstall, Shared());
    m.Start();
    int n = 0;
    // The poke writes a value into the uninstall key itself. That changes the key without adding a
    // subkey name.
    WaitWatching(m, [&] { RegWriteString(HKey::LocalMachine, kUninstall, "poke", std::to_string(++n)); });

    // A name with "Security Update" and a "(KB" number counts as an update, as the Filters test
    // shows.
    AddProgram(HKey::LocalMachine, kUninstall, "KB4012212", "Security Update for Windows (KB4012212)");
    EXPECT_TRUE(Findings(1, 1500).empty()) << "an update shows nothing";
    // A ReleaseType of "Hotfix" makes an entry an update whatever its name.
    AddProgram(HKey::LocalMachine, kUninstall, "Hotfix1", "Something", "Microsoft", "Hotfix");
    EXPECT_TRUE(Findings(1, 1500).empty()) << "a hot fix shows nothing";
    AddProgram(HKey::LocalMachine, kUninstall, "Bar", "Coupon Toolbar 5");
    EXPECT_TRUE(Findings(1, 1500).empty()) << "an excluded name shows nothing";

    // This entry has a name and a publisher and passes every filter, so it is the only finding.
    AddProgram(HKey::LocalMachine, kUninstall, "PaintStudio_is1", "Paint Studio 3", "Acme Graphics");
    auto f = Findings(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].kind, TFindingKind::fkNewProgram);
    EXPECT_EQ(f[0].name, "Paint Studio 3");
    EXPECT_EQ(f[0].publisher, "Acme Graphics");
    EXPECT_EQ(f[0].subKey, "PaintStudio_is1");
    // The finding points back at the monitor that reported it, compared by address.
    EXPECT_EQ(f[0].source, &m);
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(pauses.begin(), pauses.end(), kProgramSettleMs), pauses.end())
        << "the installer gets time to write its values";
}

TEST_F(Monitors, RemovalIsRecheckedSoAnUpgradeShowsNothing) {
    AddProgram(HKey::LocalMachine, kUninstall, "PaintStudio_is1", "Paint Studio 3");
    AddProgram(HKey::LocalMachine, kUninstall, "Viewer", "Photo Viewer");
    // The section name "Photo Viewer 1.2" differs from the DisplayName "Photo Viewer". The removal
    // must be named by the first section whose RegKey contains the subkey.
    platform::WriteFileBytes(std::string(kBackupFolder) + "Programs.ini",
                             "[Photo Viewer 1.2]\r\nRegKey=HKLM\\" + std::string(kUninstall) +
                                 "\\Viewer\r\n");
    TRegistryMonitor m(TMonitorKind::mkProgram, HKey::LocalMachine, kUninstall, Shared());
    m.Start();
    int n = 0;
    WaitWatching(m, [&] { RegWriteString(HKey::LocalMachine, kUninstall, "poke", std::to_string(++n)); });

    // The upgrade's new entry appears while the monitor waits its 3 s before believing the removal.
    onPause = [&](uint32_t ms) {
        if (ms == kRemovalRecheckMs)
            AddProgram(HKey::LocalMachine, kUninstall, "PaintStudio_is1", "Paint Studio 3.1");
    };
    ASSERT_EQ(platform::RegKey::DeleteTree(HKey::LocalMachine, std::string(kUninstall) + "\\PaintStudio_is1"),
              0u);
    EXPECT_TRUE(Findings(1, 2000).empty()) << "an upgrade is no removal";

    // Cleared before the second deletion, so Viewer is still gone when its recheck looks and the
    // removal is reported.
    onPause = nullptr;
    ASSERT_EQ(platform::RegKey::DeleteTree(HKey::LocalMachine, std::string(kUninstall) + "\\Viewer"), 0u);
    auto f = Findings(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].kind, TFindingKind::fkRemovedProgram);
    EXPECT_EQ(f[0].name, "Photo Viewer 1.2") << "named as Programs.ini knows it";
    EXPECT_EQ(f[0].subKey, "Viewer");
}

TEST_F(Monitors, RunValueReportedUnlessExcludedSwitchedOffOrTheMainProgramRuns) {
    // "updater" excludes "AcmeUpdater" because exclusion keys ignore case.
    platform::WriteFileBytes(std::string(kProgramFolder) + "SList.txt", "[OptFr]\r\nupdater\r\n");
    RegWriteString(HKey::CurrentUser, kRun, "poke", "x");
    TRegistryMonitor m(TMonitorKind::mkStartupRegistry, HKey::CurrentUser, kRun, Shared());
    m.Start();
    int n = 0;
    WaitWatching(m, [&] { RegWriteString(HKey::CurrentUser, kRun, "poke", std::to_string(++n)); });

    RegWriteString(HKey::CurrentUser, kRun, "AcmeUpdater", "C:\\acme.exe");
    EXPECT_TRUE(Findings(1, 1000).empty()) << "excluded by SList.txt";
    {
        // The window's class and title match mainProgramRunning. It exists only inside this block,
        // so values written after the block are judged again.
        auto mainWindow = platform::Window::Create("Vandrel", "TForm1a", true);
        RegWriteString(HKey::CurrentUser, kRun, "WhileMainRuns", "C:\\a.exe");
        EXPECT_TRUE(Findings(1, 1000).empty()) << "the main program is running";
    }
    // The switch is read when a change arrives, not when the monitor starts, so turning it off
    // after Start silences the next value.
    RegWriteBool(kSettingsRoot, kSettingsKey, kValueStartupNotifier, false);
    RegWriteString(HKey::CurrentUser, kRun, "SwitchedOff", "C:\\b.exe");
    EXPECT_TRUE(Findings(1, 1000).empty()) << "StartupNotifier is off";

    RegWriteBool(kSettingsRoot, kSettingsKey, kValueStartupNotifier, true);
    RegWriteString(HKey::CurrentUser, kRun, "Chat Client", "C:\\chat.exe");
    auto f = Findings(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].kind, TFindingKind::fkStartup);
    EXPECT_EQ(f[0].name, "Chat Client");
}

TEST_F(Monitors, FoldersReportShortcutsAndExtensionsByName) {
    const std::string startup = "C:\\Users\\Test\\Start Menu\\Startup\\";
    const std::string chrome = "C:\\Users\\Test\\Google\\Chrome\\User Data\\Default\\Extensions\\";
    ASSERT_TRUE(platform::ForceDirectories(startup));
    ASSERT_TRUE(platform::ForceDirectories(chrome));
    TFolderMonitor links(TMonitorKind::mkStartupFolder, startup, "", Shared());
    TFolderMonitor exts(TMonitorKind::mkFolderExtension, chrome, "", Shared());
    links.Start();
    exts.Start();
    int n = 0;
    // The poke adds a .txt file each time. Only shortcuts count, so the poke is a change without a
    // finding.
    WaitWatching(links,
                 [&] { platform::WriteFileBytes(startup + "poke" + std::to_string(++n) + ".txt", ""); });
    // Chrome's Temp folder comes and goes: no extension.
    WaitWatching(exts, [&] {
        // Temp is removed if it exists and created otherwise. Each call therefore changes the
        // folder, and "Temp" counts as housekeeping.
        if (!platform::RemoveDirectory(chrome + "Temp"))
            platform::CreateDirectory(chrome + "Temp");
    });

    // A shortcut with the main program's own name and a plain .txt file are both ignored. The
    // reported name is the shortcut's file name without ".lnk".
    platform::WriteFileBytes(startup + "Vandrel.lnk", "L");
    platform::WriteFileBytes(startup + "notes.txt", "");
    EXPECT_TRUE(Findings(1, 1000).empty()) << "our own shortcut and other files are no finding";
    platform::WriteFileBytes(startup + "Chat Client.lnk", "L");
    auto f = Findings(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].name, "Chat Client");
    // Clearing found makes the next Findings(1) wait for a new finding instead of returning "Chat
    // Client" again.
    found.clear();

    // "Staged" is housekeeping because that name match ignores case ("STAGED" in the Filters
    // test).
    platform::CreateDirectory(chrome + "Staged");
    EXPECT_TRUE(Findings(1, 1000).empty()) << "Chrome's own staging folder";
    // The extension's id folder gets a version folder holding the manifest. The finding is named
    // by the manifest's "name" value, not by the folder "abcdef".
    platform::ForceDirectories(chrome + "abcdef\\1.0_0");
    platform::WriteFileBytes(chrome + "abcdef\\1.0_0\\manifest.json", R"({"name": "Coupon Finder"})");
    f = Findings(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].kind, TFindingKind::fkExtension);
    EXPECT_EQ(f[0].browser, TBrowser::brChrome);
    EXPECT_EQ(f[0].name, "Coupon Finder");
}

TEST_F(Monitors, InternetExplorerExtensionKeyNamedByItsButtonText) {
    const std::string ext = "SOFTWARE\\Microsoft\\Internet Explorer\\Extensions";
    // Writing a value before Start makes this key exist before the monitor opens it, since SetUp
    // does not create it.
    ASSERT_TRUE(RegWriteString(HKey::LocalMachine, ext, "poke", "0"));
    TRegistryMonitor m(TMonitorKind::mkIeExtension, HKey::LocalMachine, ext, Shared());
    m.Start();
    int n = 0;
    WaitWatching(m, [&] { RegWriteString(HKey::LocalMachine, ext, "poke", std::to_string(++n)); });

    // Each extension is a subkey named by its id, and ButtonText gives its name. A name containing
    // "Safe-Passwords" is ignored, as IsIgnoredIeExtension shows.
    RegWriteString(HKey::LocalMachine, ext + "\\{11111111-2222}", "ButtonText", "Safe-Passwords Vault");
    EXPECT_TRUE(Findings(1, 1500).empty()) << "the password manager that announces itself";
    RegWriteString(HKey::LocalMachine, ext + "\\{33333333-4444}", "ButtonText", "Shopping Helper");
    auto f = Findings(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].kind, TFindingKind::fkExtension);
    EXPECT_EQ(f[0].browser, TBrowser::brInternetExplorer);
    EXPECT_EQ(f[0].name, "Shopping Helper");
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(pauses.begin(), pauses.end(), kIeSettleMs), pauses.end());
}

TEST_F(Monitors, GroupsFollowTheirSwitchesAndWatchOnlyWhatExists) {
    TSchedulerPaths paths;
    paths.UserStartup = "C:\\Startup\\";
    // This folder is never created, so the start-up group must leave it out.
    paths.CommonStartup = "C:\\Missing\\";
    ASSERT_TRUE(platform::ForceDirectories(paths.UserStartup));
    TMonitorSet set(Context(), paths);
    TNotifierSwitches s;
    s.startup = true;
    s.newApp = false;
    s.uninstall = false;
    s.toolbar = false;
    // Apply starts each group whose switch is on and stops the others. Here only the start-up
    // group runs.
    set.Apply(s);
    EXPECT_TRUE(set.Running(TMonitorGroup::mgStartup));
    EXPECT_FALSE(set.Running(TMonitorGroup::mgPrograms));
    std::vector<std::string> watched;
    // Watched gives a key as its root prefix plus path, for example "HKCU\\" plus kRun, and a
    // folder as its path.
    for (const TChangeMonitor* m : set.Monitors(TMonitorGroup::mgStartup))
        watched.push_back(m->Watched());
    // The HKCU Run key exists (SetUp); RunOnce keys and the common start-up folder do not.
    EXPECT_NE(std::find(watched.begin(), watched.end(), std::string("HKCU\\") + kRun), watched.end());
    EXPECT_NE(std::find(watched.begin(), watched.end(), "C:\\Startup\\"), watched.end());
    EXPECT_EQ(std::find(watched.begin(), watched.end(), "C:\\Missing\\"), watched.end());

    s.startup = false;
    s.uninstall = true; // either program switch runs the program group
    set.Apply(s);
    EXPECT_FALSE(set.Running(TMonitorGroup::mgStartup));
    EXPECT_TRUE(set.Running(TMonitorGroup::mgPrograms));
    EXPECT_EQ(set.Monitors(TMonitorGroup::mgPrograms).size(), 1u) << "only HKLM's uninstall key exists";
    // StopAll stops every group regardless of the switches last applied.
    set.StopAll();
    EXPECT_FALSE(set.Running(TMonitorGroup::mgPrograms));
}

TEST_F(Monitors, StandardUserWatchesTheMachinesUninstallKey) {
    // The profile is first written with isAdmin false, and UseFolder loads it for this process. It
    // is then rewritten with isAdmin true for the helper processes started later. The
    // ACCESS_DENIED check shows this process keeps the non-admin state it loaded.
    platform::MachineProfile p = platform::Machine::Current().Profile();
    p.isAdmin = false;
    std::ofstream(machine.Folder() + "/profile.json", std::ios::trunc) << platform::ProfileToJson(p);
    std::string error;
    ASSERT_TRUE(platform::Machine::UseFolder(machine.Folder(), error)) << error;
    // The installer that writes the entry is another, elevated process.
    p.isAdmin = true;
    std::ofstream(machine.Folder() + "/profile.json", std::ios::trunc) << platform::ProfileToJson(p);
    platform::RegKey full;
    ASSERT_EQ(platform::RegKey::Open(HKey::LocalMachine, kUninstall, platform::KEY_ALL_ACCESS, full),
              platform::ERROR_ACCESS_DENIED)
        << "this process stays a standard user's";

    // The entry's values come from two processes: the monitor's pause after a change lets both arrive.
    pauseDivisor = 2;
    TRegistryMonitor m(TMonitorKind::mkProgram, HKey::LocalMachine, kUninstall, Shared());
    m.Start();
    auto reg = [&](const std::string& args) {
        // Each call runs the helper binary as a separate process on the same machine folder,
        // passed in VANDREL_MACHINE. Error output is merged into out so a failing exit code shows
        // why.
        auto r =
            testsupport::RunCommandLine("VANDREL_MACHINE=" + testsupport::ShellQuote(machine.Folder()) + " " +
                                        testsupport::ShellQuote(testsupport::BinPath("vandrel-machine")) +
                                        " reg add " + args + " /f 2>&1");
        ASSERT_EQ(r.code, 0) << r.out;
    };
    int n = 0;
    WaitWatching(m,
                 [&] { reg("\"HKLM\\" + std::string(kUninstall) + "\" /v poke /d " + std::to_string(++n)); });
    // Publisher and DisplayName arrive from two processes, one after the other. The single
    // expected finding must carry both.
    reg("\"HKLM\\" + std::string(kUninstall) + "\\Chat\" /v Publisher /d \"Chat Inc\"");
    reg("\"HKLM\\" + std::string(kUninstall) + "\\Chat\" /v DisplayName /d \"Chat Client\"");
    auto f = Findings(1, 10000);
    ASSERT_EQ(f.size(), 1u) << "the monitor must run without write access to HKLM";
    EXPECT_EQ(f[0].name, "Chat Client");
    EXPECT_EQ(f[0].publisher, "Chat Inc");
}

} // namespace

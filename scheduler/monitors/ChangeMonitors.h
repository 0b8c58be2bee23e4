#pragma once
// The monitor threads of the scheduler: each watches one registry key or one folder, keeps its own copy
// of the last known name list, and turns a change into a finding that the interface thread reports.
// Keys are opened with KEY_READ | KEY_NOTIFY, so a standard user's scheduler watches the machine's keys
// too; on 64-bit Windows through the 64-bit view.
//
// Threads: a monitor only reads the registry and the file system. It hands each finding to the
// interface thread (TMonitorContext::post) and waits until it has been handled there, giving up when it
// is told to stop, so stopping a monitor never waits for the interface thread.

#include "platform/Notify.h"
#include "platform/Registry.h"
#include "scheduler/monitors/ExtensionNames.h"
#include "scheduler/monitors/MonitorLog.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct TFinding {
    TFindingKind kind = TFindingKind::fkStartup;
    std::string name;      // as shown and logged
    std::string publisher; // new program
    std::string icon;      // new program: DisplayIcon as stored
    std::string subKey;    // removed program: the uninstall sub-key
    TBrowser browser = TBrowser::brInternetExplorer;
    const void* source = nullptr; // the monitor that found it
};

struct TMonitorContext {
    // Queues a call to the interface thread and returns at once.
    std::function<void(std::function<void()>)> post;
    // Runs on the interface thread for every finding that passed the monitor's own rules.
    std::function<void(const TFinding&)> report;
    // Whether the main program's window exists.
    std::function<bool()> mainProgramRunning;
    std::string programFolder; // with "SList.txt"
    std::string backupFolder;  // with "Programs.ini"
    uint32_t viewFlags = 0;    // KEY_WOW64_64KEY on 64-bit Windows
    // The monitors' waits (after a change, the removal re-check, between rounds). Returns false when
    // stop was set first. Empty: platform::Sleep in short slices.
    std::function<bool(uint32_t ms, const std::atomic<bool>& stop)> pause;
};

enum class TMonitorKind { mkStartupRegistry, mkStartupFolder, mkProgram, mkIeExtension, mkFolderExtension };

// Pauses after a change before the new list is read, and the re-check of a removed program.
inline constexpr uint32_t kProgramSettleMs = 5000;
inline constexpr uint32_t kIeSettleMs = 6000;
inline constexpr uint32_t kExtensionFolderSettleMs = 5000;
inline constexpr uint32_t kRemovalRecheckMs = 3000;
inline constexpr uint32_t kBetweenRoundsMs = 1000;

class TChangeMonitor {
public:
    TChangeMonitor(TMonitorKind kind, std::shared_ptr<const TMonitorContext> context);
    // Derived monitors terminate and join in their own destructors, before their members go.
    virtual ~TChangeMonitor();
    TChangeMonitor(const TChangeMonitor&) = delete;
    TChangeMonitor& operator=(const TChangeMonitor&) = delete;

    void Start();
    // Asks the thread to stop at its next check; WaitFor joins it.
    void Terminate();
    void WaitFor();
    TMonitorKind Kind() const { return kind_; }
    virtual std::string Watched() const = 0;
    // Changes noticed so far (each round that woke on a change counts once).
    int Rounds() const { return rounds_.load(); }

protected:
    virtual void Execute() = 0;
    bool Stopped() const { return stop_.load(); }
    bool Pause(uint32_t ms);
    // Waits for the notification in short slices; false when stopped or the wait failed.
    bool WaitForChange(platform::ChangeNotification& notification);
    // Hands a finding to the interface thread and waits for it there; false when stopped meanwhile.
    bool Deliver(TFinding finding);
    const TMonitorContext& Context() const { return *context_; }
    void CountRound() { ++rounds_; }

private:
    void Run();

    TMonitorKind kind_;
    std::shared_ptr<const TMonitorContext> context_;
    std::atomic<bool> stop_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

// Run keys (value names), uninstall keys (sub-key names), Internet Explorer extension keys (both).
class TRegistryMonitor : public TChangeMonitor {
public:
    TRegistryMonitor(TMonitorKind kind, platform::HKey root, std::string key,
                     std::shared_ptr<const TMonitorContext> context);
    ~TRegistryMonitor() override;
    std::string Watched() const override;
    std::vector<std::string> ReadList() const;

protected:
    void Execute() override;

private:
    void Handle(const std::vector<std::string>& known, const std::vector<std::string>& now);
    void HandleNewProgram(const std::string& subKey);
    void HandleRemovedProgram(const std::string& subKey);

    platform::HKey root_;
    std::string key_;
};

// Start-up folders ("*.lnk" files, named without the extension) and browser extension folders (every
// entry).
class TFolderMonitor : public TChangeMonitor {
public:
    // profileFolder: the browser profile (Firefox's extensions.json); empty for start-up folders.
    TFolderMonitor(TMonitorKind kind, std::string folder, std::string profileFolder,
                   std::shared_ptr<const TMonitorContext> context);
    ~TFolderMonitor() override;
    std::string Watched() const override { return folder_; }
    std::vector<std::string> ReadList() const;

protected:
    void Execute() override;

private:
    void Handle(const std::string& added);

    std::string folder_;
    std::string profile_;
};

// The notifier switches of the settings key, as the scheduler wrote their defaults (true when missing).
bool NotifierOn(std::string_view valueName);

#pragma once
// The notification options window ("System Monitor", TForm6a) that "/OPTIONS" opens and the scheduler's
// Settings item leads to: the notifier switches and the idle and daily scans. Saving writes the settings
// and tells a running scheduler to reload them ("VNSchR" with 1030).

#include "ui/ToolWindows.h"

class QCheckBox;
class QComboBox;
class QTimeEdit;

// The schedule settings as the window shows them.
struct TScheduleOptions {
    bool NewAppNotifier = true, UninstallNotifier = true, StartupNotifier = true, NewToolbarNotifier = true,
         CacheNotifier = true;
    bool IdleScan = true;
    int IdleScanFrequency = 0; // 0 every day, 1 every 2 days, 2 weekly, 3 monthly
    bool DailyScan = false;
    int DailyScanFrequency = 0; // 0 once, 1 every day
    int DailyMinutes = 0;       // time of day, minutes after midnight
};
TScheduleOptions LoadScheduleOptions();
// Writes the options; a changed daily scan starts afresh (not run yet). Then a running scheduler reloads.
void SaveScheduleOptions(const TScheduleOptions& options);

class TScheduleOptionsWindow : public TToolWindow {
    Q_OBJECT
public:
    explicit TScheduleOptionsWindow(QWidget* parent = nullptr);
    TScheduleOptions Options() const;

private:
    QCheckBox *newApp_, *uninstall_, *startup_, *toolbar_, *cache_, *idle_, *daily_;
    QComboBox *idleFrequency_, *dailyFrequency_;
    QTimeEdit* dailyTime_;
};

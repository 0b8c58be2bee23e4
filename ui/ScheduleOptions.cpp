#include "ui/ScheduleOptions.h"

#include "core/CoreInit.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "core/Texts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <cmath>

namespace {

bool ReadBool(std::string_view name, bool def) {
    return RegReadBool(kSettingsRoot, kSettingsKey, name, def);
}

QString Text(std::string_view section, std::string_view ident, std::string_view def) {
    return QString::fromStdString(GetText(section, ident, def));
}

} // namespace

TScheduleOptions LoadScheduleOptions() {
    TScheduleOptions o;
    o.NewAppNotifier = ReadBool(kValueNewAppNotifier, true);
    o.UninstallNotifier = ReadBool(kValueUninstallNotifier, true);
    o.StartupNotifier = ReadBool(kValueStartupNotifier, true);
    o.NewToolbarNotifier = ReadBool(kValueNewToolbarNotifier, true);
    o.CacheNotifier = ReadBool(kValueCacheNotifier, true);
    o.IdleScan = ReadBool(kValueIdleScan, true);
    o.IdleScanFrequency = RegReadInteger(kSettingsRoot, kSettingsKey, kValueIdleScanFrequency);
    o.DailyScan = ReadBool(kValueDailyScan, false);
    o.DailyScanFrequency = RegReadInteger(kSettingsRoot, kSettingsKey, kValueDailyScanFrequency);
    const double time = base::TimeOf(RegReadDateTime(kSettingsRoot, kSettingsKey, kValueDailyScanTime));
    o.DailyMinutes = static_cast<int>(std::lround(time * 1440.0)) % 1440;
    return o;
}

void SaveScheduleOptions(const TScheduleOptions& o) {
    const TScheduleOptions before = LoadScheduleOptions();
    auto writeBool = [](std::string_view name, bool value) {
        RegWriteBool(kSettingsRoot, kSettingsKey, name, value);
    };
    writeBool(kValueNewAppNotifier, o.NewAppNotifier);
    writeBool(kValueUninstallNotifier, o.UninstallNotifier);
    writeBool(kValueStartupNotifier, o.StartupNotifier);
    writeBool(kValueNewToolbarNotifier, o.NewToolbarNotifier);
    writeBool(kValueCacheNotifier, o.CacheNotifier);
    writeBool(kValueIdleScan, o.IdleScan);
    RegWriteInteger(kSettingsRoot, kSettingsKey, kValueIdleScanFrequency, o.IdleScanFrequency);
    writeBool(kValueDailyScan, o.DailyScan);
    RegWriteInteger(kSettingsRoot, kSettingsKey, kValueDailyScanFrequency, o.DailyScanFrequency);
    RegWriteDateTime(kSettingsRoot, kSettingsKey, kValueDailyScanTime, o.DailyMinutes / 1440.0);
    // A new daily schedule has not run yet, also on the day it was set.
    if (o.DailyScan != before.DailyScan || o.DailyScanFrequency != before.DailyScanFrequency ||
        o.DailyMinutes != before.DailyMinutes) {
        writeBool(kValueExec, false);
        RegDeleteValue(kSettingsRoot, kSettingsKey, kValueDailyScanDate);
    }
    PostToWindow(kSchedulerCaption, kMainClass, kMsgSchedulerReload, kWParamStart);
}

TScheduleOptionsWindow::TScheduleOptionsWindow(QWidget* parent)
    : TToolWindow("Form6a", "TForm6a", "System Monitor", parent) {
    auto* form = new QFormLayout;
    auto box = [&](std::string_view ident, std::string_view def) {
        auto* check = new QCheckBox(Text("Form6a", ident, def), this);
        form->addRow(check);
        return check;
    };
    newApp_ = box("NewApp", "Tell me when a program is installed");
    uninstall_ = box("Uninstall", "Tell me when a program is uninstalled");
    startup_ = box("Startup", "Tell me when a program adds itself to the Windows startup");
    toolbar_ = box("Toolbar", "Tell me when a browser extension is installed");
    cache_ = box("Cache", "Tell me when browser caches grow large");
    idle_ = box("IdleScan", "Scan for driver updates while the computer is idle");
    idleFrequency_ = new QComboBox(this);
    idleFrequency_->addItems(
        {Text("Form6a", "EveryDay", "Every day"), Text("Form6a", "Every2Days", "Every 2 days"),
         Text("Form6a", "Weekly", "Every week"), Text("Form6a", "Monthly", "Every month")});
    form->addRow(Text("Form6a", "IdleFrequency", "Idle scan"), idleFrequency_);
    daily_ = box("DailyScan", "Scan for driver updates at a set time");
    dailyTime_ = new QTimeEdit(this);
    dailyTime_->setDisplayFormat("HH:mm");
    form->addRow(Text("Form6a", "DailyTime", "Time"), dailyTime_);
    dailyFrequency_ = new QComboBox(this);
    dailyFrequency_->addItems({Text("Form6a", "Once", "Once"), Text("Form6a", "EveryDay", "Every day")});
    form->addRow(Text("Form6a", "DailyFrequency", "Repeat"), dailyFrequency_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        SaveScheduleOptions(Options());
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    layout->addLayout(form);
    layout->addStretch();
    layout->addWidget(buttons);

    const TScheduleOptions o = LoadScheduleOptions();
    newApp_->setChecked(o.NewAppNotifier);
    uninstall_->setChecked(o.UninstallNotifier);
    startup_->setChecked(o.StartupNotifier);
    toolbar_->setChecked(o.NewToolbarNotifier);
    cache_->setChecked(o.CacheNotifier);
    idle_->setChecked(o.IdleScan);
    idleFrequency_->setCurrentIndex(o.IdleScanFrequency >= 0 && o.IdleScanFrequency < 4 ? o.IdleScanFrequency
                                                                                        : 0);
    daily_->setChecked(o.DailyScan);
    dailyFrequency_->setCurrentIndex(o.DailyScanFrequency == 0 ? 0 : 1);
    dailyTime_->setTime(QTime(o.DailyMinutes / 60, o.DailyMinutes % 60));
}

TScheduleOptions TScheduleOptionsWindow::Options() const {
    TScheduleOptions o;
    o.NewAppNotifier = newApp_->isChecked();
    o.UninstallNotifier = uninstall_->isChecked();
    o.StartupNotifier = startup_->isChecked();
    o.NewToolbarNotifier = toolbar_->isChecked();
    o.CacheNotifier = cache_->isChecked();
    o.IdleScan = idle_->isChecked();
    o.IdleScanFrequency = idleFrequency_->currentIndex();
    o.DailyScan = daily_->isChecked();
    o.DailyScanFrequency = dailyFrequency_->currentIndex();
    const QTime t = dailyTime_->time();
    o.DailyMinutes = t.hour() * 60 + t.minute();
    return o;
}

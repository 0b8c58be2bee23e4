#include "vntray/TrayApp.h"

#include "core/CoreInit.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "core/Texts.h"
#include "platform/Errors.h"
#include "platform/Process.h"
#include "ui/GuiUtils.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

TTrayApp::TTrayApp() : bridge_(std::string(kTrayCaption), std::string(kTrayClass), false) {
    msgClose_ = platform::RegisterWindowMessage(std::string(kMsgTrayClose));
    msgReload_ = platform::RegisterWindowMessage(std::string(kMsgTrayReload));
    connect(&bridge_, &TWindowBridge::messageArrived, this,
            [this](uint32_t message, quint64 wParam, qint64) { OnMessage(message, wParam); });
    ReloadSettings();
}

TTrayApp::~TTrayApp() = default;

void TTrayApp::ReloadSettings() {
    ++reloads_;
    const TSettings s = LoadSettings();
    iconWanted_ = s.TrayNotification || s.DailyScan;
    // Without a tray host the hidden window alone keeps the program reachable.
    if (!iconWanted_ || !QSystemTrayIcon::isSystemTrayAvailable()) {
        if (icon_)
            icon_->hide();
        return;
    }
    if (!icon_) {
        menu_ = std::make_unique<QMenu>();
        menu_->addAction(QString::fromStdString(GetText("Tray", "Open", "Open Vandrel")), this,
                         [this] { OpenMainProgram(); });
        menu_->addSeparator();
        menu_->addAction(QString::fromStdString(GetText("Tray", "Exit", "Exit")), qApp, &QApplication::quit);
        icon_ = std::make_unique<QSystemTrayIcon>(MakeProgramIcon(32, QColor(0x1e, 0x88, 0xe5)));
        icon_->setContextMenu(menu_.get());
        icon_->setToolTip(QString::fromStdString(std::string(kProductTitle)));
        connect(icon_.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason why) {
                    if (why == QSystemTrayIcon::DoubleClick || why == QSystemTrayIcon::Trigger)
                        OpenMainProgram();
                });
    }
    icon_->show();
}

void TTrayApp::OnMessage(uint32_t message, quint64 wParam) {
    if (message == msgClose_ && wParam == kWParamTrayClose)
        QApplication::quit();
    else if (message == msgReload_ && wParam == kWParamTrayReload)
        ReloadSettings();
    else if (message == platform::WM_CLOSE)
        QApplication::quit();
}

void TTrayApp::OpenMainProgram() {
    const std::string program = Folders().Program + std::string(kProductName) + ".exe";
    if (!platform::ShellExecute("open", program, "", Folders().Program, true))
        XLog::Error("TTrayApp.OpenMainProgram", "ShellExecute fail", program, platform::GetLastError());
}

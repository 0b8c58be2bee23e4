#pragma once
// VNTray: a hidden window (class "TForm1", caption "VNTray") that the main program finds, and a tray
// icon when the desktop has a system tray. "VNTrayC" (1029) ends it, "VNTrayR" (1028) re-reads its
// settings. The icon offers to open the main program.

#include "ui/WindowBridge.h"

#include <QObject>

#include <memory>

class QMenu;
class QSystemTrayIcon;

class TTrayApp : public QObject {
    Q_OBJECT
public:
    TTrayApp();
    ~TTrayApp() override;

    // Reads the settings the tray depends on and shows or hides the icon accordingly.
    void ReloadSettings();
    bool IconWanted() const { return iconWanted_; }
    int Reloads() const { return reloads_; }

private:
    void OnMessage(uint32_t message, quint64 wParam);
    void OpenMainProgram();

    TWindowBridge bridge_;
    uint32_t msgClose_ = 0, msgReload_ = 0;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    bool iconWanted_ = false;
    int reloads_ = 0;
};

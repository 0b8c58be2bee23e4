#pragma once
// The PC tool windows that "/OPTIONS", "/STARTMAN" and "/UNINSTALLMAN" open on their own. Their pages
// come with the PC tools; until then each is a minimal window with its caption. Each is also a Windows
// top-level window, so WM_CLOSE posted to it closes it.

#include "core/CoreInit.h"
#include "ui/WindowBridge.h"

#include <QDialog>

#include <string>

class TToolWindow : public QDialog {
    Q_OBJECT
public:
    TToolWindow(const std::string& formName, const std::string& className, const std::string& caption,
                QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    TWindowBridge bridge_;
};

// Tool set-up's dialogs, then the mode's window shown modally.
void RunToolWindow(TRunMode mode);

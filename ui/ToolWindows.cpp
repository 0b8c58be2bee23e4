#include "ui/ToolWindows.h"

#include "platform/Ipc.h"
#include "ui/Dialogs.h"
#include "ui/ScheduleOptions.h"

#include <QLabel>
#include <QVBoxLayout>

TToolWindow::TToolWindow(const std::string& formName, const std::string& className,
                         const std::string& caption, QWidget* parent)
    : QDialog(parent), bridge_(caption, className, false) {
    setObjectName(QString::fromStdString(formName));
    setWindowTitle(QString::fromStdString(caption));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QString::fromStdString(caption), this));
    resize(480, 320);
    connect(&bridge_, &TWindowBridge::messageArrived, this, [this](uint32_t message, quint64, qint64) {
        if (message == platform::WM_CLOSE)
            reject();
    });
}

void TToolWindow::showEvent(QShowEvent* event) {
    bridge_.SetVisible(true);
    QDialog::showEvent(event);
}

void TToolWindow::hideEvent(QHideEvent* event) {
    bridge_.SetVisible(false);
    QDialog::hideEvent(event);
}

void RunToolWindow(TRunMode mode) {
    CreateSharedDialogs();
    std::string form, cls, caption;
    switch (mode) {
    case TRunMode::rmOptions:
        form = "Form6a";
        caption = "System Monitor";
        break;
    case TRunMode::rmStartMan:
        form = "Form7a";
        caption = "Startup menu";
        break;
    case TRunMode::rmUninstallMan:
        form = "Form8a";
        caption = "Uninstall";
        break;
    default:
        return;
    }
    cls = "T" + form;
    if (mode == TRunMode::rmOptions) {
        TScheduleOptionsWindow window;
        window.exec();
    } else {
        TToolWindow window(form, cls, caption);
        window.exec();
    }
    FreeSharedDialogs();
}

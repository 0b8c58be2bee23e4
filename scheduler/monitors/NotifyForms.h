#pragma once
// The five notification windows: start-up entry, new program, browser extension, cache and removed
// program. Each sits 5 pixels from the right and bottom edges of the primary monitor's work area, fades
// in and out over 16 steps of 80 ms, stays on top, and is a top-level window of the machine that other
// processes find by its title. Every Close, Yes or link click first writes the window's notifier switch
// as the negation of its "Don't show" box; clicking the box's caption toggles it and writes the switch
// at once. Texts come from the language file's section "Monitor". GUI thread only.

#include "scheduler/ScheduleRules.h"
#include "scheduler/monitors/ChangeMonitors.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QBoxLayout;
class QPixmap;
class QVBoxLayout;
class QCheckBox;
class QLabel;
class QPushButton;

namespace platform {
class Window;
}

// What the windows may ask of the scheduler.
struct TNotifyActions {
    // Starts the main program with a switch.
    std::function<void(TMainSwitch)> startMain;
    // The removed-program window's yes/no question; empty: a message box.
    std::function<bool(const QString& text)> confirm;
};

enum class TNotifyKind { nkStartup, nkNewProgram, nkExtension, nkCache, nkRemovedProgram };

class TNotifyForm : public QWidget {
    Q_OBJECT
public:
    ~TNotifyForm() override;

    TNotifyKind Kind() const { return kind_; }
    const std::string& Title() const { return title_; }
    // The switch this window's "Don't show" box turns off ("StartupNotifier", ...).
    const std::string& SwitchName() const { return switchName_; }
    // Seconds until it fades out by itself; 0: it stays until the user closes it.
    int LifetimeSeconds() const { return lifetimeSeconds_; }

    // Places the window, publishes it to the machine and fades it in.
    void Present();
    // The texts the window shows, in reading order (title first).
    QStringList Texts() const;

    // Controls for tests and for the screenshots.
    QCheckBox* DontShowBox() const { return dontShow_; }
    QLabel* DontShowCaption() const { return dontShowCaption_; }
    QLabel* Link() const { return link_; }
    QPushButton* YesButton() const { return yes_; }
    QPushButton* NoButton() const { return no_; }
    QPushButton* CloseButton() const { return close_; }

signals:
    // Once, when the window has gone (faded out or closed by the user).
    void finished();

protected:
    TNotifyForm(TNotifyKind kind, std::string title, std::string switchName, int lifetimeSeconds,
                TNotifyActions actions);
    QBoxLayout* Body() const { return body_; }
    // A label in the windows' style: plain text, wrapped; bold and point size when given.
    static QLabel* NewLabel(const QString& text, bool bold = false, int pointSize = 0);
    // A label of the body.
    QLabel* AddText(const QString& text, bool bold = false, int pointSize = 0);
    // An icon with a column beside it for its labels: the column.
    QVBoxLayout* AddIconRow(const QPixmap& icon);
    void AddLink(const QString& text, TMainSwitch mainSwitch);
    void AddYesNo(const QString& yes, const QString& no);
    // Adds the "Don't show" box with its caption (language key).
    void AddDontShow(const char* key, const char* def);
    void WriteSwitch();
    // Fades out and ends the window.
    void Dismiss();
    const TNotifyActions& Actions() const { return actions_; }

    virtual void OnYes() {}
    virtual void OnNo() { UserClose(); }
    void UserClose();

    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FadeStep();

    TNotifyKind kind_;
    std::string title_, switchName_;
    int lifetimeSeconds_;
    TNotifyActions actions_;
    QBoxLayout* body_ = nullptr;
    QCheckBox* dontShow_ = nullptr;
    QLabel* dontShowCaption_ = nullptr;
    QLabel* link_ = nullptr;
    QPushButton *yes_ = nullptr, *no_ = nullptr, *close_ = nullptr;
    QTimer fade_, life_;
    int alphaStep_ = 0;
    bool fadingOut_ = false, done_ = false;
    std::unique_ptr<platform::Window> window_;
};

// The window of a finding (start-up, new program, extension, removed program).
std::unique_ptr<TNotifyForm> CreateFindingForm(const TFinding& finding, TNotifyActions actions);
std::unique_ptr<TNotifyForm> CreateCacheForm(const std::string& sizeText, TNotifyActions actions);

// The fade's alpha at a step (0..15): 15, 31, ... 255.
int FadeAlpha(int step);

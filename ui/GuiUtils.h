#pragma once
// Small window helpers of the main program over Qt Widgets: text widths, nested update locking, bringing
// a window to the front, window placement, and the windows of the logger's debug aids.
// GUI thread only (the lock helper checks it); failures are logged through XLog, nothing throws.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QRect>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

// The companion programs' tray icon: a "V" on a disc of the colour, square of that many pixels.
QIcon MakeProgramIcon(int pixels, const QColor& colour);

// A flat push button that looks like a link of the pages (keyboard-reachable, unlike a label's link).
QPushButton* MakeLinkButton(QWidget* parent, const QString& text, const char* name);

// After a page change: when the window's focus has fallen on something no key can act on (a page itself, a
// hidden or disabled widget), it moves to the first tab stop of page, else of fallback. Keyboard users
// would otherwise have to Tab from nowhere.
void KeepFocusUsable(QWidget* page, QWidget* fallback = nullptr);
// A shown, enabled tab stop.
bool IsUsableFocus(const QWidget* widget);

// Width in pixels of the text in the font, and of a label's caption in the label's own font.
int GetTextWidth(const QString& text, const QFont& font);
int GetTextWidth(const QLabel* label);

class XVclUtils {
public:
    // Stops the painting of the window until the matching UnlockWindowUpdate. Nested calls only count:
    // the first window stays the locked one, as Windows locks one window at a time. No window logs
    // "Handle = 0", a call off the GUI thread "LockWindowUpdate fail"; both give false and do not count.
    static bool LockWindowUpdate(QWidget* window);
    // The last unlock repaints the window. An unlock without a lock logs "FLockCount < 0"; a locked
    // window that has been destroyed meanwhile logs "FLockedWindow = 0".
    static void UnlockWindowUpdate();
    static int LockCount();
};

// Restores a minimised window, puts it on top for a moment (the way in front of another program's
// window) and activates it.
void BringWindowToFront(QWidget* window);

// What GetWindowPlacement reports; showCmd uses the SW_ numbers.
struct TWindowPlacement {
    enum ShowCmd { ShowNormal = 1, ShowMinimized = 2, ShowMaximized = 3 };
    int showCmd = ShowNormal;
    QRect normalPosition; // the restored frame, also while minimised or maximised
};
// False for no window ("GetWindowPlacement fail (no window)") and for a widget that is not a top-level
// window ("GetWindowPlacement fail").
bool GetWindowPlacement(const QWidget* window, TWindowPlacement& placement);

// Gives the logger's debug aids their windows: the "Debug window" (the main log and the run list, both
// scrolled to the end) and the "Error on Terminate" message box, beeping when the error comes from a
// worker. Neither window is modal, so a logging thread is never held up by them.
void InstallLogDebugWindows();
// The debug window once an error has opened it, else null.
QWidget* LogDebugWindow();

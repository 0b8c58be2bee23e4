/*
 * Implements the window helpers declared in GuiUtils.h and keeps their shared state in file-scope
 * globals that only the GUI thread touches. The update lock is a counter: the first
 * LockWindowUpdate stops painting of its window and records it, and the matching last
 * UnlockWindowUpdate turns painting back on, so calls must come in pairs. InstallLogDebugWindows
 * gives the logger two hooks. One fills a debug dialog that is built once and reused while it
 * stays open. The other shows a non-modal error box, which a worker thread gets posted onto the
 * GUI thread.
 */
#include "ui/GuiUtils.h"

#include "core/Logger.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include <string>
#include <utility>
#include <vector>

namespace {

// GUI-thread state, so no lock.
int g_lockCount = 0;
// A QPointer turns null if the locked window is destroyed while locked, which UnlockWindowUpdate
// detects and logs.
QPointer<QWidget> g_lockedWindow;
// The dialog deletes itself on close, which nulls this pointer; the next ShowDebugWindow then
// builds a new dialog and reassigns both edit pointers, which are children of it.
QPointer<QDialog> g_debugWindow;
QPlainTextEdit* g_debugLog = nullptr;
QPlainTextEdit* g_debugRunList = nullptr;

// False also before the application object exists, so helpers called that early refuse rather than
// touch widgets.
bool OnGuiThread() {
    return qApp && QThread::currentThread() == qApp->thread();
}

// Replaces the whole text, then moves both the cursor and the scroll bar to the end so the newest
// lines are in view.
void SetTextAtEnd(QPlainTextEdit* edit, const QString& text) {
    edit->setPlainText(text);
    edit->moveCursor(QTextCursor::End);
    edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
}

// Does nothing without an application object. Every call replaces both panes: the log text as
// given, and the run list joined with newlines.
void ShowDebugWindow(const std::string& logText, const std::vector<std::string>& runList) {
    if (!qApp)
        return;
    if (!g_debugWindow) {
        // Parentless, so it is a top-level window of its own and outlives no owner.
        auto* dialog = new QDialog(nullptr);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(QStringLiteral("Debug window"));
        dialog->resize(900, 600);
        auto* splitter = new QSplitter(Qt::Vertical, dialog);
        g_debugLog = new QPlainTextEdit(splitter);
        g_debugRunList = new QPlainTextEdit(splitter);
        for (QPlainTextEdit* edit : {g_debugLog, g_debugRunList}) {
            edit->setReadOnly(true);
            edit->setLineWrapMode(QPlainTextEdit::NoWrap);
        }
        auto* layout = new QVBoxLayout(dialog);
        layout->addWidget(splitter);
        g_debugWindow = dialog;
    }
    QStringList lines;
    for (const std::string& line : runList)
        lines << QString::fromStdString(line);
    SetTextAtEnd(g_debugLog, QString::fromStdString(logText));
    SetTextAtEnd(g_debugRunList, lines.join(QLatin1Char('\n')));
    g_debugWindow->show();
    g_debugWindow->raise();
}

// Shown with show() rather than exec(), so the caller returns at once; the box deletes itself when
// closed.
void ShowTerminateBox(const QString& line) {
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Error on Terminate"), line);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

} // namespace

QPushButton* MakeLinkButton(QWidget* parent, const QString& text, const char* name) {
    auto* link = new QPushButton(text, parent);
    link->setObjectName(name);
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet("color: #1F618D; text-decoration: underline;");
    return link;
}

// Tests the TabFocus bit, so widgets with tab or strong focus qualify while click-only and
// no-focus widgets do not.
bool IsUsableFocus(const QWidget* widget) {
    return widget && widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus);
}

namespace {

// Walks the focus chain starting after page and returns the first usable widget inside page; a
// hidden page gives null without walking.
QWidget* FirstTabStop(QWidget* page) {
    if (!page || !page->isVisible())
        return nullptr;
    // The window's chain is finite and circular: one round at most.
    for (QWidget* w = page->nextInFocusChain(); w && w != page; w = w->nextInFocusChain())
        if (page->isAncestorOf(w) && IsUsableFocus(w))
            return w;
    return nullptr;
}

} // namespace

// A null focus widget counts as unusable, so a window with no focus at all is also repaired.
void KeepFocusUsable(QWidget* page, QWidget* fallback) {
    if (!page || IsUsableFocus(page->window()->focusWidget()))
        return;
    if (QWidget* stop = FirstTabStop(page))
        stop->setFocus(Qt::TabFocusReason);
    else if (IsUsableFocus(fallback))
        fallback->setFocus(Qt::TabFocusReason);
}

QIcon MakeProgramIcon(int pixels, const QColor& colour) {
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(colour);
    painter.setPen(Qt::NoPen);
    // For 32 pixels: margin 2, a disc 28 pixels wide, and a letter 18 pixels high.
    const int margin = pixels / 16;
    painter.drawEllipse(margin, margin, pixels - 2 * margin, pixels - 2 * margin);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(pixels * 9 / 16);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, "V");
    return QIcon(pixmap);
}

int GetTextWidth(const QString& text, const QFont& font) {
    return QFontMetrics(font).horizontalAdvance(text);
}

int GetTextWidth(const QLabel* label) {
    return label ? GetTextWidth(label->text(), label->font()) : 0;
}

bool XVclUtils::LockWindowUpdate(QWidget* window) {
    if (!window) {
        XLog::Error("XVclUtils.LockWindowUpdate", "Handle = 0");
        return false;
    }
    if (!OnGuiThread()) {
        XLog::Error("XVclUtils.LockWindowUpdate", "LockWindowUpdate fail",
                    window->objectName().toStdString());
        return false;
    }
    // Only the outermost lock acts; nested calls, even for another window, only raise the count.
    if (g_lockCount == 0) {
        window->setUpdatesEnabled(false);
        g_lockedWindow = window;
    }
    ++g_lockCount;
    return true;
}

void XVclUtils::UnlockWindowUpdate() {
    // The count drops before any check, so an unmatched unlock is caught by the negative value and
    // reset to zero.
    --g_lockCount;
    if (g_lockCount < 0) {
        XLog::Error("XVclUtils.UnlockWindowUpdate", "FLockCount < 0");
        g_lockCount = 0;
        return;
    }
    if (g_lockCount > 0)
        return;
    // The count is already zero here, so the lock state is reset even though nothing can be
    // repainted.
    if (!g_lockedWindow) {
        XLog::Error("XVclUtils.UnlockWindowUpdate", "FLockedWindow = 0");
        return;
    }
    g_lockedWindow->setUpdatesEnabled(true);
    // Schedules a repaint of whatever changed while painting was off.
    g_lockedWindow->update();
    g_lockedWindow = nullptr;
}

int XVclUtils::LockCount() {
    return g_lockCount;
}

void BringWindowToFront(QWidget* window) {
    if (!window)
        return;
    window->show();
    if (window->isMinimized())
        window->showNormal();
    // Changing a window flag hides the window, hence the show() after each.
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window->show();
    window->setWindowFlag(Qt::WindowStaysOnTopHint, false);
    window->show();
    window->raise();
    window->activateWindow();
}

bool GetWindowPlacement(const QWidget* window, TWindowPlacement& placement) {
    // Reset first, so a failure leaves the default normal state and an empty rectangle.
    placement = {};
    if (!window) {
        XLog::Error("GetWindowPlacement", "GetWindowPlacement fail (no window)");
        return false;
    }
    if (!window->isWindow()) {
        XLog::Error("GetWindowPlacement", "GetWindowPlacement fail", window->objectName().toStdString());
        return false;
    }
    if (window->isMinimized())
        placement.showCmd = TWindowPlacement::ShowMinimized;
    else if (window->isMaximized())
        placement.showCmd = TWindowPlacement::ShowMaximized;
    // Falls back to the current geometry when Qt reports no valid restored geometry.
    placement.normalPosition =
        window->normalGeometry().isValid() ? window->normalGeometry() : window->geometry();
    return true;
}

void InstallLogDebugWindows() {
    TLogDebugHooks hooks;
    hooks.showDebugWindow = ShowDebugWindow;
    // The onMainThread argument is ignored; the thread is checked here instead.
    hooks.showTerminateError = [](const std::string& errorLine, bool /*onMainThread*/) {
        if (!qApp)
            return;
        QString line = QString::fromStdString(errorLine);
        if (OnGuiThread()) {
            ShowTerminateBox(line);
            return;
        }
        // Widgets live on the GUI thread; the worker goes on at once.
        QMetaObject::invokeMethod(
            qApp,
            [line] {
                // The beep only happens on this path, when the error comes from a worker thread.
                QApplication::beep();
                ShowTerminateBox(line);
            },
            Qt::QueuedConnection);
    };
    SetLogDebugHooks(std::move(hooks));
}

// Null again once the dialog has been closed, since the QPointer clears.
QWidget* LogDebugWindow() {
    return g_debugWindow.data();
}

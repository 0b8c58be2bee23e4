/*
 * Builds the notification windows that the scheduler shows for a finding or for a full cache.
 * TNotifyForm assembles a frameless, always-on-top tool window with a title bar, a close button
 * and a body layout. Each subclass fills the body with texts, an optional link, optional Yes/No
 * buttons and a don't-show checkbox tied to its notifier switch. Present places the window in the
 * lower-right corner of the work area and fades it in. A lifetime timeout, a link click or Yes
 * leads to Dismiss, which fades out and ends in UserClose, and UserClose emits finished once.
 */
#include "scheduler/monitors/NotifyForms.h"

#include "base/Text.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "core/Texts.h"
#include "platform/Desktop.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/System.h"
#include "scheduler/monitors/MonitorRules.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kWidth = 340;
constexpr int kEdge = 5;
constexpr int kFadeSteps = 16;
constexpr int kFadeIntervalMs = 80;
constexpr int kIconSize = 32;
// Icon files named by an uninstall entry; anything larger is not an icon.
constexpr int64_t kMaxIconFile = 1 << 20;
// Names from other programs' registry entries and folders are cut for the window.
constexpr size_t kMaxShownChars = 120;

QString Text(const char* key, const char* def) {
    return QString::fromStdString(GetText("Monitor", key, def));
}

// A text of the language file with the product name in its "%s".
QString ProductText(const char* key, const char* def) {
    // Every "%s" in the text is replaced by the product name.
    return Text(key, def).replace("%s", QString::fromUtf8(kProductName.data(), int(kProductName.size())));
}

// Names longer than 120 UTF-8 characters keep their first 120 followed by "...", so an overlong
// registry or folder name cannot fill the window.
QString Shown(const std::string& name) {
    return QString::fromStdString(
        base::Utf8Length(name) > kMaxShownChars ? base::Utf8Prefix(name, kMaxShownChars) + "..." : name);
}

// Draws a 32-pixel rounded square in the given colour with one bold white letter. Used wherever no
// real logo or icon is shown.
QPixmap Badge(const QColor& color, const QString& letter) {
    QPixmap pixmap(kIconSize, kIconSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(color);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(1, 1, kIconSize - 2, kIconSize - 2, 6, 6);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(18);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, letter);
    return pixmap;
}

QPixmap BrowserLogo(TBrowser browser) {
    switch (browser) {
    case TBrowser::brFirefox:
        return Badge(QColor(0xe6, 0x60, 0x00), "F");
    case TBrowser::brChrome:
        return Badge(QColor(0x34, 0xa8, 0x53), "C");
    case TBrowser::brInternetExplorer:
        break;
    }
    // Internet Explorer, and any value not handled above, gets the blue "e" badge.
    return Badge(QColor(0x1e, 0x88, 0xe5), "e");
}

QString BrowserName(TBrowser browser) {
    switch (browser) {
    case TBrowser::brFirefox:
        return "Mozilla Firefox";
    case TBrowser::brChrome:
        return "Google Chrome";
    case TBrowser::brInternetExplorer:
        break;
    }
    return "Internet Explorer";
}

// The icon DisplayIcon names ("file,index", maybe quoted): an image file is shown as it is; a program's
// own icon resources are not read, so programs, and entries without an icon (Windows shows msiexec's
// then), get a drawn one.
QPixmap ProgramIcon(const std::string& displayIcon) {
    // For example, "%ProgramFiles%\App\app.ico",0 is cut at the last comma, trimmed, loses its
    // quotes and is expanded to a real path. The file is then used only if its size is between 1
    // byte and 1 MB and its bytes decode as an image; otherwise the P badge is drawn.
    std::string path = base::Trim(displayIcon);
    const size_t comma = path.rfind(',');
    if (comma != std::string::npos)
        path = base::Trim(path.substr(0, comma));
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        path = path.substr(1, path.size() - 2);
    // The M badge marks an entry with no icon path at all, as opposed to one whose file could not
    // be used.
    if (path.empty())
        return Badge(QColor(0x60, 0x7d, 0x8b), "M");
    path = platform::ExpandEnvironmentStrings(path);
    const int64_t size = platform::GetFileSize(path);
    std::string bytes;
    QPixmap pixmap;
    if (size > 0 && size <= kMaxIconFile && platform::ReadFileBytes(path, bytes) &&
        pixmap.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), uint(bytes.size())))
        return pixmap.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return Badge(QColor(0x3f, 0x51, 0xb5), "P");
}

void TraceShown(const QStringList& texts) {
    // Tests and demonstrations read what the windows show from this file of the machine.
    // Its value is a Windows path of the machine.
    const char* trace = std::getenv("VANDREL_NOTIFICATION_TRACE");
    // An unset or empty variable turns tracing off.
    if (!trace || !*trace)
        return;
    platform::File file;
    // OPEN_ALWAYS creates the file on first use. The share flags let another process read it while
    // windows keep appending.
    if (!platform::File::Open(trace, platform::FILE_APPEND_DATA,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_ALWAYS,
                              file))
        return;
    // Each window becomes one line: its texts are tab-separated, and any line breaks inside them
    // become spaces.
    QString line = texts.join('\t');
    line.replace('\n', ' ');
    file.Seek(0, 2);
    file.Write(line.toStdString() + "\n");
}

class TStartupForm : public TNotifyForm {
public:
    // Lives 20 seconds unless dismissed earlier. Its link opens the main program with the
    // startup-manager switch.
    TStartupForm(const TFinding& f, TNotifyActions actions)
        : TNotifyForm(TNotifyKind::nkStartup, "Startup notification", std::string(kValueStartupNotifier), 20,
                      std::move(actions)) {
        AddText(Shown(f.name), true, 11);
        AddText(Text("StartupMessage1", "just added itself to your Windows startup."));
        AddText(Text("StartupMessage2",
                     "Not sure you need this program starting automatically every time you start Windows?"));
        AddLink(ProductText("StartupMessage3", "Check with %s Startup Manager"),
                TMainSwitch::msStartupManager);
        AddDontShow("DoNotShowStartupWindow", "Don't show startup notifications");
    }
};

class TNewAppForm : public TNotifyForm {
public:
    // A lifetime of 0 makes the window modal, and it stays until the user closes it.
    TNewAppForm(const TFinding& f, TNotifyActions actions)
        : TNotifyForm(TNotifyKind::nkNewProgram, "New program notification",
                      std::string(kValueNewAppNotifier), 0, std::move(actions)) {
        AddText(Text("NewAppMessage1", "New program installed"), true);
        QVBoxLayout* names = AddIconRow(ProgramIcon(f.icon));
        names->addWidget(NewLabel(Shown(f.name), true, 11));
        names->addWidget(NewLabel(Shown(f.publisher)));
        AddText(Text("NewAppMessage2a", "For more information or to cleanly uninstall the program use"));
        AddLink(ProductText("NewAppMessage2b", "%s Uninstaller"), TMainSwitch::msUninstaller);
        AddDontShow("DoNotShowInstallWindow", "Don't show new program notifications");
    }
};

class TToolbarForm : public TNotifyForm {
public:
    // Lives 20 seconds. The first row pairs the browser badge with the headline, which has the
    // browser's name in place of <BrowserName>.
    TToolbarForm(const TFinding& f, TNotifyActions actions)
        : TNotifyForm(TNotifyKind::nkExtension, "New Toolbar Notification",
                      std::string(kValueNewToolbarNotifier), 20, std::move(actions)) {
        AddIconRow(BrowserLogo(f.browser))
            ->addWidget(NewLabel(Text("ToolbarMessage1", "New <BrowserName> Extension installed.")
                                     .replace("<BrowserName>", BrowserName(f.browser)),
                                 true));
        AddText(Shown(f.name), true, 11);
        AddText(Text("ToolbarMessage2", "Extensions can be useful add-ons to your browser."));
        AddText(
            ProductText("ToolbarMessage3",
                        "Check with %s for extension name, publisher or to cleanly remove this extension."));
        AddLink(ProductText("ToolbarMessage4", "Start %s"), TMainSwitch::msUninstaller);
        AddDontShow("DoNotShowToolbarWindow", "Don't show new toolbar notifications");
    }
};

class TCacheForm : public TNotifyForm {
public:
    // Lives 10 seconds. The size text, as CacheSizeText formats it, is shown large beside its
    // caption.
    TCacheForm(const std::string& sizeText, TNotifyActions actions)
        : TNotifyForm(TNotifyKind::nkCache, "Cache notification", std::string(kValueCacheNotifier), 10,
                      std::move(actions)) {
        auto* row = new QHBoxLayout;
        auto* size = new QLabel(QString::fromStdString(sizeText));
        QFont big = size->font();
        big.setBold(true);
        big.setPointSize(14);
        size->setFont(big);
        row->addWidget(size);
        row->addWidget(new QLabel(Text("CacheMessage1", "of junk found!")), 1);
        Body()->addLayout(row);
        AddText(Text("CacheMessage2", "Recent activity generated a lot of junk files."));
        AddText(
            ProductText("CacheMessage3", "Start %s now to remove these lunk files and free up disk space!"));
        AddYesNo(QString::fromStdString(GetText("Buttons", "Yes", "Yes")),
                 QString::fromStdString(GetText("Buttons", "No", "No")));
        AddDontShow("DoNotShowCacheWindow", "Don't show cache notifications");
    }

protected:
    // Yes writes the don't-show state, starts the main program with the run switch and fades the
    // window out.
    void OnYes() override {
        WriteSwitch();
        if (Actions().startMain)
            Actions().startMain(TMainSwitch::msRun);
        Dismiss();
    }
};

class TUninstallForm : public TNotifyForm {
public:
    TUninstallForm(const TFinding& f, TNotifyActions actions)
        : TNotifyForm(TNotifyKind::nkRemovedProgram, "Uninstall notification",
                      std::string(kValueUninstallNotifier), 0, std::move(actions)),
          subKey_(f.subKey) {
        const std::string name = UninstallDisplayName(f.name);
        // Entries named by their GUID are long: a smaller font keeps them on one line.
        AddText(Shown(name), true, name.find('{') != std::string::npos ? 10 : 12);
        AddText(Text("UninstallMessage1", "was uninstalled"));
        AddText(ProductText(
            "UninstallMessage2",
            "Programs often leave behind junk files. Would you like %s to scan for leftover items?"));
        AddYesNo(QString::fromStdString(GetText("Buttons", "Yes", "Yes")),
                 QString::fromStdString(GetText("Buttons", "Cancel", "Cancel")));
        AddDontShow("DoNotShowUninstallWindow", "Don't show uninstall notifications");
    }

protected:
    // The removed entry's sub-key is written under CheckUninstall before the main program is
    // started with the uninstaller switch.
    void OnYes() override {
        WriteSwitch();
        RegWriteString(kSettingsRoot, kSettingsKey, kValueCheckUninstall, subKey_);
        if (Actions().startMain)
            Actions().startMain(TMainSwitch::msUninstaller);
        Dismiss();
    }
    // Cancel only asks a question. If the user confirms skipping, the window closes at once
    // without fading; otherwise it stays open. The confirm action replaces the message box when
    // one is set.
    void OnNo() override {
        const QString question = QString::fromStdString(
            GetText("Messages", "Stop", "Do you want to skip the scan for leftover items?"));
        const bool yes = Actions().confirm
                             ? Actions().confirm(question)
                             : QMessageBox::question(this, windowTitle(), question) == QMessageBox::Yes;
        if (yes)
            UserClose();
    }

private:
    std::string subKey_;
};

} // namespace

// Maps a fade step to an alpha value, 16 per step: step 0 gives 15 and step 15 gives 255. Steps
// outside 0 to 15 are clamped.
int FadeAlpha(int step) {
    return 15 + 16 * std::clamp(step, 0, kFadeSteps - 1);
}

// Builds only the frame; each subclass constructor adds its body content afterwards. The two
// timers are connected here but started only by Present and Dismiss.
TNotifyForm::TNotifyForm(TNotifyKind kind, std::string title, std::string switchName, int lifetimeSeconds,
                         TNotifyActions actions)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), kind_(kind),
      title_(std::move(title)), switchName_(std::move(switchName)), lifetimeSeconds_(lifetimeSeconds),
      actions_(std::move(actions)) {
    setWindowTitle(QString::fromStdString(title_));
    // Shows the window without taking focus from the user's current window.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedWidth(kWidth);
    setObjectName("notifyForm");
    setStyleSheet("#notifyForm { background: white; border: 1px solid #1f3b63; }"
                  "#notifyHeader { background: #1f3b63; }"
                  "#notifyTitle { color: white; font-weight: bold; }"
                  "#notifyClose { color: white; border: none; font-weight: bold; padding: 0 4px; }"
                  "#notifyLink { color: #0b5fc1; text-decoration: underline; }");
    setAttribute(Qt::WA_StyledBackground);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(1, 1, 1, 1);
    outer->setSpacing(0);
    auto* header = new QWidget;
    header->setObjectName("notifyHeader");
    header->setAttribute(Qt::WA_StyledBackground);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(8, 4, 4, 4);
    auto* titleLabel = new QLabel(QString::fromStdString(title_));
    titleLabel->setObjectName("notifyTitle");
    headerRow->addWidget(titleLabel, 1);
    close_ = new QPushButton(QString::fromUtf8("\u00d7"));
    close_->setObjectName("notifyClose");
    close_->setFlat(true);
    close_->setCursor(Qt::PointingHandCursor);
    close_->setToolTip(QString::fromStdString(GetText("Buttons", "Close", "Close")));
    headerRow->addWidget(close_);
    // The × button closes at once, without a fade, and writes the don't-show state.
    connect(close_, &QPushButton::clicked, this, [this] { UserClose(); });
    outer->addWidget(header);

    auto* content = new QWidget;
    body_ = new QVBoxLayout(content);
    body_->setContentsMargins(12, 10, 12, 10);
    body_->setSpacing(6);
    outer->addWidget(content);

    fade_.setInterval(kFadeIntervalMs);
    connect(&fade_, &QTimer::timeout, this, [this] { FadeStep(); });
    life_.setSingleShot(true);
    connect(&life_, &QTimer::timeout, this, [this] { Dismiss(); });
}

TNotifyForm::~TNotifyForm() = default;

// Plain text format keeps names taken from registry entries from being rendered as rich text. A
// pointSize of 0 keeps the default size.
QLabel* TNotifyForm::NewLabel(const QString& text, bool bold, int pointSize) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (bold || pointSize) {
        QFont font = label->font();
        font.setBold(bold);
        if (pointSize)
            font.setPointSize(pointSize);
        label->setFont(font);
    }
    return label;
}

QLabel* TNotifyForm::AddText(const QString& text, bool bold, int pointSize) {
    QLabel* label = NewLabel(text, bold, pointSize);
    body_->addWidget(label);
    return label;
}

// Returns the column to the right of the icon, so the caller can stack labels beside it.
QVBoxLayout* TNotifyForm::AddIconRow(const QPixmap& pixmap) {
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(pixmap);
    icon->setFixedSize(kIconSize + 4, kIconSize + 4);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    row->addLayout(column, 1);
    body_->addLayout(row);
    return column;
}

// link_ holds the last link added. Its main-program switch is stored on the label as a property,
// and the event filter turns a mouse release on the label into a start of the main program.
void TNotifyForm::AddLink(const QString& text, TMainSwitch mainSwitch) {
    link_ = AddText(text);
    link_->setObjectName("notifyLink");
    link_->setCursor(Qt::PointingHandCursor);
    link_->installEventFilter(this);
    link_->setProperty("mainSwitch", static_cast<int>(mainSwitch));
}

void TNotifyForm::AddYesNo(const QString& yes, const QString& no) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    yes_ = new QPushButton(yes);
    no_ = new QPushButton(no);
    row->addWidget(yes_);
    row->addWidget(no_);
    body_->addLayout(row);
    connect(yes_, &QPushButton::clicked, this, [this] { OnYes(); });
    connect(no_, &QPushButton::clicked, this, [this] { OnNo(); });
}

// The caption is a separate label so that clicking it toggles the box through eventFilter. Its
// font is one point smaller than the default, but never below 7.
void TNotifyForm::AddDontShow(const char* key, const char* def) {
    auto* row = new QHBoxLayout;
    dontShow_ = new QCheckBox;
    dontShowCaption_ = new QLabel(Text(key, def));
    dontShowCaption_->setTextFormat(Qt::PlainText);
    dontShowCaption_->setCursor(Qt::PointingHandCursor);
    dontShowCaption_->installEventFilter(this);
    QFont small = dontShowCaption_->font();
    small.setPointSize(std::max(7, small.pointSize() - 1));
    dontShowCaption_->setFont(small);
    row->addWidget(dontShow_);
    row->addWidget(dontShowCaption_, 1);
    body_->addSpacing(4);
    body_->addLayout(row);
}

// The stored value is the notifier's on-flag, so it is written as the inverse of the checkbox.
// Forms without a checkbox write nothing.
void TNotifyForm::WriteSwitch() {
    if (dontShow_)
        RegWriteBool(kSettingsRoot, kSettingsKey, switchName_, !dontShow_->isChecked());
}

bool TNotifyForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        // Clicking the caption writes the switch at once. Clicking the checkbox itself only
        // changes the box, which is written later by whichever close path calls WriteSwitch.
        if (watched == dontShowCaption_ && dontShow_) {
            dontShow_->toggle();
            WriteSwitch();
            return true;
        }
        // A link click writes the switch, starts the main program with the switch stored on the
        // label and fades the window out.
        if (watched == link_) {
            WriteSwitch();
            if (actions_.startMain)
                actions_.startMain(static_cast<TMainSwitch>(link_->property("mainSwitch").toInt()));
            Dismiss();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TNotifyForm::Present() {
    // The size is settled before the position is computed, so the window's bottom and right edges
    // sit 5 pixels inside the work area.
    adjustSize();
    platform::Rect area;
    if (!platform::GetPrimaryWorkArea(area)) {
        XLog::Error("TNotifyForm.Present", "SystemParametersInfo fail", title_, platform::GetLastError());
        // Without a work area, the window goes to the corner of an assumed 1024×768 screen.
        area = {0, 0, 1024, 768};
    }
    const int x = area.right - width() - kEdge;
    const int y = area.bottom - height() - kEdge;
    move(x, y);
    // A native window with the same title and rectangle is created alongside and made topmost. It
    // is released in UserClose.
    window_ = platform::Window::Create(title_, "TNotifyForm", true);
    if (window_) {
        window_->SetRect({x, y, x + width(), y + height()});
        window_->SetExStyle(platform::WS_EX_TOPMOST);
    }
    // Forms with no lifetime block the rest of the application until they close.
    if (lifetimeSeconds_ == 0)
        setWindowModality(Qt::ApplicationModal);
    alphaStep_ = 0;
    // Starts at alpha 15 of 255. FadeStep raises it every 80 ms and reaches full opacity after 15
    // steps, about 1.2 seconds.
    setWindowOpacity(FadeAlpha(0) / 255.0);
    show();
    fade_.start();
    if (lifetimeSeconds_ > 0)
        life_.start(lifetimeSeconds_ * 1000);
    TraceShown(Texts());
}

// Label texts come first, then button captions except the close button, both in findChildren
// order.
QStringList TNotifyForm::Texts() const {
    QStringList texts;
    for (const QLabel* label : findChildren<QLabel*>())
        if (!label->text().isEmpty())
            texts << label->text();
    for (const QPushButton* button : findChildren<QPushButton*>())
        if (button != close_)
            texts << button->text();
    return texts;
}

// Fade-out starts from whatever step the fade-in reached, so a window dismissed while still
// appearing disappears sooner.
void TNotifyForm::FadeStep() {
    if (!fadingOut_) {
        if (alphaStep_ < kFadeSteps - 1)
            setWindowOpacity(FadeAlpha(++alphaStep_) / 255.0);
        else
            fade_.stop();
        return;
    }
    if (alphaStep_ > 0) {
        setWindowOpacity(FadeAlpha(--alphaStep_) / 255.0);
        return;
    }
    fade_.stop();
    UserClose();
}

void TNotifyForm::Dismiss() {
    // Repeated calls, and calls after closing, are ignored. The lifetime timer is stopped so that
    // it cannot dismiss the window again.
    if (done_ || fadingOut_)
        return;
    life_.stop();
    fadingOut_ = true;
    fade_.start();
}

void TNotifyForm::UserClose() {
    if (done_)
        return;
    // A fading window does not write here: the link and Yes paths wrote before Dismiss, and a
    // lifetime timeout leaves the switch as it was. The close button, a confirmed Cancel and
    // closeEvent do write it here.
    if (!fadingOut_)
        WriteSwitch();
    // done_ makes the rest run once, so finished is emitted only once even when the close button,
    // the end of a fade-out and closeEvent all arrive.
    done_ = true;
    fade_.stop();
    life_.stop();
    hide();
    window_.reset();
    emit finished();
}

// A system close takes the same path as the × button.
void TNotifyForm::closeEvent(QCloseEvent* event) {
    UserClose();
    event->accept();
}

std::unique_ptr<TNotifyForm> CreateFindingForm(const TFinding& finding, TNotifyActions actions) {
    switch (finding.kind) {
    case TFindingKind::fkStartup:
        return std::make_unique<TStartupForm>(finding, std::move(actions));
    case TFindingKind::fkNewProgram:
        return std::make_unique<TNewAppForm>(finding, std::move(actions));
    case TFindingKind::fkExtension:
        return std::make_unique<TToolbarForm>(finding, std::move(actions));
    case TFindingKind::fkRemovedProgram:
        return std::make_unique<TUninstallForm>(finding, std::move(actions));
    }
    // Any kind other than the four above gets no form.
    return nullptr;
}

std::unique_ptr<TNotifyForm> CreateCacheForm(const std::string& sizeText, TNotifyActions actions) {
    return std::make_unique<TCacheForm>(sizeText, std::move(actions));
}

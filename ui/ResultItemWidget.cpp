/*
 * Shows one driver package as a selectable row in a result or history list. The row has a check
 * box, a class badge, the caption and vendor, status labels, a download bar, action buttons and a
 * device table that can be expanded. The state lives in core_, which is built with this widget and
 * calls back through ItemStateChanged, ItemProgress and DownloadFailed. Refresh then sets which
 * buttons and labels show from core_.CurrentState(), and list_ hears of selection, check and count
 * changes. Installing runs InstallClick, whose checks lead to install::InstallDriver, and then
 * InstallCallback for each stage. InstallCallback drives the main pages' wait screen, blocks and
 * unblocks the host interface, writes install counters and answers the cancel flag.
 */
#include "ui/ResultItemWidget.h"

#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "core/ProcessUtils.h"
#include "core/Texts.h"
#include "install/Pipeline.h"
#include "platform/Files.h"
#include "scan/Counters.h"
#include "ui/Dialogs.h"
#include "ui/DriverMainForm.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

using matching::TResultItemState;
using S = matching::TResultItemState;

namespace {

// Row backgrounds: odd rows are white and even rows light blue. UpdateColors uses the highlight
// colour instead, with a box frame, while the row is selected.
const QColor kOddColor(0xFF, 0xFF, 0xFF);
const QColor kEvenColor(0xF1, 0xF5, 0xFA);
const QColor kHighlightColor(0xD6, 0xE8, 0xFF);

// A class badge: the first letter of the device class on a colour of its own.
QPixmap ClassLogo(const std::string& classRaw, qreal dpr) {
    // The hue comes from the hash of the upper-cased class name modulo 360, so class names that
    // differ only in case share a colour. An empty name still gets a hue, but its letter is "?".
    const int size = 40;
    // The pixmap is allocated in device pixels and tagged with the ratio, so it paints as 40x40
    // logical pixels without blurring on high-DPI screens.
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const uint hue = qHash(QString::fromStdString(base::ToUpper(classRaw))) % 360;
    p.setBrush(QColor::fromHsv(static_cast<int>(hue), 120, 200));
    p.setPen(Qt::NoPen);
    // The badge is inset by 2 pixels on each side, giving a 36x36 rounded square inside the 40x40
    // label.
    p.drawRoundedRect(QRectF(2, 2, size - 4, size - 4), 8, 8);
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setBold(true);
    font.setPixelSize(20);
    p.setFont(font);
    const QString letter = classRaw.empty() ? QStringLiteral("?") : QString(QChar(classRaw[0])).toUpper();
    p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, letter);
    return pixmap;
}

// Each status label starts hidden and carries an object name such as "fail" or "wait".
// StatusLabel(name) finds it by that name, and UpdateStatusVisibility alone decides when it shows.
QLabel* StatusLabelOf(QWidget* parent, const QString& text, const char* name, const char* color) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(color));
    label->setVisible(false);
    return label;
}

} // namespace

// Builds every child widget once. Later state changes only toggle visibility and texts, through
// Refresh.
TResultItemWidget::TResultItemWidget(QWidget* parent, TItemList& list, matching::TDriverPackageEntry& package,
                                     bool oddItem, bool showFixItButton, bool allowCollaps,
                                     bool isHistoryItem)
    : QFrame(parent), list_(list), core_(*this, package, isHistoryItem), showFixItButton_(showFixItButton),
      allowCollaps_(allowCollaps), isHistoryItem_(isHistoryItem), isOddItem_(oddItem) {
    setObjectName("ResultItem");
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    chkSelect_ = new QCheckBox(this);
    chkSelect_->setObjectName("Check");
    chkSelect_->setVisible(!isHistoryItem_);
    // Space on the item ticks it: the box would only be a second stop for the same thing.
    chkSelect_->setFocusPolicy(Qt::NoFocus);
    // SetChecked and Refresh change the box under a QSignalBlocker, so this handler runs only for
    // user toggles. The equality guard keeps a repeat value from emitting checkedChanged twice.
    connect(chkSelect_, &QCheckBox::toggled, this, [this](bool on) {
        if (checked_ == on)
            return;
        checked_ = on;
        emit checkedChanged(on);
        list_.UpdateMainButtons();
    });
    logo_ = new QLabel(this);
    logo_->setFixedSize(40, 40);
    // Badge class: the typical device's raw class, else the first device's, else empty, which
    // draws a "?" badge.
    const matching::TDeviceEntry* typical = package.TipicalDevice();
    const std::string classRaw =
        typical ? typical->DevClassRaw()
                : (package.DeviceList().empty() ? std::string() : package.DeviceList()[0]->DevClassRaw());
    logo_->setPixmap(ClassLogo(classRaw, devicePixelRatioF()));

    lblCaption_ = new QLabel(CaptionText(), this);
    lblCaption_->setObjectName("Caption");
    QFont bold = lblCaption_->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() + 1);
    lblCaption_->setFont(bold);
    lblCaption_->setWordWrap(true);
    lblBy_ = new QLabel(LangText("Engine", "By", "by"), this);
    lblCompanyCaption_ = new QLabel(QString::fromStdString(package.Vendor()), this);
    lblCompanyCaption_->setObjectName("Company");
    // The readable class uses the same fallback order. If every source is empty, the label shows
    // "Unknown type".
    std::string devClass = typical ? typical->DevClass() : std::string();
    if (devClass.empty() && !package.DeviceList().empty())
        devClass = package.DeviceList()[0]->DevClass();
    lblDevClass_ = new QLabel(devClass.empty() ? LangText("Engine", "UnknownType", "Unknown type")
                                               : QString::fromStdString(devClass),
                              this);
    lblDevClass_->setObjectName("DevClass");
    // Long class and vendor names wrap rather than widen the item past a small window's list.
    lblCompanyCaption_->setWordWrap(true);
    lblDevClass_->setWordWrap(true);
    lblDevClass_->setStyleSheet("color: #555;");

    // Seven status labels, each with its own colour. At most one of them is expected to be
    // visible, and UpdateStatusVisibility logs an error otherwise.
    lblStatusFail_ = StatusLabelOf(this, LangText("Engine", "StatusPending", "Pending"), "fail", "#C0392B");
    lblStatusWait_ = StatusLabelOf(this, LangText("Engine", "StatusWaiting", "Waiting"), "wait", "#7F8C8D");
    lblStatusFinished_ =
        StatusLabelOf(this, LangText("Engine", "StatusInstalled", "Installed"), "finished", "#1E8449");
    lblStatusReboot_ =
        StatusLabelOf(this, LangText("Engine", "StatusReboot", "Reboot required"), "reboot", "#B9770E");
    lblStatusDisconnected_ = StatusLabelOf(this, LangText("Engine", "StatusDisconnected", "Disconnected"),
                                           "disconnected", "#7F8C8D");
    lblStatusMissing_ =
        StatusLabelOf(this, LangText("Engine", "StatusMissing", "Missing"), "missing", "#C0392B");
    lblStatusDownloaded_ =
        StatusLabelOf(this, LangText("Engine", "StatusDownloaded", "Downloaded"), "downloaded", "#1F618D");

    btnFixIt_ = new QPushButton(LangText("Buttons", "FixIt", "Fix it"), this);
    btnFixIt_->setObjectName("FixIt");
    connect(btnFixIt_, &QPushButton::clicked, this, [this] { FixItClick(); });
    btnInstall_ = new QPushButton(LangText("Buttons", "Install", "Install"), this);
    btnInstall_->setObjectName("Install");
    connect(btnInstall_, &QPushButton::clicked, this, [this] { InstallClick(); });
    btnCancel_ = new QPushButton(LangText("Buttons", "Cancel", "Cancel"), this);
    btnCancel_->setObjectName("Cancel");
    // The row's own Cancel button always asks for confirmation first.
    connect(btnCancel_, &QPushButton::clicked, this, [this] { CancelClick(true); });
    btnDelete_ = new QPushButton(LangText("Panel4", "Delete", "Delete"), this);
    btnDelete_->setObjectName("Delete");
    btnDelete_->setVisible(isHistoryItem_);
    // Delete shows only on history rows. The result list's DeleteItem override is empty, so this
    // does nothing there.
    connect(btnDelete_, &QPushButton::clicked, this, [this] { list_.DeleteItem(*this); });
    prgDownload_ = new QProgressBar(this);
    prgDownload_->setObjectName("Progress");
    prgDownload_->setTextVisible(true);
    // Room for its longest caption, no more: a wider bar pushes Cancel out of a small window's list.
    const QFontMetrics metrics(prgDownload_->font());
    // The bar is as wide as the widest of three captions: a size sample, "Queued" and "Preparing".
    // Sixteen pixels are added for the frame and padding.
    int captionWidth = metrics.horizontalAdvance(QStringLiteral("9999.99 MB"));
    for (const QString& caption : {LangText("Engine", "StatusQueued", "Queued"),
                                   LangText("Engine", "SubStatusPreparing", "Preparing")})
        captionWidth = std::max(captionWidth, metrics.horizontalAdvance(caption));
    prgDownload_->setMinimumWidth(captionWidth + 16);
    prgDownload_->setVisible(false);

    const int devices = static_cast<int>(package.DeviceList().size());
    // A single-device package is never expandable. Its link stays hidden, and SetExpanded returns
    // early for it, including from the keyboard.
    isExpandable_ = devices > 1 && allowCollaps_;
    lblExpand_ = new QPushButton(this);
    lblExpand_->setObjectName("Expand");
    lblExpand_->setFlat(true);
    lblExpand_->setCursor(Qt::PointingHandCursor);
    lblExpand_->setStyleSheet("color: #1F618D; text-align: left; text-decoration: underline;");
    lblExpand_->setVisible(isExpandable_);
    connect(lblExpand_, &QPushButton::clicked, this, [this] { SetExpanded(!expanded_); });
    lvDevices_ = new QTreeWidget(this);
    lvDevices_->setObjectName("Devices");
    lvDevices_->setRootIsDecorated(false);
    lvDevices_->setColumnCount(3);
    lvDevices_->setHeaderLabels({LangText("Panel4", "DriverName", "Device"),
                                 LangText("Engine", "CurrentVersion", "Current version"),
                                 LangText("Engine", "CurrentDate", "Current date")});
    for (const auto& device : package.DeviceList())
        new QTreeWidgetItem(lvDevices_, {QString::fromStdString(device->Name()),
                                         QString::fromStdString(device->VersionPrev()),
                                         QString::fromStdString(device->DatePrev())});
    lvDevices_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    // Shows at most six rows of 22 pixels plus 28 for the header. For example, 3 devices give 94
    // and 10 devices give 160, with the rest scrolling.
    lvDevices_->setFixedHeight(std::min(devices, 6) * 22 + 28);
    lvDevices_->setVisible(false);
    // The link text needs the device count before the first show, because the constructor's
    // Refresh does not set it.
    UpdateExpandText();

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(lblCaption_);
    auto* byLine = new QHBoxLayout;
    byLine->addWidget(lblBy_);
    byLine->addWidget(lblCompanyCaption_);
    byLine->addSpacing(12);
    byLine->addWidget(lblDevClass_);
    byLine->addStretch();
    texts->addLayout(byLine);
    texts->addWidget(lblExpand_, 0, Qt::AlignLeft);

    // Left to right: check box, badge, texts taking the spare width, then the status labels, the
    // bar and the buttons.
    auto* top = new QHBoxLayout;
    top->addWidget(chkSelect_, 0, Qt::AlignTop);
    top->addWidget(logo_, 0, Qt::AlignTop);
    top->addLayout(texts, 1);
    for (QLabel* l : {lblStatusFail_, lblStatusWait_, lblStatusFinished_, lblStatusReboot_,
                      lblStatusDisconnected_, lblStatusMissing_, lblStatusDownloaded_})
        top->addWidget(l, 0, Qt::AlignVCenter);
    top->addWidget(prgDownload_, 0, Qt::AlignVCenter);
    top->addWidget(btnCancel_, 0, Qt::AlignVCenter);
    top->addWidget(btnFixIt_, 0, Qt::AlignVCenter);
    top->addWidget(btnInstall_, 0, Qt::AlignVCenter);
    top->addWidget(btnDelete_, 0, Qt::AlignVCenter);

    // The device table sits under the top row, so expanding the row makes it taller rather than
    // wider.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 6, 8, 6);
    outer->addLayout(top);
    outer->addWidget(lvDevices_);

    // Tabbing onto one of the item's buttons selects the item, as a click into it does.
    for (QWidget* own : OwnTabStops())
        own->installEventFilter(this);

    // Sets the odd or even background and the initial visibility of buttons and labels from
    // core_'s state.
    UpdateColors();
    Refresh();
}

TResultItemWidget::~TResultItemWidget() = default;

// These child widgets can take focus. The constructor filters their events so that focusing one
// selects the row.
std::vector<QWidget*> TResultItemWidget::OwnTabStops() const {
    return {lblExpand_, btnCancel_, btnFixIt_, btnInstall_, btnDelete_, lvDevices_};
}

// Builds the caption from the package caption. An unfiltered package gets a marker, and if the
// developer marker file exists, the upper-cased stat caption is added. The file check runs each
// time the caption is built.
QString TResultItemWidget::CaptionText() const {
    const matching::TDriverPackageEntry& p = DriverPackage();
    std::string caption = p.Caption();
    if (p.IsUnfiltered())
        caption += " (UNFILTERED)";
    if (platform::FileExists(std::string(kDeveloperMarkerFile)))
        caption += " (" + base::ToUpper(p.StatCaption()) + ")";
    return QString::fromStdString(caption);
}

// Looks only at direct children by object name, for example "fail". It returns null if no label
// has that name.
QLabel* TResultItemWidget::StatusLabel(const char* name) const {
    return findChild<QLabel*>(name, Qt::FindDirectChildrenOnly);
}

void TResultItemWidget::UpdateState(TResultItemState state) {
    core_.UpdateState(state);
    Refresh(); // also when the state stayed: the package may have changed
}

// The core reports a state change, so every visibility is derived again.
void TResultItemWidget::ItemStateChanged(matching::TResultItem&) {
    Refresh();
}

// Only the bar's range, value and caption change for progress.
void TResultItemWidget::ItemProgress(matching::TResultItem&) {
    RefreshProgress();
}

// The list only counts failures here. The state change itself comes separately through
// ItemStateChanged.
void TResultItemWidget::DownloadFailed(matching::TResultItem&) {
    list_.CountDownloadFailed();
}

void TResultItemWidget::UpdateMainButtons() {
    list_.UpdateMainButtons();
}

// Sets the box without emitting checkedChanged or updating the main buttons, so a caller that
// changes many rows must update the buttons itself. History rows have no check box and ignore
// this.
void TResultItemWidget::SetChecked(bool checked) {
    if (isHistoryItem_)
        return;
    checked_ = checked;
    const QSignalBlocker block(chkSelect_);
    chkSelect_->setChecked(checked);
}

// Walks every result row under the container, at any depth. It sets their Install-button flag and
// refreshes each one, so the page can hide or show all per-row Install buttons at once.
void TResultItemWidget::UpdateInstallButton(QWidget* container, bool show) {
    for (TResultItemWidget* item : container->findChildren<TResultItemWidget*>()) {
        item->installButtonsHidden_ = !show;
        item->Refresh();
    }
}

// Refresh derives all visibility from core_'s state. Install shows only on a non-history row in
// riReadyInstall when it is allowed and not hidden page-wide. Fix it shows only in riReady.
void TResultItemWidget::Refresh() {
    const S state = core_.CurrentState();
    if (!isHistoryItem_) {
        const QSignalBlocker block(chkSelect_);
        chkSelect_->setChecked(checked_);
    }
    btnInstall_->setVisible(!isHistoryItem_ && allowInstallButton_ && !installButtonsHidden_ &&
                            state == S::riReadyInstall);
    btnCancel_->setVisible(core_.CancelVisible());
    prgDownload_->setVisible(core_.ProgressVisible());
    btnFixIt_->setVisible(showFixItButton_ && !isHistoryItem_ && state == S::riReady);
    // Must run after btnInstall_'s visibility is set, because the Waiting label depends on whether
    // Install is hidden.
    UpdateStatusVisibility();
    RefreshProgress();
}

// Fail covers both riPending and riError. Disconnected needs riReady and a detached device.
// Downloaded and Waiting both need riReadyInstall, but one needs a history row and the other a
// result row, so they never show together.
void TResultItemWidget::UpdateStatusVisibility() {
    const S state = core_.CurrentState();
    const matching::TDriverPackageEntry& p = DriverPackage();
    lblStatusFail_->setVisible(state == S::riPending || state == S::riError);
    lblStatusFinished_->setVisible(state == S::riFinished);
    lblStatusReboot_->setVisible(state == S::riRebootRequired);
    lblStatusMissing_->setVisible(state == S::riMissing);
    lblStatusDisconnected_->setVisible(state == S::riReady && !p.IsConnected());
    lblStatusDownloaded_->setVisible(isHistoryItem_ && state == S::riReadyInstall && !p.IsPending());
    // History items have the page's Install button, never their own: "Waiting" would mislead there.
    lblStatusWait_->setVisible(!isHistoryItem_ && state == S::riReadyInstall && btnInstall_->isHidden());
    // Waiting is left out of the count because it can show alongside no other label. isVisibleTo
    // is used because the row itself may be hidden.
    int shown = 0;
    for (QLabel* l : {lblStatusFail_, lblStatusFinished_, lblStatusReboot_, lblStatusMissing_,
                      lblStatusDisconnected_, lblStatusDownloaded_})
        shown += l->isVisibleTo(this) ? 1 : 0;
    if (shown > 1)
        XLog::Error("TResultItem.UpdateStatusVisibility", "Fail", p.PackageName());
}

void TResultItemWidget::RefreshProgress() {
    // Example: a 5,000,000-byte total gives a range of 0 to 4883 (4882 plus 1), and 2,500,000
    // bytes done give 2441. The +1 keeps the range above zero when the total is under 1 KiB. A
    // total of zero or less shows an empty 0 to 100 bar.
    const int64_t total = core_.ProgressTotal();
    const int64_t position = core_.ProgressPosition();
    // The bar counts in KiB: its int range would not hold the bytes of a large package.
    prgDownload_->setRange(0, total > 0 ? static_cast<int>(std::min<int64_t>(total / 1024 + 1, INT32_MAX))
                                        : 100);
    prgDownload_->setValue(total > 0 ? static_cast<int>(std::min<int64_t>(position / 1024, INT32_MAX)) : 0);
    QString caption = QString::fromStdString(core_.ProgressCaption());
    caption.replace('%', QStringLiteral("%%")); // the bar's own format placeholders
    prgDownload_->setFormat(caption);
}

// The highlight takes precedence over the odd or even colour, and the box frame marks the selected
// row.
void TResultItemWidget::UpdateColors() {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, isHighlight_ ? kHighlightColor : (isOddItem_ ? kOddColor : kEvenColor));
    setPalette(pal);
    setFrameShape(isHighlight_ ? QFrame::Box : QFrame::NoFrame);
}

void TResultItemWidget::SetOddItem(bool odd) {
    isOddItem_ = odd;
    UpdateColors();
}

// Without anyway, an already highlighted row does nothing. The install callback passes true so
// that list_.ItemSelected runs again after the state changes. DeSelect, in contrast, never tells
// the list.
void TResultItemWidget::Select(bool anyway) {
    if (isHighlight_ && !anyway)
        return;
    isHighlight_ = true;
    UpdateColors();
    list_.ItemSelected(*this);
}

void TResultItemWidget::DeSelect() {
    isHighlight_ = false;
    UpdateColors();
}

// The device count is put into the translated text. For example, 3 devices give "Show all 3
// devices" when collapsed and "Hide all 3 devices" when expanded.
void TResultItemWidget::UpdateExpandText() {
    const std::string count = std::to_string(DriverPackage().DeviceList().size());
    lblExpand_->setText(QString::fromStdString(
        expanded_ ? FormatText(GetText("Engine", "HideDevices", "Hide all %d devices"), {count})
                  : FormatText(GetText("Engine", "ShowDevices", "Show all %d devices"), {count})));
}

void TResultItemWidget::SetExpanded(bool expanded) {
    if (!isExpandable_)
        return;
    expanded_ = expanded;
    lvDevices_->setVisible(expanded);
    UpdateExpandText();
}

// A click anywhere on the row selects it before the frame handles the press.
void TResultItemWidget::mousePressEvent(QMouseEvent* event) {
    Select(false);
    QFrame::mousePressEvent(event);
}

void TResultItemWidget::focusInEvent(QFocusEvent* event) {
    Select(false);
    QFrame::focusInEvent(event);
}

// Space toggles the box, whose handler emits checkedChanged and updates the main buttons. On
// history rows the key is swallowed with no effect. Plus or Right expands, Minus or Left
// collapses, and any other key goes to the frame.
void TResultItemWidget::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Space:
        if (!isHistoryItem_)
            chkSelect_->toggle();
        return;
    case Qt::Key_Plus:
    case Qt::Key_Right:
        SetExpanded(true);
        return;
    case Qt::Key_Minus:
    case Qt::Key_Left:
        SetExpanded(false);
        return;
    default:
        QFrame::keyPressEvent(event);
    }
}

// Selects the row when one of its own tab stops gains focus. The event is not consumed, so the
// child still gets its focus.
bool TResultItemWidget::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn)
        Select(false);
    return QFrame::eventFilter(watched, event);
}

// True while the main pages are closing or the main thread is terminating. The install callback
// then asks the installer to stop.
bool TResultItemWidget::Closing() const {
    return list_.Pages().Closing() || TMainThread::Terminating();
}

// Refreshes the package status first, because the device may have been attached or removed since
// the scan. A connected device moves to riDownloading and the main buttons update. Otherwise only
// a message is shown and the state is kept.
void TResultItemWidget::FixItClick() {
    if (isHistoryItem_)
        return;
    matching::TDriverPackageEntry& p = DriverPackage();
    XLog::Info("TResultItem.FixItClick", p.PackageName());
    p.UpdateStatus();
    if (p.IsConnected()) {
        lblStatusDisconnected_->setVisible(false);
        UpdateState(S::riDownloading);
        list_.UpdateMainButtons();
    } else {
        XLog::Info("Disconnected", p.PackageName());
        ShowInformation(GetText("Messages", "Disconnected",
                                "The device associated with this driver package is not attached to your PC.  "
                                "The device must be attached for the driver to be successfully installed."));
    }
}

// The state is saved before core_.Cancel. If the row was downloading and is still riDownloading
// after Cancel, the list is told. On the result page, that sets CurrentStage to
// csDownloadCancelled.
void TResultItemWidget::CancelClick(bool ask) {
    if (isHistoryItem_)
        return;
    if (ask &&
        AskYesNo(GetText("Update", "Message1b", "Are you sure you want to cancel updating your drivers?"),
                 "") != TDialogAnswer::daYes)
        return;
    const bool wasDownloading = core_.CurrentState() == S::riDownloading;
    core_.Cancel();
    Refresh();
    if (wasDownloading && core_.CurrentState() == S::riDownloading)
        list_.ItemDownloadCancelled();
}

// Checks run in order: administrator rights, a fresh status, a connected device, then a
// confirmation if the last install left the package pending. Any failed check returns before the
// installer starts.
void TResultItemWidget::InstallClick() {
    matching::TDriverPackageEntry& p = DriverPackage();
    if (!IsAdministrator()) {
        ShowInformation(
            GetText("Messages", "AdminRights",
                    "You must have administrative privileges to install drivers. Please log in as an "
                    "administrator."));
        return;
    }
    p.UpdateStatus();
    if (!p.IsConnected()) {
        ShowInformation(GetText("Messages", "Disconnected",
                                "The device associated with this driver package is not attached to your PC.  "
                                "The device must be attached for the driver to be successfully installed."));
        return;
    }
    if (p.IsPending() &&
        AskYesNo(
            GetText("Engine", "WantReinstall",
                    "The last install of this driver failed. Would you like to try installing this driver "
                    "again?"),
            "") != TDialogAnswer::daYes)
        return;
    // The installer may call back after the row is gone. The guarded pointer then sets cancel
    // instead of touching a destroyed widget.
    QPointer<TResultItemWidget> self(this);
    install::InstallDriver(
        p.PackageHash(), p.IsNewSystem(),
        [self](install::TInstallStatus status, int64_t current, int64_t total, bool& cancel) {
            if (!self) {
                cancel = true;
                return;
            }
            self->InstallCallback(status, current, total, cancel);
        });
}

void TResultItemWidget::InstallCallback(install::TInstallStatus status, int64_t current, int64_t total,
                                        bool& cancel) {
    using namespace install;
    TfrmMain& pages = list_.Pages();
    const TfrmMain::TTabSheet returnPage = isHistoryItem_ ? TfrmMain::tsHistory : TfrmMain::tsResult;
    // While the application closes, every stage is answered with cancel and none of the handling
    // below runs.
    if (Closing()) {
        cancel = true;
        return;
    }
    // Relies on isPreparing being the first status and isNoFreeDiskSize the last. A value outside
    // that range is logged and returns without setting cancel.
    if (status > isNoFreeDiskSize || status < isPreparing) {
        XLog::Error("TResultItem.InstallCallback", "Invalid status",
                    std::to_string(static_cast<int>(status)));
        return;
    }
    const QString caption = QString::fromStdString(DriverPackage().Caption());
    const QString installing = LangText("Engine", "StatusInstalling", "Installing");
    // The install counters below read total as the number of devices. In the extracting stage the
    // same total is a progress total instead.
    const int32_t devices = static_cast<int32_t>(total);
    auto info = [](std::string_view ident, std::string_view def) {
        ShowInformation(GetText("Engine", ident, def));
    };
    switch (status) {
    case isPreparing:
        // The first stage clears the network-cancel flag and records whether the package was
        // pending beforehand, so the counters written at the end can tell a retry. The interface
        // stays blocked until a final stage unblocks it.
        isNetworkCancelled_ = false;
        driverWasEarlierPending_ = DriverPackage().IsPending();
        pages.Host().BlockInterface();
        pages.UpdateWaitStatus(installing, caption, LangText("Engine", "SubStatusPreparing", "Preparing"),
                               false, true, TCurrentMode::cmDriverInstalling, 0, 0);
        break;
    case isNetworkDisable:
        // If the user declines, the row returns to riReady (result rows only), the interface is
        // unblocked and the page changes back. The early return keeps the last line of the method
        // from overwriting cancel.
        if (AskYesNo(GetText("Panel4", "Message4",
                             "Your internet connection will be temporary closed. Are you sure you want to "
                             "continue installation?"),
                     "") != TDialogAnswer::daYes) {
            if (!isHistoryItem_)
                UpdateState(S::riReady);
            list_.UpdateMainButtons();
            pages.Host().UnblockInterface();
            pages.ChangeActivePage(returnPage);
            cancel = true;
            isNetworkCancelled_ = true;
            return;
        }
        break;
    case isRestorePoint:
        pages.UpdateWaitStatus(installing, caption,
                               LangText("Engine", "SubStatusRestorePoint", "Creating Restore Point"), false,
                               true, TCurrentMode::cmDriverInstalling, 0, 0);
        break;
    // Repair stages change nothing on screen here, but they still reach the cancel check at the
    // end.
    case isRepairAsk:
    case isRepairRecover:
    case isRepairFixing:
    case isRepairRestart:
    case isRepairRestartAgain:
        break;
    case isExtracting:
        // Only the extracting stage passes real progress values to the wait screen.
        pages.UpdateWaitStatus(installing, caption, LangText("Engine", "SubStatusExtracting", "Extracting"),
                               false, false, TCurrentMode::cmDriverInstalling, current, total);
        break;
    case isInstalling:
        pages.UpdateWaitStatus(installing, caption, installing, false, true, TCurrentMode::cmDriverInstalling,
                               0, 0, LangText("Engine", "WaitInstall", ""));
        break;
    case isChecking:
        pages.UpdateWaitStatus(installing, caption, LangText("Engine", "SubStatusChecking", "Checking"),
                               false, true, TCurrentMode::cmDriverInstalling, 0, 0);
        break;
    // Success counts as verified. Restarting only appends a notice to the success text and does
    // not change the state, which stays riFinished.
    case isSuccess:
    case isSuccessNeedRestart: {
        matching::WriteInstallCounters(matching::TInstallCount::icVerified, devices,
                                       driverWasEarlierPending_);
        pages.Host().UnblockInterface();
        UpdateState(S::riFinished);
        list_.RefreshAfterInstall();
        Select(true);
        QString text = LangText("Panel4", "Message1", "Driver was successfully installed!");
        if (status == isSuccessNeedRestart)
            text += " " + LangText("Panel4", "MessageRestart", "Please restart your PC to apply changes.");
        pages.ShowSuccess(text, returnPage);
        break;
    }
    // Returns before the last line, so cancel keeps whatever value the installer passed in.
    case isAskIfSuccess:
        return;
    // The outcome cannot be confirmed until a reboot, so it counts as unverified and the row shows
    // riRebootRequired. Rebooting is offered, and if declined the page switches back.
    case isCheckAfterRestart:
        matching::WriteInstallCounters(matching::TInstallCount::icUnverified, devices,
                                       driverWasEarlierPending_);
        pages.Host().UnblockInterface();
        UpdateState(S::riRebootRequired);
        Select(true);
        if (AskYesNo(
                GetText("Engine", "WantReboot",
                        "You need to reboot your PC to finish the installation. Would you like to reboot "
                        "now?"),
                "") == TDialogAnswer::daYes)
            RebootSystem();
        else
            pages.ChangeActivePage(returnPage);
        break;
    // Both outcomes count as unverified and leave the row in riError. Only the message differs,
    // and the generic one sends the user to the History page to retry.
    case isFailed:
    case isWindowsIssues: {
        matching::WriteInstallCounters(matching::TInstallCount::icUnverified, devices,
                                       driverWasEarlierPending_);
        pages.Host().UnblockInterface();
        UpdateState(S::riError);
        list_.RefreshAfterInstall();
        Select(true);
        const QString text =
            status == isWindowsIssues
                ? LangText("Engine", "FailWindows",
                           "Windows experienced issues installing this driver.  Restarting your PC may solve "
                           "these "
                           "issues.  Please restart your PC and run a new scan.")
                : LangText(
                      "Engine", "FailMessage",
                      "It seems something went wrong. While we work on finding a better solution we will "
                      "mark this driver as \"Pending\". If you wish to try installing this driver again you "
                      "will find it on the History menu.");
        pages.ShowFailedInstall(text, returnPage);
        break;
    }
    // History rows keep their state on cancel. Result rows go back to riReady so that Fix it shows
    // again.
    case isCancelled:
        pages.Host().UnblockInterface();
        if (!isHistoryItem_)
            UpdateState(S::riReady);
        Select(true);
        list_.UpdateMainButtons();
        pages.ChangeActivePage(returnPage);
        break;
    case isRebootRequiredError:
        pages.Host().UnblockInterface();
        UpdateState(S::riError);
        info("FailReboot",
             "This driver requires that you restart your PC in order to complete the installation.  "
             "Please restart your PC and try to install the driver again.");
        pages.ChangeActivePage(returnPage);
        break;
    case isSecurityIssue:
        pages.Host().UnblockInterface();
        // A blocked installer leaves the package downloaded, so the row returns to riReadyInstall
        // for another try.
        UpdateState(S::riReadyInstall);
        info("FailAntivirus",
             "Your security program or settings are blocking our driver program. Please turn off "
             "your security program or configure your settings to allow the driver program to "
             "run.");
        pages.ChangeActivePage(returnPage);
        break;
    // Broken hardware marks the row riFinished, which takes it out of the pending work, and the
    // page shows its own notice.
    case isBrokenHardwareIssue:
        pages.Host().UnblockInterface();
        UpdateState(S::riFinished);
        list_.UpdateMainButtons();
        pages.ShowBrokenHardware(returnPage);
        break;
    case isUnexpectedError:
        pages.Host().UnblockInterface();
        UpdateState(S::riError);
        info("FailUnexpected", "An unexpected error occurred.  To fix this problem please run a new scan.");
        pages.ChangeActivePage(returnPage);
        break;
    case isNoFreeDiskSize:
        pages.Host().UnblockInterface();
        UpdateState(S::riError);
        info("FailSpace",
             "Unfortunately, your computer does not have enough available disk space to complete this "
             "operation.  Please free up some disk space and try again.");
        pages.ChangeActivePage(returnPage);
        break;
    }
    // Every stage that breaks out of the switch ends here. cancel is overwritten with the page's
    // cancel answer or the closing state, replacing whatever the installer passed in.
    cancel = pages.CancelAnswer() || Closing();
}

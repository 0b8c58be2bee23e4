/*
 * Reads and writes the internet settings (proxy switch, address, port, login, password and
 * simultaneous downloads) under the settings key and shows them on the options page. Load copies
 * the stored values into the fields. Save gathers the fields into a TInternetSettings and passes
 * it to SaveInternetSettings, which checks it, writes it and makes the proxy and download slots
 * reload at once. The downloads count is clamped to 1 to 5 both when read and when written, and
 * the combo box index is always that count minus one.
 */
#include "ui/OptionsPage.h"

#include "base/Text.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "core/Texts.h"
#include "net/Download.h"
#include "net/Internet.h"
#include "ui/Dialogs.h"
#include "ui/DriverMainForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

bool SaveInternetSettings(const TInternetSettings& s, std::string& message) {
    // Trim makes an address or port made only of spaces count as empty. For example, UseProxy on
    // with Port "  " fails here and nothing is written. With the proxy off, empty fields pass.
    if (s.UseProxy && (base::Trim(s.Address).empty() || base::Trim(s.Port).empty())) {
        message = GetText("Panel5", "ProxyError", "Please specify your proxy settings!");
        return false;
    }
    RegWriteBool(kSettingsRoot, kSettingsKey, kValueUseProxy, s.UseProxy);
    RegWriteString(kSettingsRoot, kSettingsKey, kValueProxyAddress, s.Address);
    RegWriteString(kSettingsRoot, kSettingsKey, kValueProxyPort, s.Port);
    RegWriteString(kSettingsRoot, kSettingsKey, kValueProxyLogin, s.Login);
    // The other values are written and reloaded even when the password could not be stored; only
    // the message and the return value report that case.
    const bool passwordStored = WriteProxyPassword(s.Password);
    // Out-of-range counts are stored clamped: 9 is written as 5, 0 as 1.
    RegWriteInteger(kSettingsRoot, kSettingsKey, kValueDownloads, std::clamp(s.Downloads, 1, 5));
    // The transport and the downloads take the new values at once.
    XInternet::LoadProxySettings();
    net::TDownloadSlots::LoadSettings();
    if (!passwordStored) {
        message = GetText("Panel5", "PasswordError", "The proxy password could not be stored safely.");
        return false;
    }
    message = GetText("Panel5", "SettingsSaved", "New settings have been successfully saved!");
    return true;
}

TInternetSettings ReadInternetSettings() {
    TInternetSettings s;
    s.UseProxy = RegReadBool(kSettingsRoot, kSettingsKey, kValueUseProxy, false);
    s.Address = RegReadString(kSettingsRoot, kSettingsKey, kValueProxyAddress);
    s.Port = RegReadString(kSettingsRoot, kSettingsKey, kValueProxyPort);
    s.Login = RegReadString(kSettingsRoot, kSettingsKey, kValueProxyLogin);
    s.Password = ReadProxyPassword();
    // A missing value gives kDefaultDownloads. A stored value outside the range is clamped, so 0
    // reads as 1.
    s.Downloads = RegValueExists(kSettingsRoot, kSettingsKey, kValueDownloads)
                      ? RegReadInteger(kSettingsRoot, kSettingsKey, kValueDownloads)
                      : kDefaultDownloads;
    s.Downloads = std::clamp(s.Downloads, 1, 5);
    return s;
}

TOptionsPage::TOptionsPage(QWidget* parent) : QWidget(parent) {
    setObjectName("OptionsPage");
    auto* group = new QGroupBox(LangText("Panel5", "Internet", "Internet"), this);
    group->setObjectName("InternetSection");
    useProxy_ = new QCheckBox(LangText("Panel5", "EnableProxy", "Enable proxy settings"), group);
    useProxy_->setObjectName("UseProxy");
    address_ = new QLineEdit(group);
    address_->setObjectName("ProxyAddress");
    port_ = new QLineEdit(group);
    port_->setObjectName("ProxyPort");
    port_->setMaxLength(5);
    login_ = new QLineEdit(group);
    login_->setObjectName("ProxyLogin");
    password_ = new QLineEdit(group);
    password_->setObjectName("ProxyPassword");
    password_->setEchoMode(QLineEdit::Password);
    downloads_ = new QComboBox(group);
    downloads_->setObjectName("Downloads");
    // Items "1" to "5" sit at indices 0 to 4, matching Downloads minus one in Load and Save.
    for (int i = 1; i <= 5; ++i)
        downloads_->addItem(QString::number(i));
    auto* form = new QFormLayout(group);
    form->addRow(useProxy_);
    form->addRow(LangText("Panel5", "ProxyAddress", "Address:"), address_);
    form->addRow(LangText("Panel5", "ProxyPort", "Port:"), port_);
    form->addRow(LangText("Panel5", "ProxyLogin", "Login:"), login_);
    form->addRow(LangText("Panel5", "ProxyPassword", "Password:"), password_);
    form->addRow(LangText("Panel5", "Downloads", "Simultaneous downloads:"), downloads_);
    save_ = new QPushButton(LangText("Buttons", "Save", "Save"), this);
    save_->setObjectName("SaveOptions");
    connect(save_, &QPushButton::clicked, this, [this] { Save(); });
    connect(useProxy_, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });

    auto* title = new QLabel(LangText("Panel5", "Caption", "Settings"), this);
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() + 5);
    title->setFont(font);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->addWidget(title);
    layout->addWidget(group);
    layout->addWidget(save_, 0, Qt::AlignRight);
    layout->addStretch();
    // Runs last, after every field it fills exists.
    Load();
}

void TOptionsPage::Load() {
    const TInternetSettings s = ReadInternetSettings();
    useProxy_->setChecked(s.UseProxy);
    address_->setText(QString::fromStdString(s.Address));
    port_->setText(QString::fromStdString(s.Port));
    login_->setText(QString::fromStdString(s.Login));
    password_->setText(QString::fromStdString(s.Password));
    // The index is always valid because ReadInternetSettings has already clamped Downloads to 1 to
    // 5.
    downloads_->setCurrentIndex(s.Downloads - 1);
    UpdateEnabled();
}

void TOptionsPage::UpdateEnabled() {
    // The proxy fields only follow the checkbox's state. Their text is kept while they are
    // disabled, and Save still writes it.
    for (QLineEdit* e : {address_, port_, login_, password_})
        e->setEnabled(useProxy_->isChecked());
}

bool TOptionsPage::Save() {
    TInternetSettings s;
    s.UseProxy = useProxy_->isChecked();
    // Address and port are trimmed; login and password are kept exactly as typed.
    s.Address = address_->text().trimmed().toStdString();
    s.Port = port_->text().trimmed().toStdString();
    s.Login = login_->text().toStdString();
    s.Password = password_->text().toStdString();
    s.Downloads = downloads_->currentIndex() + 1;
    std::string message;
    const bool saved = SaveInternetSettings(s, message);
    // The message is shown whether or not the save succeeded.
    ShowInformation(message);
    return saved;
}

void TOptionsPage::FocusInternet() {
    // Reloads first, so the section shows the stored values rather than earlier edits.
    Load();
    useProxy_->setFocus(Qt::OtherFocusReason);
}

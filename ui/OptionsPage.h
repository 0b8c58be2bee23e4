#pragma once
// The options page's internet section: the proxy (saved only when "Enable proxy settings" is off or both
// address and port are filled) and the number of simultaneous downloads. The password goes to the
// protected storage of the settings, never into the key in clear.
//
// Threads: GUI thread only.

#include <QWidget>

#include <string>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

struct TInternetSettings {
    bool UseProxy = false;
    std::string Address, Port, Login, Password;
    int Downloads = 3; // 1 to 5
};

// The save rule: false, with the text to show, when the proxy is on without address or port (nothing is
// written then); otherwise writes every value and gives the "saved" text.
bool SaveInternetSettings(const TInternetSettings& settings, std::string& message);
TInternetSettings ReadInternetSettings();

class TOptionsPage : public QWidget {
    Q_OBJECT
public:
    explicit TOptionsPage(QWidget* parent = nullptr);
    // Reads the settings into the fields.
    void Load();
    // The save button: the rule above, then the message.
    bool Save();
    // Focus on the internet section (the no-internet page's "proxy settings" link).
    void FocusInternet();

    QCheckBox* UseProxy() const { return useProxy_; }
    QLineEdit* Address() const { return address_; }
    QLineEdit* Port() const { return port_; }
    QLineEdit* Login() const { return login_; }
    QLineEdit* Password() const { return password_; }
    QComboBox* Downloads() const { return downloads_; }
    QPushButton* SaveButton() const { return save_; }

private:
    void UpdateEnabled();

    QCheckBox* useProxy_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLineEdit* login_ = nullptr;
    QLineEdit* password_ = nullptr;
    QComboBox* downloads_ = nullptr;
    QPushButton* save_ = nullptr;
};

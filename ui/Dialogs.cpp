/*
 * Holds two process-wide dialogs, TForm3a for information and TForm3b for yes/no, created on first
 * use by CreateSharedDialogs and destroyed by FreeSharedDialogs. AskYesNo and ShowInformation
 * create them on demand and then delegate. Each dialog first offers its text to the installed
 * responder. If no responder is installed, the dialog runs modally only when DialogsCanBeAnswered
 * allows it.
 */
#include "ui/Dialogs.h"

#include "core/Texts.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <utility>

namespace {

std::unique_ptr<TForm3a> g_form3a;
std::unique_ptr<TForm3b> g_form3b;
// Empty by default; while empty, the dialogs fall through to the modal path.
TDialogResponder g_responder;

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

TForm3a::TForm3a(QWidget* parent) : QDialog(parent), text_(new QLabel(this)) {
    setObjectName("Form3a");
    setWindowTitle(Q(GetText("Form3a", "Caption", "Information")));
    text_->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    layout->addWidget(buttons);
}

// The label text is set even when nothing is shown. Without a responder and on the offscreen or
// minimal platform, the call returns at once.
void TForm3a::ShowInformation(const std::string& text) {
    text_->setText(Q(text));
    if (g_responder)
        g_responder(false, text);
    else if (DialogsCanBeAnswered())
        exec();
}

TForm3b::TForm3b(QWidget* parent) : QDialog(parent), text_(new QLabel(this)) {
    setObjectName("Form3b");
    setWindowTitle(Q(GetText("Form3b", "Caption", "Confirmation")));
    text_->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Yes | QDialogButtonBox::No, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    layout->addWidget(buttons);
}

// Answer is cleared first, so the daFailed early return leaves it at 0.
TDialogAnswer TForm3b::Ask(const std::string& text, const std::string& caption) {
    Answer = 0;
    text_->setText(Q(text));
    if (g_responder) {
        const TDialogAnswer answer = g_responder(true, text);
        Answer = answer == TDialogAnswer::daYes ? 1 : 0;
        return answer;
    }
    if (!DialogsCanBeAnswered())
        return TDialogAnswer::daFailed;
    // An empty caption keeps whatever title the dialog last had.
    if (!caption.empty())
        setWindowTitle(Q(caption));
    const int result = exec();
    Answer = result == QDialog::Accepted ? 1 : 0;
    // Closing the dialog counts as No: only an explicit Yes confirms.
    return result == QDialog::Accepted ? TDialogAnswer::daYes : TDialogAnswer::daNo;
}

TForm3a* Form3a() {
    return g_form3a.get();
}

TForm3b* Form3b() {
    return g_form3b.get();
}

// Creates only the dialogs that are missing, so repeated calls keep the existing instances.
void CreateSharedDialogs() {
    if (!g_form3a)
        g_form3a = std::make_unique<TForm3a>();
    if (!g_form3b)
        g_form3b = std::make_unique<TForm3b>();
}

void FreeSharedDialogs() {
    g_form3a.reset();
    g_form3b.reset();
}

// Without an application object no dialog can run at all.
bool DialogsCanBeAnswered() {
    if (!qApp)
        return false;
    const QString platform = QApplication::platformName();
    return platform != "offscreen" && platform != "minimal";
}

TDialogAnswer AskYesNo(const std::string& text, const std::string& caption) {
    CreateSharedDialogs();
    return Form3b()->Ask(text, caption);
}

void ShowInformation(const std::string& text) {
    CreateSharedDialogs();
    Form3a()->ShowInformation(text);
}

void SetDialogResponder(TDialogResponder responder) {
    g_responder = std::move(responder);
}

#pragma once
// The two shared message dialogs of the main program: TForm3a ("Information") and TForm3b
// ("Confirmation", whose Answer is 1 when the user confirmed). Created once per process and kept in
// process-wide variables, as the tool windows and the main window share them.

#include "core/CoreInit.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>

class QLabel;

class TForm3a : public QDialog {
    Q_OBJECT
public:
    explicit TForm3a(QWidget* parent = nullptr);
    void ShowInformation(const std::string& text);

private:
    QLabel* text_;
};

class TForm3b : public QDialog {
    Q_OBJECT
public:
    explicit TForm3b(QWidget* parent = nullptr);
    // Asks the question modally; Answer is 1 on Yes, 0 otherwise.
    TDialogAnswer Ask(const std::string& text, const std::string& caption);
    uint8_t Answer = 0;

private:
    QLabel* text_;
};

// The process-wide dialogs (nullptr before CreateSharedDialogs / after FreeSharedDialogs).
TForm3a* Form3a();
TForm3b* Form3b();
void CreateSharedDialogs();
void FreeSharedDialogs();

// Whether a person can answer a dialog here: not on the off-screen or minimal platforms.
bool DialogsCanBeAnswered();
// The Yes/No question through TForm3b; daFailed when no dialog can be shown.
TDialogAnswer AskYesNo(const std::string& text, const std::string& caption);
// Information through TForm3a.
void ShowInformation(const std::string& text);

// Answers the shared dialogs in place of a person (tests, screenshots): question is false for an
// information box, whose answer is ignored. An empty function shows the dialogs again.
using TDialogResponder = std::function<TDialogAnswer(bool question, const std::string& text)>;
void SetDialogResponder(TDialogResponder responder);

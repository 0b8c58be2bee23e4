#pragma once
// The main window over a temporary demo machine and vandrel-server with the demo catalog, with the shared
// dialogs answered by the test: what the driver-page suites and the screenshots start from.

#include "core/Registry.h"
#include "core/Settings.h"
#include "install/Pipeline.h"
#include "scan/Core.h"
#include "tests/ui/MainWindowFixture.h"
#include "ui/Dialogs.h"
#include "ui/DriverMainForm.h"
#include "ui/HistoryFrame.h"
#include "ui/MainForm.h"
#include "ui/ResultFrame.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace uitest {

struct Dialog {
    bool question;
    std::string text;
};

class DriverPages : public MainWindowWithServer {
protected:
    void SetUp() override {
        MainWindowWithServer::SetUp();
        install::PipelineTimings() = {0, 0, 0, 3000};
        SetDialogResponder([this](bool question, const std::string& text) {
            dialogs_.push_back({question, text});
            return answer_ ? answer_(text) : TDialogAnswer::daYes;
        });
    }
    void TearDown() override {
        if (form_)
            CloseAndDestroy();
        SetDialogResponder({});
        MainWindowWithServer::TearDown();
    }

    // A started window (shown, WM_USER+1 handled).
    TForm1a& Start() {
        form_ = StartWindow();
        return *form_;
    }
    void CloseAndDestroy() { CloseWindow(form_, 30000); }
    // Start Scan and the scan's end.
    bool Scan() {
        QSignalSpy done(form_.data(), &TForm1a::scanDone);
        form_->StartScan();
        return !form_->Scanning() || done.wait(240000);
    }
    TForm1a& Form() { return *form_; }
    TfrmMain& Pages() { return *form_->DriverPages(); }
    TfrmResult& Result() { return *Pages().Result(); }
    TfrmHistory& History() { return *Pages().History(); }
    // Polls the event loop until done() holds.
    static bool WaitUntil(const std::function<bool()>& done, int ms = 120000) {
        for (int waited = 0; waited < ms; waited += 20) {
            if (done())
                return true;
            QTest::qWait(20);
        }
        return done();
    }
    // The connected items of the result list, smallest package first.
    std::vector<TResultItemWidget*> SmallestItems(bool infOnly = false) {
        std::vector<TResultItemWidget*> items;
        for (TResultItemWidget* item : Result().Items())
            if (item->DriverPackage().IsConnected() && (!infOnly || item->DriverPackage().IsInfInstaller()))
                items.push_back(item);
        std::sort(items.begin(), items.end(), [](TResultItemWidget* a, TResultItemWidget* b) {
            return a->DriverPackage().ServerSize() < b->DriverPackage().ServerSize();
        });
        return items;
    }
    // Ticks exactly these items.
    void TickOnly(const std::vector<TResultItemWidget*>& items) {
        Result().DeselectAll();
        for (TResultItemWidget* item : items)
            item->SetChecked(true);
        Result().UpdateMainButtons();
    }
    // A click as a person makes it: only on a shown, enabled button.
    static void Click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisibleTo(button->window())) << button->objectName().toStdString();
        ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
        QCoreApplication::processEvents(); // pending layouts give the button its place
        QTest::mouseClick(button, Qt::LeftButton);
    }
    std::string LastDialog() const { return dialogs_.empty() ? std::string() : dialogs_.back().text; }
    bool Said(const std::string& text) const {
        for (const Dialog& d : dialogs_)
            if (d.text == text)
                return true;
        return false;
    }

    QPointer<TForm1a> form_;
    std::vector<Dialog> dialogs_;
    std::function<TDialogAnswer(const std::string&)> answer_;
};

} // namespace uitest

// The notification windows off screen: titles and texts (language file included), placement in the
// corner of the work area, fading, "Don't show", the links and buttons; and their screenshots.

#include "core/Registry.h"
#include "core/Settings.h"
#include "core/Texts.h"
#include "platform/Desktop.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "scheduler/ScheduleRules.h"
#include "scheduler/monitors/NotifyForms.h"
#include "tests/support/OffscreenApp.h"
#include "tests/support/TempMachine.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Only kind and name are set; every other field keeps its default value.
TFinding Finding(TFindingKind kind, const std::string& name) {
    TFinding f;
    f.kind = kind;
    f.name = name;
    return f;
}

// The forms' actions are recorded rather than carried out. startMain appends the requested tool to
// started, and confirm records the question and returns confirmAnswer.
class Forms : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::OffscreenApp();
        // started records the tool from every call, in order. Later tests compare the whole list
        // or its last entry.
        actions.startMain = [this](TMainSwitch s) { started.push_back(s); };
        actions.confirm = [this](const QString& question) {
            asked << question;
            return confirmAnswer;
        };
    }

    std::unique_ptr<TNotifyForm> Make(TFindingKind kind, const std::string& name) {
        return CreateFindingForm(Finding(kind, name), actions);
    }

    static bool Switch(const std::string& name) {
        // A switch that was never written reads as true. A test can therefore tell whether a form
        // wrote false, and "stays true" also means nothing was written.
        return RegReadBool(kSettingsRoot, kSettingsKey, name, true);
    }

    testsupport::TempMachine machine{"minimal"};
    TNotifyActions actions;
    std::vector<TMainSwitch> started;
    QStringList asked;
    // With false, an uninstall window's No asks and then stays open; CacheAndUninstallButtons sets
    // it to true to close one.
    bool confirmAnswer = false;
};

TEST_F(Forms, EachWindowHasItsTitleTextsAndPlaceInTheCorner) {
    struct Case {
        std::unique_ptr<TNotifyForm> form;
        const char* title;
        const char* switchName;
        int lifetime;
        std::vector<const char*> texts;
    };
    // Each row gives a form, its window title, the settings switch it writes, its lifetime in
    // seconds (0 for windows that stay until closed) and texts it must show.
    TFinding app = Finding(TFindingKind::fkNewProgram, "Paint Studio 3");
    app.publisher = "Acme Graphics";
    TFinding ext = Finding(TFindingKind::fkExtension, "Coupon Finder");
    ext.browser = TBrowser::brChrome;
    // The expected text "Photo Viewer 1.2" follows the rule UninstallDisplayName shows. The "_is1"
    // suffix is dropped, giving "Photo Viewer 1.2, Acme", and then everything from the last comma,
    // giving "Photo Viewer 1.2".
    TFinding gone = Finding(TFindingKind::fkRemovedProgram, "Photo Viewer 1.2, Acme_is1");
    Case cases[] = {
        {Make(TFindingKind::fkStartup, "Chat Client"),
         "Startup notification",
         "StartupNotifier",
         20,
         {"Chat Client", "just added itself to your Windows startup.", "Check with Vandrel Startup Manager",
          "Don't show startup notifications"}},
        {CreateFindingForm(app, actions),
         "New program notification",
         "NewAppNotifier",
         0,
         {"New program installed", "Paint Studio 3", "Acme Graphics", "Vandrel Uninstaller",
          "Don't show new program notifications"}},
        {CreateFindingForm(ext, actions),
         "New Toolbar Notification",
         "NewToolbarNotifier",
         20,
         {"New Google Chrome Extension installed.", "Coupon Finder", "Start Vandrel",
          "Check with Vandrel for extension name, publisher or to cleanly remove this extension.",
          "Don't show new toolbar notifications"}},
        {CreateCacheForm("123.45 MB", actions),
         "Cache notification",
         "CacheNotifier",
         10,
         {"123.45 MB", "of junk found!", "Yes", "No", "Don't show cache notifications"}},
        {CreateFindingForm(gone, actions),
         "Uninstall notification",
         "UninstallNotifier",
         0,
         {"Photo Viewer 1.2", "was uninstalled",
          "Programs often leave behind junk files. Would you like Vandrel to scan for leftover items?", "Yes",
          "Cancel", "Don't show uninstall notifications"}},
    };
    // Every window is checked against the primary work area: its right and bottom edges must sit 5
    // pixels inside it.
    platform::Rect area;
    ASSERT_TRUE(platform::GetPrimaryWorkArea(area));
    for (Case& c : cases) {
        ASSERT_TRUE(c.form) << c.title;
        EXPECT_EQ(c.form->Title(), c.title);
        EXPECT_EQ(c.form->SwitchName(), c.switchName);
        EXPECT_EQ(c.form->LifetimeSeconds(), c.lifetime) << c.title;
        // Texts are read only after Present, so they are the ones actually shown.
        c.form->Present();
        const QStringList texts = c.form->Texts();
        for (const char* text : c.texts)
            EXPECT_TRUE(texts.contains(text))
                << c.title << ": no \"" << text << "\" in " << texts.join(" | ").toStdString();

        // The window is looked up by title alone, with no class. Finding it shows the form is a
        // window of the machine, not only a widget.
        auto window = platform::FindWindow(std::nullopt, std::string(c.title));
        ASSERT_TRUE(window) << c.title << " is not a window of the machine";
        EXPECT_TRUE(window->visible);
        EXPECT_TRUE(window->exStyle & platform::WS_EX_TOPMOST);
        EXPECT_EQ(window->rect.right, area.right - 5) << c.title;
        EXPECT_EQ(window->rect.bottom, area.bottom - 5) << c.title;
        // The machine's window rectangle must be exactly as wide as the form.
        EXPECT_EQ(window->rect.Width(), c.form->width());
        EXPECT_EQ(c.form->isModal(), c.lifetime == 0) << "program windows stay until the user closes them";
        // Closing must remove the window from the machine, which the next line checks by title.
        c.form->close();
        EXPECT_FALSE(platform::FindWindow(std::nullopt, std::string(c.title))) << "gone with the window";
    }
}

TEST_F(Forms, TextsComeFromTheLanguageFile) {
    const std::string folder = "C:\\Prog";
    ASSERT_TRUE(platform::ForceDirectories(folder));
    // StartupMessage3 contains %s. The expected text shows it is filled with the same program name
    // the English text uses.
    ASSERT_TRUE(platform::WriteFileBytes(
        folder + "\\German.ini", "[Monitor]\r\nStartupMessage1=hat sich in den Autostart eingetragen.\r\n"
                                 "StartupMessage3=Mit dem %s Autostart-Manager pr\xC3\xBC"
                                 "fen\r\n"));
    ASSERT_TRUE(LoadLanguageFile(folder, 3));
    auto form = Make(TFindingKind::fkStartup, "Chat");
    // The texts are copied before LoadLanguageFile is called again. That call comes before any
    // check, so a failing check cannot skip it.
    const QStringList texts = form->Texts();
    LoadLanguageFile(folder, 1);
    EXPECT_TRUE(texts.contains("hat sich in den Autostart eingetragen.")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains(QString::fromUtf8("Mit dem Vandrel Autostart-Manager pr\xC3\xBC"
                                                 "fen")));
    EXPECT_TRUE(texts.contains("Don't show startup notifications")) << "missing keys keep the English text";
}

TEST_F(Forms, DontShowCaptionWritesAtOnceCloseAndLinksWriteTheNegation) {
    auto form = Make(TFindingKind::fkStartup, "Chat");
    form->Present();
    // Clicking the box only checks it; the switch is written later by the caption, Close or a
    // link.
    QTest::mouseClick(form->DontShowBox(), Qt::LeftButton);
    EXPECT_TRUE(form->DontShowBox()->isChecked());
    EXPECT_TRUE(Switch("StartupNotifier")) << "the box alone writes nothing yet";
    // Trace: the box is checked, so this click unchecks it and writes the negation of false, which
    // is true. The next click checks the box and writes false.
    QTest::mouseClick(form->DontShowCaption(), Qt::LeftButton);
    EXPECT_FALSE(form->DontShowBox()->isChecked()) << "the caption toggles the box";
    EXPECT_TRUE(Switch("StartupNotifier"));
    QTest::mouseClick(form->DontShowCaption(), Qt::LeftButton);
    EXPECT_FALSE(Switch("StartupNotifier")) << "and writes the switch at once";
    // With the box unchecked, Close writes true. This shows Close writes the box's negation and
    // not simply false.
    form->DontShowBox()->setChecked(false);
    QTest::mouseClick(form->CloseButton(), Qt::LeftButton);
    EXPECT_TRUE(Switch("StartupNotifier")) << "Close writes the negation of the box";
    EXPECT_TRUE(started.empty());

    // A link writes the switch, starts the main program with its tool and fades the window out.
    auto ext = Make(TFindingKind::fkExtension, "Coupon Finder");
    bool finished = false;
    QObject::connect(ext.get(), &TNotifyForm::finished, [&] { finished = true; });
    ext->Present();
    // The box is checked, so the link writes false to NewToolbarNotifier before it starts the
    // uninstaller and fades out.
    ext->DontShowBox()->setChecked(true);
    QTest::mouseClick(ext->Link(), Qt::LeftButton);
    EXPECT_FALSE(Switch("NewToolbarNotifier"));
    EXPECT_EQ(started, std::vector<TMainSwitch>{TMainSwitch::msUninstaller});
    // finished is emitted only once the fade-out completes, which may take up to 5 s here.
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 5000));

    auto startup = Make(TFindingKind::fkStartup, "Chat");
    startup->Present();
    // Each kind's link starts its own tool: the start-up window starts the start-up manager, and
    // the new-program window starts the uninstaller.
    QTest::mouseClick(startup->Link(), Qt::LeftButton);
    EXPECT_EQ(started.back(), TMainSwitch::msStartupManager);
    auto app = Make(TFindingKind::fkNewProgram, "Paint");
    app->Present();
    QTest::mouseClick(app->Link(), Qt::LeftButton);
    EXPECT_EQ(started.back(), TMainSwitch::msUninstaller);
}

TEST_F(Forms, FadesInOverSixteenStepsAndOutAfterItsTime) {
    std::vector<int> alphas;
    for (int i = 0; i < 16; ++i)
        alphas.push_back(FadeAlpha(i));
    EXPECT_EQ(alphas.front(), 15);
    EXPECT_EQ(alphas[1], 31);
    EXPECT_EQ(alphas.back(), 255);

    auto form = CreateCacheForm("150.00 MB", actions);
    bool finished = false;
    QObject::connect(form.get(), &TNotifyForm::finished, [&] { finished = true; });
    form->Present();
    // Present starts near transparent and must reach full opacity within 3 s.
    EXPECT_LT(form->windowOpacity(), 0.1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->windowOpacity() > 0.99; }, 3000));
    // After 5 s the cache window, with a lifetime of 10 s, must still be open. It then has 9 s
    // more to finish.
    QTest::qWait(5000);
    EXPECT_FALSE(finished) << "the cache window stays 10 seconds";
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 9000));
    EXPECT_TRUE(Switch("CacheNotifier")) << "going by itself writes no switch";
    EXPECT_TRUE(started.empty());
}

TEST_F(Forms, CacheAndUninstallButtons) {
    auto cache = CreateCacheForm("150.00 MB", actions);
    cache->Present();
    // With the box checked, Yes starts the main program with msRun and writes false to
    // CacheNotifier.
    cache->DontShowBox()->setChecked(true);
    QTest::mouseClick(cache->YesButton(), Qt::LeftButton);
    EXPECT_EQ(started, std::vector<TMainSwitch>{TMainSwitch::msRun});
    EXPECT_FALSE(Switch("CacheNotifier"));

    TFinding gone = Finding(TFindingKind::fkRemovedProgram, "{90150000-0011-0000-0000-0000000FF1CE}");
    gone.subKey = "{90150000-0011-0000-0000-0000000FF1CE}";
    auto form = CreateFindingForm(gone, actions);
    form->Present();
    QLabel* name = nullptr;
    // This scans every label for the exact name; if several match, the last one is kept.
    for (QLabel* l : form->findChildren<QLabel*>())
        if (l->text() == "{90150000-0011-0000-0000-0000000FF1CE}")
            name = l;
    ASSERT_TRUE(name);
    // A name containing a brace is shown at point size 10.
    EXPECT_EQ(name->font().pointSize(), 10) << "a name with a brace is shown smaller";

    // No asks through confirm. With confirmAnswer false the window stays, and the question is
    // recorded once.
    QTest::mouseClick(form->NoButton(), Qt::LeftButton);
    EXPECT_EQ(asked.size(), 1);
    EXPECT_TRUE(form->isVisible()) << "answered no: the window stays";
    // Yes stores the removed entry's subKey in kValueCheckUninstall and starts the uninstaller.
    QTest::mouseClick(form->YesButton(), Qt::LeftButton);
    EXPECT_EQ(RegReadString(kSettingsRoot, kSettingsKey, kValueCheckUninstall), gone.subKey);
    EXPECT_EQ(started.back(), TMainSwitch::msUninstaller);

    auto other = Make(TFindingKind::fkRemovedProgram, "Chat");
    other->Present();
    confirmAnswer = true;
    // With confirm answering true, No closes the window. started still holds only msRun and
    // msUninstaller from earlier, so Cancel started nothing.
    QTest::mouseClick(other->NoButton(), Qt::LeftButton);
    EXPECT_FALSE(other->isVisible());
    EXPECT_EQ(started.size(), 2u) << "Cancel starts nothing";
}

// Not a check: the windows as the user sees them, for the screenshot script (build/screenshots).
TEST_F(Forms, Screenshots) {
    const QString dir = QString(VANDREL_SCREENSHOT_DIR) + "/notifications";
    ASSERT_TRUE(QDir().mkpath(dir));
    TFinding app = Finding(TFindingKind::fkNewProgram, "Paint Studio 3");
    app.publisher = "Acme Graphics Ltd.";
    TFinding chrome = Finding(TFindingKind::fkExtension, "Coupon Finder");
    chrome.browser = TBrowser::brChrome;
    TFinding ie = Finding(TFindingKind::fkExtension, "Shopping Helper Toolbar");
    TFinding gone = Finding(TFindingKind::fkRemovedProgram, "Photo Viewer 1.2");
    struct Shot {
        const char* file;
        std::unique_ptr<TNotifyForm> form;
    } shots[] = {
        {"startup", Make(TFindingKind::fkStartup, "Chat Client")},
        {"new-program", CreateFindingForm(app, actions)},
        {"extension-chrome", CreateFindingForm(chrome, actions)},
        {"extension-ie", CreateFindingForm(ie, actions)},
        {"cache", CreateCacheForm("734.52 MB", actions)},
        {"uninstall", CreateFindingForm(gone, actions)},
    };
    for (Shot& s : shots) {
        s.form->Present();
        // Present starts the fade near transparent, so opacity is forced to full before the grab.
        // Otherwise the image would show a faint window.
        s.form->setWindowOpacity(1.0);
        // The window is rendered to an image and saved as a PNG. A failed save is only a non-fatal
        // EXPECT, so the remaining shots are still taken.
        EXPECT_TRUE(s.form->grab().save(dir + "/" + s.file + ".png")) << s.file;
        s.form->close();
    }
}

} // namespace

// The result page's main buttons: what UpdateMainButtons decides from the items and the download batch.

#include "scan/ResultPage.h"

#include <gtest/gtest.h>

namespace {

using matching::DecideMainButtons;
using matching::TMainButtonsAction;
using matching::TMainButtonsInput;
using Stage = matching::TfrmResultCurrentStage;
using A = TMainButtonsAction;

// `DecideMainButtons` is checked as a pure function over a table. `c`, `u` and `w` are the
// checked-ready, unchecked-ready and downloading counts. In these rows, a downloading stage with
// nothing left running moves to `csDownloaded` and picks its action from the result. One failure
// out of two gives `maFailedSome` and all failed gives `maNoInternet`. A missing package triggers
// one `maRescan` and sets the notice flag; once the notice has been given, a failure is handled as
// usual. When more items are ticked than running, `ChangeButtons` is false and the buttons stay as
// they are.
TEST(MainButtons, Table) {
    struct Case {
        const char* name;
        int c, u, w;
        Stage stage;
        int failed, total;
        bool notFound, noticeGiven;
        // expected
        bool downloading, change, cancelAll, fixNow, links;
        Stage after;
        A action;
        bool resetFailed, noticeAfter;
    } cases[] = {
        {"empty list: all hidden", 0, 0, 0, Stage::csInitial, 2, 2, false, false, false, true, false, false,
         false, Stage::csInitial, A::maNone, true, false},
        {"fresh result, several ticked", 3, 1, 0, Stage::csInitial, 0, 0, false, false, false, true, false,
         true, true, Stage::csInitial, A::maNone, false, false},
        {"one ticked: no select links", 1, 2, 0, Stage::csInitial, 0, 0, false, false, false, true, false,
         true, false, Stage::csInitial, A::maNone, false, false},
        {"nothing ticked: Fix Now still shown", 0, 3, 0, Stage::csInitial, 0, 0, false, false, false, true,
         false, true, false, Stage::csInitial, A::maNone, false, false},
        {"batch running", 0, 2, 2, Stage::csDownloading, 0, 2, false, false, true, true, true, false, false,
         Stage::csDownloading, A::maNone, false, false},
        {"downloads running, more ticked than running: buttons kept", 3, 0, 1, Stage::csDownloading, 0, 1,
         false, false, true, false, false, false, false, Stage::csDownloading, A::maNone, false, false},
        {"batch done: the downloaded view", 0, 2, 0, Stage::csDownloading, 0, 2, false, false, false, true,
         false, false, false, Stage::csDownloaded, A::maShowDownloaded, false, false},
        {"still downloaded later", 0, 2, 0, Stage::csDownloaded, 0, 0, false, false, false, true, false,
         false, false, Stage::csDownloaded, A::maShowDownloaded, false, false},
        {"some failed", 1, 1, 0, Stage::csDownloading, 1, 2, false, false, false, true, false, true, false,
         Stage::csDownloaded, A::maFailedSome, true, false},
        {"all failed: no internet", 2, 0, 0, Stage::csDownloading, 2, 2, false, false, false, true, false,
         true, true, Stage::csDownloaded, A::maNoInternet, true, false},
        {"a package not found: one new scan", 1, 0, 0, Stage::csDownloading, 0, 2, true, false, false, false,
         false, false, false, Stage::csDownloaded, A::maRescan, false, true},
        {"not found, notice given: the failure counts", 1, 0, 0, Stage::csDownloading, 1, 2, true, true,
         false, true, false, true, false, Stage::csDownloaded, A::maFailedSome, true, true},
        {"cancelled batch", 2, 0, 0, Stage::csDownloadCancelled, 0, 2, false, false, false, true, false, true,
         true, Stage::csDownloadCancelled, A::maNone, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMainButtonsInput in;
        in.CheckedReady = c.c;
        in.UncheckedReady = c.u;
        // `w` feeds `Downloading`: any running download (`w` of 1 or 2 in the table) makes the
        // output report Downloading.
        in.Downloading = c.w;
        in.Stage = c.stage;
        in.DownloadFailed = c.failed;
        in.DownloadTotal = c.total;
        in.PackageNotFound = c.notFound;
        in.NotFoundNoticeGiven = c.noticeGiven;
        const matching::TMainButtons out = DecideMainButtons(in);
        EXPECT_EQ(out.Downloading, c.downloading);
        EXPECT_EQ(out.ChangeButtons, c.change);
        // `CancelAll`, `FixNow` and `SelectLinks` are compared only when `ChangeButtons` is true,
        // since the table gives no values for them otherwise. In these rows the select links
        // appear whenever two or more items are ticked and nothing is downloading.
        if (out.ChangeButtons) {
            EXPECT_EQ(out.CancelAll, c.cancelAll);
            EXPECT_EQ(out.FixNow, c.fixNow);
            EXPECT_EQ(out.SelectLinks, c.links);
        }
        EXPECT_EQ(out.Stage, c.after);
        EXPECT_EQ(out.Action, c.action);
        // The empty list row expects the failed count to be reset even though it is 2 of 2, so a
        // stale failure is not carried into a later batch.
        EXPECT_EQ(out.ResetDownloadFailed, c.resetFailed);
        EXPECT_EQ(out.NotFoundNoticeGiven, c.noticeAfter);
    }
}

} // namespace

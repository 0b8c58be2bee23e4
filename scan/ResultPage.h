#pragma once
// The result page's rules without widgets: what "UpdateMainButtons" decides from the items' states and
// the download batch (which buttons show, what the page does next), and the install button's rule.
// The GUI's result page applies the decision; the tests read it as a table.

#include <cstdint>

namespace matching {

// Where the page's download batch stands.
enum class TfrmResultCurrentStage { csInitial, csDownloading, csDownloadCancelled, csDownloaded };

struct TMainButtonsInput {
    int CheckedReady = 0;   // C: ticked and riReady
    int UncheckedReady = 0; // U: unticked and riReady
    int Downloading = 0;    // W: riDownloading
    TfrmResultCurrentStage Stage = TfrmResultCurrentStage::csInitial;
    int DownloadFailed = 0; // downloads of the batch that failed
    int DownloadTotal = 0;  // packages in the batch
    bool PackageNotFound = false;
    bool NotFoundNoticeGiven = false;
};

// What the page does once the buttons are set.
enum class TMainButtonsAction {
    maNone,
    maRescan,        // a package was not found: the scan tab and a new scan (the notice is now given)
    maFailedSome,    // message Engine/FailedSome
    maNoInternet,    // every download failed: the server test, then the no-internet page
    maShowDownloaded // the batch is done: hide the riReady items, the "downloaded" totals
};

struct TMainButtons {
    bool Downloading = false; // W > 0: the "downloading" hint, install buttons hidden; else unblock
    // Visibility of "Cancell All", "Fix Now" and the select links; unchanged when ChangeButtons is false.
    bool ChangeButtons = false;
    bool CancelAll = false, FixNow = false, SelectLinks = false;
    TfrmResultCurrentStage Stage = TfrmResultCurrentStage::csInitial; // the stage afterwards
    bool ResetDownloadFailed = false;
    bool NotFoundNoticeGiven = false; // afterwards
    TMainButtonsAction Action = TMainButtonsAction::maNone;
};

TMainButtons DecideMainButtons(const TMainButtonsInput& in);

} // namespace matching

#include "scan/ResultPage.h"

namespace matching {

TMainButtons DecideMainButtons(const TMainButtonsInput& in) {
    TMainButtons out;
    out.Downloading = in.Downloading > 0;
    out.Stage = in.Stage;
    out.NotFoundNoticeGiven = in.NotFoundNoticeGiven;
    const int c = in.CheckedReady, u = in.UncheckedReady, w = in.Downloading;
    if (c == 0 && w == 0 && u == 0) {
        out.ChangeButtons = true; // all hidden
        out.ResetDownloadFailed = true;
        return out;
    }
    if (c < w) {
        out.ChangeButtons = true;
        out.CancelAll = true;
        return out;
    }
    if (w != 0)
        return out;
    if (out.Stage == TfrmResultCurrentStage::csDownloading)
        out.Stage = TfrmResultCurrentStage::csDownloaded;
    if (in.PackageNotFound && !in.NotFoundNoticeGiven) {
        out.NotFoundNoticeGiven = true;
        out.Action = TMainButtonsAction::maRescan;
        return out;
    }
    out.ChangeButtons = true;
    out.FixNow = true;
    out.SelectLinks = c > 1;
    if (in.DownloadFailed > 0) {
        out.Action = in.DownloadFailed < in.DownloadTotal ? TMainButtonsAction::maFailedSome
                                                          : TMainButtonsAction::maNoInternet;
        out.ResetDownloadFailed = true;
    } else if (out.Stage == TfrmResultCurrentStage::csDownloaded) {
        out.FixNow = false;
        out.SelectLinks = false;
        out.Action = TMainButtonsAction::maShowDownloaded;
    }
    return out;
}

} // namespace matching

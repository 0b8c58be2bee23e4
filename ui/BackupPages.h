#pragma once
// The simple backup pages of the driver page control: the list of backup sets (tsBackup, or tsBackupEmpty
// without any), and one set's drivers to restore (tsBackupSelect). Restoring runs the backup jobs with the
// wait sheet in its restore mode.
//
// Threads: GUI thread only; the jobs' reports arrive through TMainThread::Synchronize.

#include "scan/DriverResult.h"

#include <QObject>

#include <string>

class QLabel;
class QListWidget;
class QPushButton;
class QWidget;
class TfrmMain;

class TBackupPages : public QObject {
    Q_OBJECT
public:
    explicit TBackupPages(TfrmMain& pages);

    QWidget* EmptySheet() const { return empty_; }
    QWidget* SetsSheet() const { return sets_; }
    QWidget* SelectSheet() const { return select_; }
    QListWidget* SetList() const { return setList_; }
    QListWidget* ItemList() const { return itemList_; }

    // The list of sets, or the empty sheet.
    void ShowBackups();
    // Loads the set selected in the list and shows its drivers.
    void OpenSelectedSet();
    // Restores the ticked drivers of the open set.
    void RestoreSelected();

signals:
    void jobDone();

private:
    void JobCallback(TDriverResultStatus status, const std::string& name, int32_t current, int32_t total,
                     bool& cancel, bool restoring);

    TfrmMain& pages_;
    QWidget* empty_ = nullptr;
    QWidget* sets_ = nullptr;
    QWidget* select_ = nullptr;
    QListWidget* setList_ = nullptr;
    QListWidget* itemList_ = nullptr;
    QLabel* setTitle_ = nullptr;
};

#pragma once
// The archive plug-in's two pages: CarchivepagePage, "System
// Archive/Restore" (the archive folder, its archives, Archive, Restore and
// Delete as the page's test, the information box) and CarchivepageAdvanced,
// "System Archive/Restore Advanced" (which items take part and their
// folders). The work itself is CArchiver (Archiver.h).
//
// Threads: the run (DoRunTest) is on the main page's test thread; what it
// needs of the windows (the folder, the selection, the items, the list) is
// read and changed on the window thread. Lines of the information box are
// kept under a lock and shown on the window thread.
#include <QPointer>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Archiver.h"
#include "reportkit/CardPair.h"
#include "rigbench/Rigbench.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace archivepage {

class CarchivepagePage;

enum : UINT {
    kDlgMain = 4001,
    kIdFolder = 4001,
    kIdBrowse = 4002,
    kIdList = 4003,
    kIdArchive = 4004,
    kIdRestore = 4005,
    kIdDelete = 4006,
    kIdAdvanced = 4007,
    kIdInfo = 4008,
    kIdShowInfo = 4009,

    kDlgAdvanced = 4002,
    kIdFinished = 1,
    kIdCancel = 2,
    kIdSpoolerItem = 4101,
    kIdEngineItem = 4102,
    kIdLayoutsItem = 4103,
    kIdRipItem = 4104,
    kIdSpoolerFolder = 4105,
    kIdEngineFolder = 4106,
    kIdRipFolder = 4107,
    kIdSpoolerBrowse = 4108,
    kIdEngineBrowse = 4109,
    kIdRipBrowse = 4110,
};

// Bits of the found and expected folders.
enum : unsigned { kFoundSpooler = 1, kFoundEngine = 2, kFoundRip = 4 };

class CarchivepageAdvanced : public CComponentTest {
public:
    explicit CarchivepageAdvanced(QWidget* parent);
    ~CarchivepageAdvanced() override;

    void SetMainPage(CarchivepagePage* page) { m_pMainPage = page; }

    BOOL OnInitDialog() override;
    BOOL OnApply() override;
    void EnableButtons(int enable) override;
    void OnUpdateContent(int reset, CComponentStart* start) override;
    // Sets the boxes from the flags; on the visible page finds what is
    // missing (everything when forced). Returns 1.
    int Refresh(int force);
    // Finished: OnApply, then Cancel; Cancel: back to the main page.
    void OnFinished();
    void OnCancel();
    // Looks up the folders still missing (all when forced) and shows what
    // it finds.
    void DetectFolders(int force);

    // The items of a run: a box counts while it is enabled and checked.
    ArchiveItems Items() const;
    unsigned GetFoundFolders() const { return m_Found; }
    unsigned GetExpectedFolders() const { return m_Expected; }
    // A folder edit's folder ("" for its placeholder).
    std::string Folder(UINT editId) const;
    void ShowFolder(UINT editId, const std::string& folder);

private:
    void Browse(UINT editId);

    CarchivepagePage* m_pMainPage = nullptr;
    bool m_DoOstrel = false, m_DoSerrat = false, m_DoLayouts = false, m_DoRip = false;
    unsigned m_Found = 0;
    unsigned m_Expected = kFoundSpooler | kFoundEngine;
};

class CarchivepagePage : public reportkit::CCardPairPage, private IArchiveHostC {
public:
    explicit CarchivepagePage(QWidget* parent);
    ~CarchivepagePage() override;

    BOOL OnInitDialog() override;
    BOOL OnApply() override;
    void EnableButtons(int enable) override;
    void OnUpdateContent(int reset, CComponentStart* start) override;
    KxErrors::KxErrorT DoRunTest() override;

    // The buttons: the operation, then the host's start.
    void OnOperation(int operation);
    void SetOperation(int operation) { m_Operation = operation; }
    void OnAdvanced();
    // The archive folder shown (string 10 when empty) and the archives
    // listed again.
    void SetArchiveFolder(const std::string& folder);
    std::string GetArchiveFolder() const;
    void ListArchives();
    bool ArchivesPresent() const { return m_bArchivesPresent; }
    // The default archive folder: the engine's data folder + "/Engine
    // Archive"; 9205 when the registry names none.
    KxErrors::KxErrorT GetArchivePath(std::string& folder);

    std::string GetInfoText() const;
    CarchivepageAdvanced* GetAdvancedPage() const { return m_pAdvanced; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // IArchiveHostC
    void Append(const std::string& line) override;
    bool AskYesNo(const std::string& text) override;

    void ClearInfo();
    void ShowInfo();
    // Runs fn on the window thread (at once when already there); false when
    // the call had not begun a while after the test's end (it is then not
    // made).
    bool OnWindowThread(const std::function<void()>& fn);

    QPointer<CarchivepageAdvanced> m_pAdvanced;
    QLineEdit* m_pFolder = nullptr;
    QListWidget* m_pList = nullptr;
    QPlainTextEdit* m_pInfo = nullptr;
    QPushButton* m_pArchive = nullptr;
    QPushButton* m_pRestore = nullptr;
    QPushButton* m_pDelete = nullptr;
    QPushButton* m_pAdvancedButton = nullptr;
    std::atomic<int> m_Operation{kOpNone};
    std::atomic<bool> m_bArchivesPresent{false};
    mutable std::mutex m_InfoLock;
    std::string m_InfoText;
    std::atomic<bool> m_bInfoPending{false};
    // Whether the page window is visible, for the run's thread.
    std::atomic<bool> m_bVisible{false};
};

} // namespace archivepage

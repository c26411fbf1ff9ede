#pragma once
// Tool tips for whole dialogs and property pages.
//
// A dialog derived from CToolTipDlg, or a page derived from
// CToolTipPropertyPage, owns one tool-tip control (made on first need) and
// registers its controls as tools. The application, a CToolTipApp, hands
// every event of the active such window (or of its children) to that
// window's control, which shows the tool's tip; so tips appear inside modal
// loops too. The active window is the last one the mouse moved over or that
// was shown; destroying it, or deleting its control, clears it.
#include <QApplication>
#include <QDialog>
#include <QRect>
#include <QWidget>
#include <map>

#include "KxCString.h"
#include "KxErrors.h"
#include "KxUiTypes.h"

enum : int { KX_SW_HIDE = 0, KX_SW_SHOW = 5 };

// The tool-tip control: a set of tools (a window, its tip, an optional
// area and an id) and the showing of a tool's tip for the events relayed.
class CToolTipCtrl {
public:
    CToolTipCtrl() = default;
    CToolTipCtrl(const CToolTipCtrl&) = delete;
    CToolTipCtrl& operator=(const CToolTipCtrl&) = delete;

    BOOL Create(QWidget* owner, DWORD style);
    BOOL IsCreated() const { return m_pOwner != nullptr; }
    void Activate(BOOL active) { m_bActive = active; }
    BOOL AddTool(QWidget* tool, const char* text, const QRect* rect, UINT id);
    void DelTool(QWidget* tool, UINT id);
    // The tip of a tool, or null when it has none.
    const char* GetToolText(QWidget* tool) const;
    // Shows the tip of the tool under a tool-tip event; TRUE when shown.
    BOOL RelayEvent(QObject* receiver, QEvent* event);
    unsigned RelayedCount() const { return m_nRelayed; }

private:
    struct ToolT {
        KxCString text;
        QRect rect;
        bool hasRect = false;
    };
    QWidget* m_pOwner = nullptr;
    DWORD m_Style = 0;
    BOOL m_bActive = FALSE;
    std::map<std::pair<QWidget*, UINT>, ToolT> m_Tools;
    unsigned m_nRelayed = 0;
};

class CToolTipDlg;
class CToolTipPropertyPage;

class CToolTipCommon {
public:
    CToolTipCommon() = default;
    // A copy starts without a control.
    CToolTipCommon(const CToolTipCommon&) {}
    CToolTipCommon& operator=(const CToolTipCommon&) { return *this; }
    virtual ~CToolTipCommon();

    virtual KxErrors::KxErrorT GetToolTipCtrl(CToolTipCtrl** out, DWORD style) = 0;
    // The window this is.
    virtual QWidget* ToolTipWindow() = 0;

protected:
    KxErrors::KxErrorT AddTool(QWidget* tool, const char* text, const QRect* rect = nullptr,
                               UINT toolId = 0);
    KxErrors::KxErrorT AddTool(QWidget* tool, UINT textId, const QRect* rect = nullptr,
                               UINT toolId = 0);
    KxErrors::KxErrorT DelTool(QWidget* tool, UINT toolId = 0);
    KxErrors::KxErrorT GetToolTipCtrl(QWidget* owner, CToolTipCtrl** out, DWORD style);
    void ReleaseToolTip();
    BOOL SetToolTip(QWidget* window);
    // What dialogs and pages share: showing (active while shown) and the
    // mouse making the window active.
    BOOL ShowToolTipWindow(int command);
    void NoteEvent(const QEvent* event);

public:
    CToolTipCtrl* GetToolTipCtrl() const { return m_pToolTipCtrl; }

private:
    friend class CToolTipApp;
    CToolTipCtrl* m_pToolTipCtrl = nullptr;
};

class CToolTipDlg : public QDialog, public CToolTipCommon {
public:
    explicit CToolTipDlg(QWidget* parent = nullptr);
    ~CToolTipDlg() override;

    KxErrors::KxErrorT GetToolTipCtrl(CToolTipCtrl** out, DWORD style) override;
    QWidget* ToolTipWindow() override { return this; }
    using CToolTipCommon::AddTool;
    using CToolTipCommon::DelTool;
    using CToolTipCommon::GetToolTipCtrl;
    BOOL ShowWindow(int command);

protected:
    bool event(QEvent* event) override;
};

class CToolTipPropertyPage : public QWidget, public CToolTipCommon {
public:
    explicit CToolTipPropertyPage(QWidget* parent = nullptr);
    ~CToolTipPropertyPage() override;

    KxErrors::KxErrorT GetToolTipCtrl(CToolTipCtrl** out, DWORD style) override;
    QWidget* ToolTipWindow() override { return this; }
    using CToolTipCommon::AddTool;
    using CToolTipCommon::DelTool;
    using CToolTipCommon::GetToolTipCtrl;
    BOOL ShowWindow(int command);

protected:
    bool event(QEvent* event) override;
};

class CToolTipApp : public QApplication {
public:
    CToolTipApp(int& argc, char** argv, const char* appName = nullptr,
                DWORD defaultToolTipStyle = 0);
    ~CToolTipApp() override;

    // The active window (null: none); a window that is not a tool-tip
    // dialog or page clears it and is logged. Returns the previous one.
    static QWidget* SetToolTip(QWidget* window);
    static QWidget* GetActiveToolTipWnd();
    static DWORD GetDefaultToolTipStyle() { return m_dwDefaultToolTipStyle; }

    // The message filter: events for the active window or its children go
    // to its tool-tip control, then on as usual.
    virtual bool ProcessMessageFilter(QObject* receiver, QEvent* event);
    bool notify(QObject* receiver, QEvent* event) override;

private:
    friend class CToolTipCommon;
    static CToolTipCommon* volatile m_pActiveToolTipWnd;
    static DWORD m_dwDefaultToolTipStyle;
};

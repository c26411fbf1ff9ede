#pragma once
// CReportTreeView: a Qt tree widget that shows a CReportTree. It rebuilds
// itself on the window thread whenever the model reports a change (from any
// thread), keeping the model's expanded flags, its selected item (an item
// the operator makes current becomes the model's selected item) and the
// items' colours; images come from the page's image strip by index.
//
// The view does not own the model; the model must outlive the view or be
// detached with SetModel(nullptr).
#include <QIcon>
#include <QTreeWidget>
#include <atomic>
#include <vector>

#include "reportkit/ReportTree.h"

namespace reportkit {

class CReportTreeView : public QTreeWidget {
public:
    explicit CReportTreeView(QWidget* parent = nullptr);
    ~CReportTreeView() override;

    void SetModel(CReportTree* model);
    CReportTree* GetModel() const { return m_pModel; }
    // The image strip: index -> icon (kNoImage or an index beyond the
    // strip shows none).
    void SetImages(std::vector<QIcon> images);

    // Rebuilds at once (window thread).
    void Refresh();
    // The model item of a view item and back (null when none).
    CReportItem* ModelItem(const QTreeWidgetItem* item) const;
    QTreeWidgetItem* ViewItem(const CReportItem* item) const;
    // The model item at a point of the viewport (null on empty space).
    CReportItem* ModelItemAt(const QPoint& viewportPoint) const;

private:
    void AddChildren(QTreeWidgetItem* parent, const CReportItem& item);
    QTreeWidgetItem* MakeItem(const CReportItem& item);

    CReportTree* m_pModel = nullptr;
    std::vector<QIcon> m_Images;
    std::atomic<bool> m_bPending{false};
    bool m_bRebuilding = false;
};

} // namespace reportkit

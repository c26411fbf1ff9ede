/*
 * Mirrors a CReportTree in a Qt tree widget by rebuilding all view items. A model change runs the
 * handler set in SetModel(), which queues one Refresh() on the widget's thread. Each view item
 * stores the address of its model item, and this is the link for lookups in both directions.
 * Expanding, collapsing or choosing an item goes back to the model without a change report, as the
 * widget already shows it. m_bRebuilding blocks this way back while Refresh() itself causes such
 * signals.
 */
#include "reportkit/ReportTreeView.h"

#include <QHeaderView>
#include <QPointer>

namespace reportkit {

namespace {
constexpr int kItemRole = Qt::UserRole + 1;
}

CReportTreeView::CReportTreeView(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(true);
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        if (!m_bRebuilding && m_pModel) {
            CReportItem* model = ModelItem(item);
            // The model may have dropped the item while the rebuild is still queued, so the stored
            // address is looked up before use.
            if (m_pModel->Contains(model)) m_pModel->Expand(model, true, false);
        }
    });
    connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (!m_bRebuilding && m_pModel) {
            CReportItem* model = ModelItem(item);
            // When no item is current the pointer is null and Contains() is false, so the model
            // keeps its selection.
            if (m_pModel->Contains(model)) m_pModel->SelectItem(model, false);
        }
    });
    connect(this, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) {
        if (!m_bRebuilding && m_pModel) {
            CReportItem* model = ModelItem(item);
            if (m_pModel->Contains(model)) m_pModel->Expand(model, false, false);
        }
    });
}

CReportTreeView::~CReportTreeView() {
    if (m_pModel) m_pModel->SetChangeHandler({});
}

void CReportTreeView::SetModel(CReportTree* model) {
    if (m_pModel) m_pModel->SetChangeHandler({});
    m_pModel = model;
    if (m_pModel) {
        QPointer<CReportTreeView> self(this);
        m_pModel->SetChangeHandler([self, this] {
            // Many changes in a row give one rebuild.
            if (!self || m_bPending.exchange(true)) return;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Cleared before the rebuild, so that a change arriving during Refresh()
                    // queues another one; cleared afterwards, that change could go unseen.
                    m_bPending = false;
                    Refresh();
                },
                Qt::QueuedConnection);
        });
    }
    Refresh();
}

void CReportTreeView::SetImages(std::vector<QIcon> images) {
    m_Images = std::move(images);
    // Icons are assigned only when view items are made, so new images need a rebuild.
    Refresh();
}

QTreeWidgetItem* CReportTreeView::MakeItem(const CReportItem& item) {
    auto* view = new QTreeWidgetItem(QStringList(QString::fromStdString(item.GetText())));
    view->setData(0, kItemRole, QVariant::fromValue<qulonglong>(reinterpret_cast<quintptr>(&item)));
    const int image = item.GetImage();
    if (image >= 0 && static_cast<std::size_t>(image) < m_Images.size())
        view->setIcon(0, m_Images[static_cast<std::size_t>(image)]);
    if (item.GetColour() != kDefaultColour) {
        const ColourT c = item.GetColour();
        // Red is the low byte: kRed, 0x000000FF, gives QColor(255, 0, 0). The top byte is ignored
        // here, and white, 0x00FFFFFF, still differs from kDefaultColour.
        view->setForeground(0, QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)));
    }
    return view;
}

void CReportTreeView::AddChildren(QTreeWidgetItem* parent, const CReportItem& item) {
    for (const auto& child : item.Children()) {
        QTreeWidgetItem* view = MakeItem(*child);
        // The item must be in the widget before setExpanded(), which has no effect on a detached
        // item; Refresh() likewise adds each top-level item before its children.
        parent->addChild(view);
        AddChildren(view, *child);
        if (child->IsExpanded()) view->setExpanded(true);
    }
}

void CReportTreeView::Refresh() {
    const CReportItem* selected = m_pModel ? m_pModel->GetSelectedItem() : nullptr;
    // With nothing selected in the model, the widget's current item is kept instead. Its address
    // must be read before clear() deletes the view items.
    if (!selected)
        if (QTreeWidgetItem* current = currentItem()) selected = ModelItem(current);
    m_bRebuilding = true;
    setUpdatesEnabled(false);
    clear();
    if (m_pModel) {
        auto lock = m_pModel->Lock();
        for (const auto& top : m_pModel->TopLevel()) {
            QTreeWidgetItem* view = MakeItem(*top);
            addTopLevelItem(view);
            AddChildren(view, *top);
            if (top->IsExpanded()) view->setExpanded(true);
        }
        // The address was taken before this lock, and the item may be gone since; then no item is
        // made current.
        if (selected && m_pModel->Contains(selected))
            if (QTreeWidgetItem* again = ViewItem(selected)) setCurrentItem(again);
    }
    setUpdatesEnabled(true);
    m_bRebuilding = false;
}

// Returns the stored address without checking it. Until the next rebuild it may belong to a
// deleted item, so ask the model's Contains() before reading through it.
CReportItem* CReportTreeView::ModelItem(const QTreeWidgetItem* item) const {
    if (!item) return nullptr;
    return reinterpret_cast<CReportItem*>(
        static_cast<quintptr>(item->data(0, kItemRole).toULongLong()));
}

QTreeWidgetItem* CReportTreeView::ViewItem(const CReportItem* item) const {
    if (!item) return nullptr;
    // Goes through the view items one by one, so the cost grows with the size of the tree.
    for (QTreeWidgetItemIterator it(const_cast<CReportTreeView*>(this)); *it; ++it)
        if (ModelItem(*it) == item) return *it;
    return nullptr;
}

CReportItem* CReportTreeView::ModelItemAt(const QPoint& viewportPoint) const {
    return ModelItem(itemAt(viewportPoint));
}

} // namespace reportkit

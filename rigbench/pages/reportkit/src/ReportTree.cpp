/*
 * Holds the report items and changes them under one recursive lock. Each parent owns its children,
 * and the top-level items hang below m_Root, which the public walk never returns as a parent. A
 * change that the view can show is made in an inner scope, and Changed() then runs the handler
 * after that scope has given up its hold on the lock. Deletions also clear the selection if its
 * item went with them. Searches and counts use a list of pending items in place of recursion.
 */
#include "reportkit/ReportTree.h"

#include <algorithm>

namespace reportkit {

CReportItem::~CReportItem() {
    std::vector<std::unique_ptr<CReportItem>> pending = std::move(m_Children);
    while (!pending.empty()) {
        // Each item hands its children to `pending` before it is destroyed, so its own destructor
        // finds none and the call depth stays the same however deep the tree is.
        std::unique_ptr<CReportItem> item = std::move(pending.back());
        pending.pop_back();
        for (auto& child : item->m_Children)
            pending.push_back(std::move(child));
        // The moves leave null pointers in the list; without this the item's destructor would take
        // them up and dereference them.
        item->m_Children.clear();
    }
}

CReportItem* CReportItem::GetParent() const {
    // The hidden root has no parent of its own.
    return m_pParent && m_pParent->m_pParent ? m_pParent : nullptr;
}

CReportItem* CReportItem::GetFirstChild() const {
    return m_Children.empty() ? nullptr : m_Children.front().get();
}

CReportItem* CReportItem::GetNextSibling() const {
    if (!m_pParent) return nullptr;
    // Searches the parent's list from the start each time, so stepping through a long level this
    // way costs quadratic time; Children() avoids that. No lock is taken here, so the caller must
    // hold it.
    const auto& list = m_pParent->m_Children;
    auto it =
        std::find_if(list.begin(), list.end(), [this](const auto& p) { return p.get() == this; });
    if (it == list.end() || ++it == list.end()) return nullptr;
    return it->get();
}

CReportTree::CReportTree() = default;

CReportItem* CReportTree::InsertItem(const std::string& text, int image, int selectedImage,
                                     CReportItem* parent) {
    CReportItem* item = nullptr;
    {
        auto lock = Lock();
        CReportItem* owner = parent ? parent : &m_Root;
        // The constructor is private with CReportTree as friend, which rules out std::make_unique.
        std::unique_ptr<CReportItem> made(new CReportItem());
        made->m_Text = text;
        made->m_Image = image;
        made->m_SelectedImage = selectedImage;
        made->m_pParent = owner;
        item = made.get();
        owner->m_Children.push_back(std::move(made));
    }
    Changed();
    return item;
}

void CReportTree::SetItemText(CReportItem* item, const std::string& text) {
    if (!item) return;
    {
        auto lock = Lock();
        item->m_Text = text;
    }
    Changed();
}

void CReportTree::SetItemImage(CReportItem* item, int image, int selectedImage) {
    if (!item) return;
    {
        auto lock = Lock();
        item->m_Image = image;
        item->m_SelectedImage = selectedImage;
    }
    Changed();
}

void CReportTree::SetItemColor(CReportItem* item, ColourT colour) {
    if (!item) return;
    {
        auto lock = Lock();
        item->m_Colour = colour;
    }
    Changed();
}

void CReportTree::SetItemData(CReportItem* item, intptr_t data) {
    if (!item) return;
    // No change report: the view does not show the data word.
    auto lock = Lock();
    item->m_Data = data;
}

void CReportTree::Expand(CReportItem* item, bool expanded, bool notify) {
    if (!item) return;
    {
        auto lock = Lock();
        item->m_bExpanded = expanded;
    }
    if (notify) Changed();
}

void CReportTree::SelectItem(CReportItem* item, bool notify) {
    {
        auto lock = Lock();
        m_pSelected = item;
    }
    if (notify) Changed();
}

CReportItem* CReportTree::GetSelectedItem() const {
    auto lock = Lock();
    return m_pSelected;
}

// Compares addresses only and never reads through `item`, so it can be asked about a pointer whose
// item may already be deleted. The hidden root itself does not count as contained.
bool CReportTree::Contains(const CReportItem* item) const {
    if (!item) return false;
    auto lock = Lock();
    std::vector<const CReportItem*> pending{&m_Root};
    while (!pending.empty()) {
        const CReportItem* at = pending.back();
        pending.pop_back();
        for (const auto& child : at->Children()) {
            if (child.get() == item) return true;
            pending.push_back(child.get());
        }
    }
    return false;
}

void CReportTree::DeleteItem(CReportItem* item) {
    // Only the hidden root has no parent, and it must not be deleted.
    if (!item || !item->m_pParent) return;
    {
        auto lock = Lock();
        auto& list = item->m_pParent->m_Children;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [item](const auto& p) { return p.get() == item; }),
                   list.end());
        // The selected item may have been anywhere in the deleted subtree, so the whole tree is
        // searched for it.
        if (!Contains(m_pSelected)) m_pSelected = nullptr;
    }
    Changed();
}

void CReportTree::DeleteChildren(CReportItem* item) {
    if (!item) return;
    {
        auto lock = Lock();
        item->m_Children.clear();
        if (!Contains(m_pSelected)) m_pSelected = nullptr;
    }
    Changed();
}

void CReportTree::DeleteAllItems() {
    {
        auto lock = Lock();
        m_Root.m_Children.clear();
        m_pSelected = nullptr;
    }
    Changed();
}

CReportItem* CReportTree::GetRootItem() const {
    auto lock = Lock();
    return m_Root.GetFirstChild();
}

std::size_t CReportTree::GetCount() const {
    auto lock = Lock();
    std::size_t n = 0;
    std::vector<const CReportItem*> pending{&m_Root};
    while (!pending.empty()) {
        const CReportItem* item = pending.back();
        pending.pop_back();
        // Counting children leaves the hidden root out: two top-level items, one of them with
        // three children, give 2 + 3 = 5.
        n += item->Children().size();
        for (const auto& child : item->Children())
            pending.push_back(child.get());
    }
    return n;
}

void CReportTree::SetChangeHandler(std::function<void()> handler) {
    auto lock = Lock();
    m_OnChange = std::move(handler);
}

void CReportTree::Changed() {
    std::function<void()> handler;
    {
        auto lock = Lock();
        // The handler is copied under the lock and called from the copy, so it may itself call the
        // tree or set another handler.
        handler = m_OnChange;
    }
    if (handler) handler();
}

} // namespace reportkit

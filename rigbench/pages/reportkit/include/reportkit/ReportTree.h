#pragma once
// CReportTree: the plain tree of items behind a results or status view of
// the test pages. Each item has a text, a normal and a selected image index
// into the view's image strip, a colour (kDefaultColour: the view's text
// colour), an item data word, an expanded flag and its children in order.
// The top-level items are the children of a hidden root.
//
// The view (a Qt tree widget) only shows the model: it rebuilds or refreshes
// itself when told through the change handler. A page's test thread may
// change the model while the window thread shows it: every operation of the
// tree takes the tree's lock; a reader that walks items (a view refreshing,
// a report being written) holds Lock() for the whole walk.
//
// Items are owned by their parent; a pointer to an item stays valid until
// the item or one of its ancestors is deleted.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace reportkit {

// A colour as red in the low byte, then green, then blue.
using ColourT = uint32_t;
constexpr ColourT kDefaultColour = 0xFFFFFFFFu;
constexpr ColourT kRed = 0x000000FFu;
// An item shown without an image.
constexpr int kNoImage = -1;

class CReportTree;

class CReportItem {
public:
    // Frees the subtree without recursion (a parsed text may nest deeply).
    ~CReportItem();
    CReportItem(const CReportItem&) = delete;
    CReportItem& operator=(const CReportItem&) = delete;

    const std::string& GetText() const { return m_Text; }
    int GetImage() const { return m_Image; }
    int GetSelectedImage() const { return m_SelectedImage; }
    ColourT GetColour() const { return m_Colour; }
    intptr_t GetData() const { return m_Data; }
    bool IsExpanded() const { return m_bExpanded; }

    CReportItem* GetParent() const; // null for a top-level item
    CReportItem* GetFirstChild() const;
    CReportItem* GetNextSibling() const;
    bool HasChildren() const { return !m_Children.empty(); }
    const std::vector<std::unique_ptr<CReportItem>>& Children() const { return m_Children; }

private:
    friend class CReportTree;
    CReportItem() = default;

    std::string m_Text;
    int m_Image = kNoImage;
    int m_SelectedImage = kNoImage;
    ColourT m_Colour = kDefaultColour;
    intptr_t m_Data = 0;
    bool m_bExpanded = false;
    CReportItem* m_pParent = nullptr; // the hidden root for top-level items
    std::vector<std::unique_ptr<CReportItem>> m_Children;
};

class CReportTree {
public:
    CReportTree();
    CReportTree(const CReportTree&) = delete;
    CReportTree& operator=(const CReportTree&) = delete;

    // Held by readers that walk the items (recursive: a walker may call
    // the tree's own operations).
    std::unique_lock<std::recursive_mutex> Lock() const {
        return std::unique_lock<std::recursive_mutex>(m_Lock);
    }

    // A new last child of `parent` (null: a new last top-level item).
    CReportItem* InsertItem(const std::string& text, int image, int selectedImage,
                            CReportItem* parent = nullptr);
    void SetItemText(CReportItem* item, const std::string& text);
    void SetItemImage(CReportItem* item, int image, int selectedImage);
    void SetItemColor(CReportItem* item, ColourT colour);
    void SetItemData(CReportItem* item, intptr_t data);
    // notify false: no change report (a view that expanded the item itself).
    void Expand(CReportItem* item, bool expanded = true, bool notify = true);
    // The item the view shows as its current one (null: none); notify
    // false: no change report (a view that took the item itself). A
    // deleted item is no longer selected.
    void SelectItem(CReportItem* item, bool notify = true);
    CReportItem* GetSelectedItem() const;
    // Whether the item is (still) in the tree.
    bool Contains(const CReportItem* item) const;
    // Deletes the item with its subtree / the item's children / every item.
    void DeleteItem(CReportItem* item);
    void DeleteChildren(CReportItem* item);
    void DeleteAllItems();

    CReportItem* GetRootItem() const; // the first top-level item, null when empty
    const std::vector<std::unique_ptr<CReportItem>>& TopLevel() const { return m_Root.m_Children; }
    // Items in the whole tree.
    std::size_t GetCount() const;

    // Called (on the changing thread, the tree's lock released) after
    // every change; a view posts itself a refresh from it.
    void SetChangeHandler(std::function<void()> handler);

private:
    void Changed();

    mutable std::recursive_mutex m_Lock;
    CReportItem m_Root;
    CReportItem* m_pSelected = nullptr;
    std::function<void()> m_OnChange;
};

} // namespace reportkit

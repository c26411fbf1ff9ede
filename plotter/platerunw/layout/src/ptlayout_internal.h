#pragma once
// Shared pieces of the layout's sources: the log line, the process-wide
// layout state and small helpers.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "KxDBWIN.h"
#include "ptlayout.h"
#include "ptlog.h"

namespace ptlayout {

using ptcore::logl;

struct LayoutState {
    ExposeParamBlock* epbs = nullptr;
    ImageParam* params = nullptr;
    uint16_t autoCounter = 0;
    uint32_t flags = kPtStitchLines;
    uint32_t compression = 1;
    uint32_t outputMode = 0;
    int useBaseId = 0;
    StitchErrorFn onError = nullptr;
};
LayoutState& state();

// The list's last element, or null.
template <class T> T* last_of(T* head) {
    return head ? reinterpret_cast<T*>(kxsup::KxGetListTail(&head->header)) : nullptr;
}
template <class T> T* next_of(T* element) {
    return element ? reinterpret_cast<T*>(element->header.pNext) : nullptr;
}

// Appends an element to a list held by its head pointer.
template <class T> int32_t append(T** head, T* element) {
    if (!*head) {
        *head = element;
        element->header.pNext = element->header.pPrev = nullptr;
        return 0;
    }
    kxsup::Kx_LISTHDR* tail = kxsup::KxGetListTail(&(*head)->header);
    tail->pNext = &element->header;
    element->header.pPrev = tail;
    element->header.pNext = nullptr;
    return 0;
}
// Unlinks an element; the head moves when it was the head.
template <class T> void unlink(T** head, T* element) {
    kxsup::Kx_LISTHDR* h = &element->header;
    if (h->pPrev) h->pPrev->pNext = h->pNext;
    if (h->pNext) h->pNext->pPrev = h->pPrev;
    if (*head == element) *head = reinterpret_cast<T*>(h->pNext);
    h->pNext = h->pPrev = nullptr;
}

// Millimetres to pixels at num/den dots per inch, truncated to 32 bits.
int32_t mm_to_pixels(double mm, uint32_t num, uint32_t den);
// The text of an error code.
const char* error_text(int32_t code);
// Reports a failure to the parent (class 1).
void report(int32_t code, const char* second);
// The bounding rectangle of a list of images (false when empty).
bool images_bounds(KxImageT images, PtRect* out);
// Opens an image handle with the working-set allocator.
KxImageT create_image();
void free_banner(BannerInfo* banner);
void free_window(PtWindow* window);
// Frees one EPB with its images; returns the first failing image close.
int32_t free_epb(ExposeParamBlock* epb);
bool is_real(KxImageT image);
bool kill_signalled(plat::Waitable* kill);

} // namespace ptlayout

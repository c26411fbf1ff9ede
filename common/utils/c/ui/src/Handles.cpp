/*
 * Hands out bitmap and icon handles that can be checked before use. Created objects are entered in
 * one live set, shared by both kinds and guarded by one lock; lookups and deletions ask that set
 * first, so a null or already deleted handle gives null or false without being dereferenced.
 */
#include "KxUiHandles.h"

#include <mutex>
#include <unordered_set>

namespace kxsup {

struct KxBitmapObject {
    QImage image;
};
struct KxIconObject {
    QImage image;
};

namespace {

std::mutex g_lock;
std::unordered_set<const void*>& LiveObjects() {
    static std::unordered_set<const void*> live;
    return live;
}

template <class Object> Object* Create(const QImage& image) {
    if (image.isNull()) return nullptr;
    auto* object = new Object{image};
    std::lock_guard<std::mutex> guard(g_lock);
    LiveObjects().insert(object);
    return object;
}

// The lock covers only the lookup. The image pointer stays good until the handle is released, so
// callers must not let another thread release it meanwhile.
template <class Object> const QImage* ImageOf(Object* object) {
    std::lock_guard<std::mutex> guard(g_lock);
    return LiveObjects().count(object) ? &object->image : nullptr;
}

template <class Object> bool Release(Object* object) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Erasing under the lock lets only one of two competing calls go on to delete.
        if (!LiveObjects().erase(object)) return false;
    }
    delete object;
    return true;
}

} // namespace

HBITMAP KxCreateBitmap(const QImage& image) {
    return Create<KxBitmapObject>(image);
}
const QImage* KxBitmapImage(HBITMAP bitmap) {
    return ImageOf(bitmap);
}
bool KxDeleteBitmap(HBITMAP bitmap) {
    return Release(bitmap);
}
HICON KxCreateIcon(const QImage& image) {
    return Create<KxIconObject>(image);
}
const QImage* KxIconImage(HICON icon) {
    return ImageOf(icon);
}
bool KxDestroyIcon(HICON icon) {
    return Release(icon);
}

} // namespace kxsup

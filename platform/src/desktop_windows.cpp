/*
 * Lists the top-level windows of an X11 display and closes, shows, raises, minimises or maximises
 * them by id. The factory at the end returns the xcb implementation when a display can be reached
 * and an inert one otherwise. In the xcb class the public methods take the mutex and the private
 * helpers assume it is held, so a public method must not call another one: the mutex is not
 * recursive. Requests go out in their checked form and done() turns the server's answer into the
 * result, so true means the X server raised no error, not that the client or window manager
 * complied.
 */
#include "platform/desktop_windows.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace plat {
namespace {

// Takes the place of a display that is absent or unreachable, so callers get a usable object
// instead of a null pointer.
class NoWindows : public DesktopWindows {
public:
    std::vector<DesktopWindow> list() override { return {}; }
    bool close(uint32_t) override { return false; }
    bool show_normal(uint32_t) override { return false; }
    bool raise(uint32_t) override { return false; }
    bool minimise(uint32_t) override { return false; }
    bool maximise(uint32_t) override { return false; }
};

// X11 through xcb. Without a window manager (a bare X server) the root's
// mapped children are the top-level windows and the requests are carried
// out directly; with one, its client list and its protocol are used.
class X11Windows : public DesktopWindows {
public:
    // Takes ownership of the connection, which the destructor closes. The screen number is the one
    // xcb_connect derived from the display name.
    X11Windows(xcb_connection_t* c, int screen) : c_(c) {
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        // Screens can only be reached by stepping through the setup data; the check on rem stops
        // at the end of the list.
        for (int i = 0; i < screen && it.rem; ++i)
            xcb_screen_next(&it);
        screen_ = it.data;
        root_ = screen_->root;
        // The replies function also collects the cookie's answers. If it fails, has_wm() stays
        // false and the requests take the direct route.
        ewmh_ok_ = xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(c_, &ewmh_), nullptr);
        wm_protocols_ = atom("WM_PROTOCOLS");
        wm_delete_ = atom("WM_DELETE_WINDOW");
        wm_state_ = atom("WM_STATE");
        wm_change_state_ = atom("WM_CHANGE_STATE");
    }
    ~X11Windows() override {
        // The wipe frees what a successful initialisation allocated, so it is tied to the flag and
        // done while the connection still exists.
        if (ewmh_ok_) xcb_ewmh_connection_wipe(&ewmh_);
        xcb_disconnect(c_);
    }

    std::vector<DesktopWindow> list() override {
        std::lock_guard lock(mutex_);
        std::vector<DesktopWindow> out;
        for (xcb_window_t w : candidates()) {
            DesktopWindow d;
            d.id = w;
            uint32_t pid = 0;
            // Windows without a readable process id are left out, which also drops those destroyed
            // since candidates() ran.
            if (!xcb_ewmh_get_wm_pid_reply(&ewmh_, xcb_ewmh_get_wm_pid(&ewmh_, w), &pid, nullptr))
                continue;
            d.pid = static_cast<int>(pid);
            d.title = title(w);
            // The reply is null if the window has gone in the meantime; it then counts as not
            // mapped, and free accepts the null.
            auto* attr =
                xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
            const bool mapped = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attr);
            const bool hidden = has_state(w, ewmh_._NET_WM_STATE_HIDDEN);
            // A window manager puts WM_STATE on the windows it manages, so its presence tells a
            // minimised window from one that was never shown.
            const bool managed = has_property(w, wm_state_);
            if (!mapped && !managed) continue; // helper windows that never show
            // A managed but unmapped window counts as minimised, and so does a mapped one carrying
            // the hidden state, as some window managers keep minimised windows mapped.
            d.minimised = hidden || (managed && !mapped);
            d.visible = mapped && !hidden;
            out.push_back(d);
        }
        return out;
    }

    bool close(uint32_t id) override {
        std::lock_guard lock(mutex_);
        // Asks the client to close the window by the WM_DELETE_WINDOW protocol instead of killing
        // it; the program may still prompt the user or ignore the message.
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = id;
        ev.type = wm_protocols_;
        ev.data.data32[0] = wm_delete_;
        ev.data.data32[1] = XCB_CURRENT_TIME;
        // With an empty event mask the server delivers the event to the client that created the
        // window, whatever events that client selected.
        const auto ck = xcb_send_event_checked(c_, 0, id, XCB_EVENT_MASK_NO_EVENT,
                                               reinterpret_cast<const char*>(&ev));
        return done(ck);
    }

    bool show_normal(uint32_t id) override {
        std::lock_guard lock(mutex_);
        if (has_wm()) {
            xcb_ewmh_request_change_wm_state(&ewmh_, 0, id, XCB_EWMH_WM_STATE_REMOVE,
                                             ewmh_._NET_WM_STATE_HIDDEN, 0,
                                             XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
        }
        // A window manager intercepts the map request and takes it as the wish to leave the iconic
        // state; without one the server maps the window itself.
        return done(xcb_map_window_checked(c_, id));
    }

    bool raise(uint32_t id) override {
        std::lock_guard lock(mutex_);
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        const auto ck = xcb_configure_window_checked(c_, id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        // Restacking alone does not give the focus, so the window manager is also asked to
        // activate the window. The result still rests on the configure request.
        if (has_wm())
            xcb_ewmh_request_change_active_window(&ewmh_, 0, id, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                                  XCB_CURRENT_TIME, XCB_NONE);
        return done(ck);
    }

    bool minimise(uint32_t id) override {
        std::lock_guard lock(mutex_);
        if (!has_wm()) return done(xcb_unmap_window_checked(c_, id));
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = id;
        ev.type = wm_change_state_;
        ev.data.data32[0] = 3; // iconic
        // The message concerns the window but goes to the root with the substructure masks,
        // because that is where a window manager listens.
        return done(xcb_send_event_checked(
            c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<const char*>(&ev)));
    }

    bool maximise(uint32_t id) override {
        std::lock_guard lock(mutex_);
        if (has_wm()) {
            // Both directions travel in one message, so the window manager can apply them as a
            // single change.
            xcb_ewmh_request_change_wm_state(
                &ewmh_, 0, id, XCB_EWMH_WM_STATE_ADD, ewmh_._NET_WM_STATE_MAXIMIZED_VERT,
                ewmh_._NET_WM_STATE_MAXIMIZED_HORZ, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
            return done(xcb_map_window_checked(c_, id));
        }
        // The values must follow the order of the mask bits: x, y, width, height. The window then
        // covers the whole screen from its top left corner.
        const uint32_t geometry[] = {0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
        xcb_configure_window(c_, id,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             geometry);
        return done(xcb_map_window_checked(c_, id));
    }

private:
    xcb_atom_t atom(const char* name) {
        // The 0 asks the server to create the atom if it doesn't exist yet, so XCB_NONE comes back
        // only when the request fails.
        auto* r = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    }

    bool done(xcb_void_cookie_t ck) {
        // Waits for the server's verdict, so the cookie must come from a checked request. The
        // flush then sends whatever unchecked requests are still queued.
        xcb_generic_error_t* e = xcb_request_check(c_, ck);
        xcb_flush(c_);
        std::free(e);
        return e == nullptr;
    }

    // Asked afresh on each call, so a window manager that starts or quits later is noticed. The
    // flag comes first because the query needs an initialised ewmh_.
    bool has_wm() {
        xcb_window_t w = XCB_NONE;
        return ewmh_ok_ &&
               xcb_ewmh_get_supporting_wm_check_reply(
                   &ewmh_, xcb_ewmh_get_supporting_wm_check(&ewmh_, root_), &w, nullptr);
    }

    std::vector<xcb_window_t> candidates() {
        std::vector<xcb_window_t> out;
        xcb_ewmh_get_windows_reply_t clients{};
        if (has_wm() && xcb_ewmh_get_client_list_reply(&ewmh_, xcb_ewmh_get_client_list(&ewmh_, 0),
                                                       &clients, nullptr)) {
            // The array belongs to the reply, so it is copied before the wipe.
            out.assign(clients.windows, clients.windows + clients.windows_len);
            xcb_ewmh_get_windows_reply_wipe(&clients);
            return out;
        }
        // Reached without a window manager, and also when one is running but its client list can't
        // be read.
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (!tree) return out;
        const xcb_window_t* kids = xcb_query_tree_children(tree);
        out.assign(kids, kids + xcb_query_tree_children_length(tree));
        std::free(tree);
        return out;
    }

    std::string title(xcb_window_t w) {
        xcb_ewmh_get_utf8_strings_reply_t name{};
        if (xcb_ewmh_get_wm_name_reply(&ewmh_, xcb_ewmh_get_wm_name(&ewmh_, w), &name, nullptr)) {
            // The property is not null-terminated, so its length has to be passed along.
            std::string t(name.strings, name.strings_len);
            xcb_ewmh_get_utf8_strings_reply_wipe(&name);
            return t;
        }
        // Falls back to the older WM_NAME property. The length counts 32-bit units, so up to 4096
        // bytes are read.
        auto* r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr);
        std::string t;
        if (r)
            t.assign(static_cast<const char*>(xcb_get_property_value(r)),
                     static_cast<std::size_t>(xcb_get_property_value_length(r)));
        std::free(r);
        return t;
    }

    bool has_property(xcb_window_t w, xcb_atom_t a) {
        auto* r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, a, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
        // For a property that doesn't exist the server still replies, but with the type set to
        // none.
        const bool has = r && r->type != XCB_NONE;
        std::free(r);
        return has;
    }

    bool has_state(xcb_window_t w, xcb_atom_t state) {
        xcb_ewmh_get_atoms_reply_t states{};
        if (!xcb_ewmh_get_wm_state_reply(&ewmh_, xcb_ewmh_get_wm_state(&ewmh_, w), &states,
                                         nullptr))
            return false;
        bool found = false;
        for (uint32_t i = 0; i < states.atoms_len; ++i)
            found = found || states.atoms[i] == state;
        xcb_ewmh_get_atoms_reply_wipe(&states);
        return found;
    }

    std::mutex mutex_;
    xcb_connection_t* c_;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    xcb_ewmh_connection_t ewmh_{};
    bool ewmh_ok_ = false;
    xcb_atom_t wm_protocols_ = XCB_NONE, wm_delete_ = XCB_NONE, wm_state_ = XCB_NONE,
               wm_change_state_ = XCB_NONE;
};

} // namespace

std::unique_ptr<DesktopWindows> open_desktop_windows() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::make_unique<NoWindows>();
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display, &screen);
    // xcb_connect reports failure through an error state on a connection object, which still has
    // to be released.
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return std::make_unique<NoWindows>();
    }
    return std::make_unique<X11Windows>(c, screen);
}

} // namespace plat

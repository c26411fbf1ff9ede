// A layout that records what the switches asked of it.
#include <cstdio>
#include <string>

#include "ptrun.h"

namespace prun {

namespace {
// Handed back by need_area while the count of expose areas is still 0, so the caller can pass it
// on as the result of the parse.
constexpr uint32_t kErrNoArea = 2005;

// Puts y before x in both corners: x0 0, y0 0, x1 100, y1 50 comes out as "0 0 50 100". %g drops
// trailing zeros, so 50.0 is written as 50 and expected texts must be too.
std::string rect(const PtRectMm& r) {
    char text[128];
    std::snprintf(text, sizeof text, "%g %g %g %g", r.y0, r.x0, r.y1, r.x1);
    return text;
}
} // namespace

// A refused call leaves no entry in calls, so the record shows just what was accepted.
uint32_t RecordingLayout::need_area(const std::string& call) {
    if (!areas) return kErrNoArea;
    calls.push_back(call);
    return 0;
}

uint32_t RecordingLayout::add_expose_area(const PtRectMm& area) {
    // Any count above 0 lifts the refusal in need_area for the calls that follow.
    ++areas;
    calls.push_back("expose " + rect(area));
    return 0;
}

uint32_t RecordingLayout::add_window(uint16_t id, int32_t plane, double rotation,
                                     const PtRectMm& window) {
    char text[64];
    // The text ends in a blank so that the rectangle can be joined straight on.
    std::snprintf(text, sizeof text, "window %u %d %g ", id, plane, rotation);
    return need_area(text + rect(window));
}

uint32_t RecordingLayout::set_gap(double x_gap, double y_gap, bool x_far, bool y_far) {
    char text[96];
    // The two bools are promoted to int and print as 0 or 1.
    std::snprintf(text, sizeof text, "gap %g %g %d %d", x_gap, y_gap, x_far, y_far);
    return need_area(text);
}

uint32_t RecordingLayout::set_align(bool x_far, bool y_far) {
    return need_area("align " + std::to_string(x_far) + " " + std::to_string(y_far));
}

uint32_t RecordingLayout::set_auto_centre(bool x, bool y) {
    return need_area("centre " + std::to_string(x) + " " + std::to_string(y));
}

uint32_t RecordingLayout::set_plate_setup_flag(uint32_t flag) {
    return need_area("plateflag " + std::to_string(flag));
}

// Does not go through need_area: an image is recorded even when no expose area exists yet.
uint32_t RecordingLayout::add_image(const ImageRequest& image) {
    // Indexed by image.kind, so the order of the words must follow its values and kind must stay
    // within 0 to 2.
    static const char* const kKinds[] = {"image", "blank", "output"};
    char text[64];
    std::snprintf(text, sizeof text, "%s %u %u %d %u ", kKinds[image.kind], image.window, image.id,
                  image.automatic_id, image.output_modes);
    // The name is joined on outside the fixed buffer, so its length is not bounded by the 64
    // characters.
    calls.push_back(text + image.name);
    return 0;
}

uint32_t RecordingLayout::set_window_attributes(int32_t merge_mode) {
    return need_area("merge " + std::to_string(merge_mode));
}

// Returns nothing, so it has no way to refuse and records without asking for an area; the next two
// setters do the same.
void RecordingLayout::set_compression(uint16_t compression) {
    calls.push_back("compress " + std::to_string(compression));
}

void RecordingLayout::set_id_mode(int32_t mode) {
    calls.push_back("idmode " + std::to_string(mode));
}

void RecordingLayout::set_stitch_mode(int32_t mode) {
    calls.push_back("stitch " + std::to_string(mode));
}

void RecordingLayout::set_layout_flags(uint32_t flags) {
    // Flags from several switches add up here and leave no entry in calls.
    layout_flags |= flags;
}

uint32_t RecordingLayout::banner_flags(uint32_t set, uint32_t clear) {
    // The clear mask is applied last, so a bit in both masks ends up cleared: from 0, set 0x0C
    // with clear 0x08 leaves 0x04.
    banner = (banner | set) & ~clear;
    return 0;
}

uint32_t RecordingLayout::banner_text(const std::string& text, bool user_text) {
    // The newest text replaces the earlier one, and bit 0x08 follows user_text both ways, leaving
    // the other banner bits alone.
    banner_string = text;
    if (user_text)
        banner |= 0x08;
    else
        banner &= ~0x08u;
    return 0;
}

uint32_t RecordingLayout::banner_size(int32_t points, const PtRectMm& box) {
    calls.push_back("bannersize " + std::to_string(points) + " " + rect(box));
    return 0;
}

uint32_t RecordingLayout::banner_offset(double x, double y) {
    char text[64];
    std::snprintf(text, sizeof text, "banneroffset %g %g", x, y);
    calls.push_back(text);
    return 0;
}

} // namespace prun

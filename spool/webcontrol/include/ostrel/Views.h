#pragma once
// The web control's HTML pages: the queue page (every queue with its jobs)
// and the move page (the queues a job can be moved to), written piece by
// piece into the page's response, and the parse of the page's own query.
//
// What the pages show comes from files and the engine, so every text the
// control did not write itself is escaped for where it lands: HTML text and
// attribute values get entities, texts inside scripts and script attributes
// are JavaScript string escapes (then entities), and values in links are
// percent-encoded (a blank as %20, "/" and ":" kept).
#include <string>
#include <string_view>

#include "ostrel/World.h"

namespace ostrel {

struct ViewQuery {
    int autoRefresh = 0;
    int offsetx = 0;
    int offsety = 0;
    std::u16string rest;
};

// The view switches of the calling object (its Features).
struct ViewFlags {
    bool interactiveView = false;
    bool fileLinks = false;
    bool interactive() const { return interactiveView || fileLinks; }
};

void ParseViewQuery(std::u16string_view query, ViewQuery& result);

// Refreshes the world, then writes the page. `refreshMs` of 0 or less
// gives a 5000 ms timer when the page refreshes itself.
void RenderMainPage(CWorld& world, const PageWriter& page, const ViewFlags& flags,
                    const ViewQuery& query, int refreshMs);
void RenderMovePage(CWorld& world, const PageWriter& page, const ViewFlags& flags, int jobNumber);

// Pieces of the pages.
void RenderQueueHeader(const CWorld& world, const PageWriter& page, const ViewFlags& flags,
                       const QueueItem& queue, int task);
void RenderJobRow(const CWorld& world, const PageWriter& page, const ViewFlags& flags,
                  const QueueItem& queue, const JobItem& job, bool firstRow);
void RenderMoveRow(const CWorld& world, const PageWriter& page, const ViewFlags& flags,
                   const QueueItem& queue, int task, int jobNumber);

// The picture of a queue (a load-balanced queue's, the queue's own from the
// workflow folder, or the target picture).
std::u16string QueueImage(const CWorld& world, const QueueItem& queue);

// The escapes the pages use.
std::u16string HtmlEscape(std::u16string_view text);
std::u16string ScriptEscape(std::u16string_view text);
std::u16string UrlEscape(std::u16string_view text);

} // namespace ostrel

#pragma once
// What the engine test pages share: the host's transport bus attached and
// detached for one run with the pages' status texts, a text of a page's
// string table, and a call made on a page's window thread from its test
// thread.
#include <functional>
#include <string>

#include "KxErrors.h"

class BuslinkC;
class CComponentTest;

namespace enginekit {

// Attaches the host's transport bus (board 0): status 113 first, then 117
// on success; a failure is stacked under `where` ("GetTransportBusParams()"
// with error status 112, "Attach() failed " with 114) and returned, the
// transport left null.
KxErrors::KxErrorT AttachTransport(CComponentTest& page, const char* where, BuslinkC*& transport);
// Detaches the host's transport bus when `transport` is held, and forgets it.
void DetachTransport(BuslinkC*& transport);

// A copy of the page's text of that id ("" for an unknown one).
std::string PageText(CComponentTest& page, unsigned id);

// Runs the call on the page's window thread and waits for it (at once when
// called there). A call that has not begun within the grace time after the
// test's end is given up and never made (reportkit::CallOnWindowThread);
// true when the call was made.
bool OnWindowThread(CComponentTest& page, const std::function<void()>& call);

} // namespace enginekit

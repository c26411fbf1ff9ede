// The repeat loop of a test run.
#include "KxErrors.h"
#include "rigbench/ComponentTest.h"

using KxErrors::KxErrorT;

KxErrorT CTestRunLoop::Run(int count, unsigned dialogId, const PostFnT& post, const PassFnT& pass,
                           const EndedFnT& ended) {
    using namespace RigbenchMsg;
    const bool endless = count < 0;
    // A count of 0 still runs one pass; a negative count is endless and never looks at this
    // number.
    const int passes = count < 1 ? 1 : count;
    KxErrorT result = KxErrors::e_NoError;
    bool cancelled = false;
    for (int n = 0; endless || n < passes; ++n) {
        // The end is looked at before the pass is announced, so a cancelled run posts no kPass for
        // a pass that does not run.
        if (ended()) {
            cancelled = true;
            break;
        }
        post(kPass, static_cast<uintptr_t>(n), nullptr);
        result = pass(n);
        if (result != KxErrors::e_NoError) {
            // A pass that fails because it was told to end was cancelled.
            cancelled = ended();
            break;
        }
    }
    if (cancelled) {
        // A run ended between passes has no error of its own and returns 2050; a failing pass
        // keeps its own.
        if (result == KxErrors::e_NoError) result = static_cast<KxErrorT>(2050);
    } else if (result != KxErrors::e_NoError) {
        post(kError, MakeParam(dialogId, kStrFailed), KxErrToStr(result));
    } else {
        post(kTestCompleted, MakeParam(dialogId, kStrCompleted), nullptr);
    }
    // Posted last on every outcome.
    post(kTestEnded, MakeParam(dialogId, 0), nullptr);
    return result;
}

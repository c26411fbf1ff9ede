#pragma once
// Checking that a log or record holds pieces of text in a given order
// (GoogleTest; header only).
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platetest {

// Success when `text` holds each of `pieces` in turn, each found after the
// end of the one before; a failure names the first piece missing and shows
// the text.
inline ::testing::AssertionResult InOrder(const std::string& text,
                                          const std::vector<std::string>& pieces) {
    std::size_t at = 0;
    for (const std::string& piece : pieces) {
        const std::size_t found = text.find(piece, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure()
                   << "missing, or out of order: \"" << piece << "\" in\n"
                   << text;
        at = found + piece.size();
    }
    return ::testing::AssertionSuccess();
}

} // namespace platetest

#pragma once
// The message boxes that the code under test asks for: each is kept (text,
// title, flags) and answered with the recorder's answer. The handler is
// removed when the recorder goes.
#include <functional>
#include <string>
#include <vector>

#include "platform/notify.h"

namespace platetest {

struct ShownBox {
    std::string text, title;
    unsigned flags = 0;
};

class BoxRecorder {
public:
    // `during` runs while each box is up, before it is answered.
    explicit BoxRecorder(int answer, std::function<void()> during = {}) {
        plat::set_message_box_handler([this, answer, during](const std::string& text,
                                                             const std::string& title,
                                                             unsigned flags) {
            boxes.push_back({text, title, flags});
            if (during) during();
            return answer;
        });
    }
    ~BoxRecorder() { plat::set_message_box_handler({}); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::vector<ShownBox> boxes;
};

} // namespace platetest

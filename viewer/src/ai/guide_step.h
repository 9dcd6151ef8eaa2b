// One step of a guide the assistant suggests: what to do on the remote screen, what to type, and
// where on the screen it happens.
#pragma once

#include <optional>
#include <string>

#include "message.h"

namespace ai::assistant {

struct GuideStepDraft {
    std::string instruction;  // trimmed, never empty
    std::string type;         // text to type in this step, trimmed; empty when there is none
    // left, top, right, bottom in 1/1000 of the screenshot; left < right and top < bottom.
    std::optional<protocol::GuideBox> box;
    bool operator==(const GuideStepDraft&) const = default;
};

}  // namespace ai::assistant

// The KNOWLEDGE BASE section of the Settings page and the state it keeps: the web-address field
// and what the import workers report back.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "ai/knowledge.h"
#include "app/services.h"
#include "gui/context.h"
#include "gui/result_slot.h"

namespace app {

struct KnowledgePage {
    // The web-address field of "Add link".
    std::string link_text;
    // The last progress or result text of an import, written by the workers.
    gui::ResultSlot<std::string> status;
    // On while an import worker runs; the import buttons are disabled meanwhile.
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
};

// The contents of the KNOWLEDGE BASE card (shown while the assistant is enabled): the imports
// into `knowledge` through the services' picker and workers, its sources and their Remove.
void knowledge_settings(KnowledgePage& page, const ai::knowledge::KnowledgeHandle& knowledge, const Services& services,
                        const gui::ContextHandle& context);

}  // namespace app

// How test failures show the knowledge store's records.
#pragma once

#include <ostream>

#include <gtest/gtest.h>

#include "ai/knowledge.h"

namespace ai::knowledge {

// Overloads that GoogleTest finds by argument-dependent lookup, which is why they stand in the
// records' own namespace. The one for the store prints its sources through the one for Source,
// then its chunks and counter on the same line.
inline void PrintTo(const Source& s, std::ostream* out) {
    *out << "[" << s.id << " " << testing::PrintToString(s.name) << " " << s.kind << " " << s.added << " " << s.chunks
         << " " << s.chars << "]";
}

inline void PrintTo(const Knowledge& k, std::ostream* out) {
    *out << "{sources:";
    for (const Source& s : k.sources()) {
        *out << " ";
        PrintTo(s, out);
    }
    *out << "; chunks:";
    for (const Chunk& c : k.chunks()) *out << " [" << c.source << " " << testing::PrintToString(c.text) << "]";
    *out << "; next_id " << k.next_id() << "}";
}

}  // namespace ai::knowledge

// Which access units a decoder may be handed, and when it must start over first, so that no
// sequence parameter set changes under it.
//
// OpenH264 lays out its per-picture buffers for the sequence parameter set in force when it
// starts a sequence. When a set of an id it holds arrives again with other contents it is meant
// to start a new sequence for the next picture, but after a picture that an error left unfinished
// it misses that: the next non-IDR picture is decoded at the new set's size into the buffers of
// the old one, and a larger size writes past them (into the library's heap). A valid stream
// changes a set only in front of an IDR picture, where starting over loses nothing, so the guard
// keeps a decoder from ever seeing one id's set with two contents: a unit that changes a set
// before its first picture starts the decoder over, and a unit that changes one after a picture
// of its own (two sequences in one unit) is refused. A set it can't read counts as a change: its
// id, and so what it would replace, is unknown.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace session {

class ParameterSetGuard {
public:
    enum class Admission {
        Decode,              // hand the unit to the decoder as it is
        StartOverThenDecode  // start the decoder over (it forgets every set), then hand it the unit
    };

    // What the decoder must do with `unit`, or why the unit must not reach it. An admitted unit's
    // sequence parameter sets are taken to be the decoder's from then on.
    std::expected<Admission, std::string> admit(std::span<const std::uint8_t> unit);

    // The decoder started over: it holds no set.
    void forget();

private:
    struct Change {
        bool after_picture = false;
        std::string what;  // the refusal's text
    };

    // The payload of each sequence parameter set the decoder was handed, trailing zero bytes
    // left out, by id: [0, 32) plain sets, [32, 64) subset sets (the decoder keeps them apart).
    // Sets are compared byte for byte: the decoder compares what it read of them, and the same
    // bytes read the same, while a set that differs in any field is a change.
    using Held = std::array<std::optional<std::vector<std::uint8_t>>, 64>;
    Held held_;

    // Goes through the unit's sequence parameter sets, adding to `held` those of ids it lacks;
    // the first set whose contents differ from those held for its id (or that can't be read, so
    // that its id is unknown) is the change returned.
    static std::optional<Change> first_change(std::span<const std::uint8_t> unit, Held& held);
};

}  // namespace session

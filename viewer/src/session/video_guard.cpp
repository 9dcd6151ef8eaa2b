#include "session/video_guard.h"

#include <fmt/format.h>

#include "session/video_parameter_sets.h"

namespace session {

namespace {

// The NAL unit types of coded slices (the plain ones and those of the extensions).
bool is_picture(int type) { return (type >= 1 && type <= 5) || type == 20 || type == 21; }

}  // namespace

std::optional<ParameterSetGuard::Change> ParameterSetGuard::first_change(std::span<const std::uint8_t> unit, Held& held) {
    bool after_picture = false;
    for (const NalUnit& nal : nal_units(unit)) {
        if (is_picture(nal.type)) after_picture = true;
        const bool subset = nal.type == nal_type::subset_sequence_parameter_set;
        if (nal.type != nal_type::sequence_parameter_set && !subset) continue;

        std::vector<std::uint8_t> payload = payload_of(nal);
        const auto sps = read_sequence_parameters(payload);
        if (!sps) return Change{after_picture, fmt::format("a sequence parameter set can't be read: {}", sps.error())};
        // Zero bytes at its end (zero words after the set) are padding, not syntax: the set is the
        // same without them.
        while (!payload.empty() && payload.back() == 0) payload.pop_back();
        auto& slot = held[(subset ? 32 : 0) + sps->id];
        if (!slot) {
            slot = std::move(payload);
        } else if (*slot != payload) {
            return Change{after_picture, fmt::format("sequence parameter set {} changes (to {}x{}) {}", sps->id, sps->width,
                                                     sps->height, after_picture ? "after a picture of the same unit" : "within the unit")};
        }
    }
    return std::nullopt;
}

std::expected<ParameterSetGuard::Admission, std::string> ParameterSetGuard::admit(std::span<const std::uint8_t> unit) {
    Held held = held_;
    auto change = first_change(unit, held);
    if (!change) {
        held_ = std::move(held);
        return Admission::Decode;
    }
    if (change->after_picture) return std::unexpected(std::move(change->what));
    // A decoder that starts over takes the unit if the unit keeps each id's set to one content.
    Held fresh;
    if (auto inner = first_change(unit, fresh)) return std::unexpected(std::move(inner->what));
    held_ = std::move(fresh);
    return Admission::StartOverThenDecode;
}

void ParameterSetGuard::forget() { held_ = Held{}; }

}  // namespace session

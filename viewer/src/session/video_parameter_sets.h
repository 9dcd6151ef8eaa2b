// Reading an H.264 access unit before the decoder sees it: its NAL units, their payloads, and the
// fields of a sequence parameter set up to its VUI flag (what sizes a picture and the decoder's
// buffers). The bytes come from a remote host or a recording file, so every read is checked.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace session {

// NAL unit types the viewer looks at.
namespace nal_type {
inline constexpr int sequence_parameter_set = 7;
inline constexpr int subset_sequence_parameter_set = 15;
}  // namespace nal_type

// One NAL unit of an access unit: its type and its bytes from the header byte on, emulation
// prevention bytes still in; the zero bytes before the next start code are not part of it.
struct NalUnit {
    int type = 0;
    std::span<const std::uint8_t> bytes;
};

// The NAL units of an Annex B access unit, in order: one after each 00 00 01 start code (a start
// code's leading zero bytes, and anything before the first start code, belong to none).
std::vector<NalUnit> nal_units(std::span<const std::uint8_t> unit);

// A NAL unit's payload without its header byte, with the emulation prevention bytes (the 03 of
// each 00 00 03) taken out: the bits the syntax is read from.
std::vector<std::uint8_t> payload_of(const NalUnit& nal);

// The fields of a sequence parameter set that say what the decoder lays out for its pictures.
struct SequenceParameters {
    unsigned profile = 0;
    unsigned id = 0;
    unsigned chroma_format = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    unsigned width_in_mbs = 0;
    unsigned height_in_mbs = 0;  // of a frame: two fields' map units when frames may be coded as fields
    bool frame_mbs_only = true;
    unsigned reference_frames = 0;
    // The picture shown: the coded frame less its cropping, in pixels.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Reads a sequence parameter set (or the part of a subset one it begins with) from a payload as
// payload_of gives it, up to and with its VUI flag. The error says what is wrong: the payload
// ends before that flag, an Exp-Golomb code is longer than 32 bits, or a field lies outside the
// range the standard allows.
std::expected<SequenceParameters, std::string> read_sequence_parameters(std::span<const std::uint8_t> payload);

}  // namespace session

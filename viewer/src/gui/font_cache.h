// The font atlases of the first page, kept between runs in the user's cache folder: a later start
// loads what an earlier one baked (glyphs, metrics, pixels) instead of rasterising the fonts again.
// A cache file holds one atlas and the key of everything its bake read: the font files (path,
// size, modification time, inode), the sizes, glyph ranges and options of every font in it, and the
// toolkit's version. A file of another key, a damaged or truncated one is ignored, the atlas is
// baked again and the file replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <imgui.h>

#include "error.h"

namespace gui::font_cache {

// $XDG_CACHE_HOME/Varnholt (an absolute XDG_CACHE_HOME), else ~/.cache/Varnholt; empty without
// either, which keeps no cache.
std::filesystem::path default_folder();

// A font file the atlas reads, as it was mapped.
struct FontFile {
    const void* data = nullptr;  // the bytes handed to the atlas
    std::string path;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t inode = 0;
};

// Everything a bake reads, as bytes: two bakes with the same key make the same atlas.
using Key = std::string;

// The key of `atlas`, whose fonts are added but not built yet; absent when one of its fonts reads
// bytes that aren't one of `files`, or when it has rectangles of its caller's to pack (glyphs the
// caller draws into it after the build, which the cache doesn't hold).
std::optional<Key> key(const ImFontAtlas& atlas, std::span<const FontFile> files);

enum class Loaded {
    yes,
    absent,   // no file there, or it can't be read
    damaged,  // not a cache file, truncated, or its bytes don't match their checksum
    stale,    // the file of another bake, or of another version of this format
};

// Fills `atlas` (fonts added, not built) from the file at `path` as its Build() would: each font's
// glyphs and metrics, the pixels and the texture coordinates. Anything but Loaded::yes leaves the
// atlas as it was.
Loaded load(ImFontAtlas& atlas, const std::filesystem::path& path, const Key& key);

// Writes the built `atlas` to `path` with `key`, through a temporary file in the same folder that
// is renamed over the old one (the folder is made when missing). It doesn't wait for the disk: a
// file cut short by a crash is found damaged and made again.
protocol::Result<void> store(const ImFontAtlas& atlas, const std::filesystem::path& path, const Key& key);

// Builds `atlas` (fonts added), or loads it from the cache file `path` when that holds this very
// bake; a new bake is stored there, as `finish` (when given) leaves it once built. An empty path
// builds without a cache. False when the atlas can't be built.
bool build(ImFontAtlas& atlas, const std::filesystem::path& path, std::span<const FontFile> files,
           void (*finish)(ImFontAtlas&) = nullptr);

}  // namespace gui::font_cache

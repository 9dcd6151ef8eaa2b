// The document text of a Word file, word/document.xml, taken out of its ZIP archive with libzip.
#include <memory>

#include <fmt/format.h>
#include <zip.h>

#include "ai_io.h"

namespace ai::knowledge {

namespace {

// The archive is only read, so it is dropped with zip_discard, which writes nothing back and also
// frees the source the archive took over.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

std::expected<std::string, std::string> word_document_xml(std::span<const char> bytes, std::string_view shown,
                                                          std::uint64_t limit) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer; it reads straight from the caller's bytes, which
    // must stay in place until the archive is closed on return.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    std::unique_ptr<zip_t, ZipCloser> archive(source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr);
    if (!archive) {
        // The text belongs to the error object, so it is copied before zip_error_fini releases it.
        // A failed open leaves the source with this function, hence the free below.
        std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        if (source) zip_source_free(source);
        return std::unexpected(fmt::format("{} isn't a valid Word file: {}", shown, reason));
    }
    zip_error_fini(&error);

    const zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", 0);
    if (index < 0) return std::unexpected(fmt::format("{} has no document text", shown));
    // Declared after the archive, so it is closed before the archive is discarded.
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!entry) {
        return std::unexpected(fmt::format("Couldn't read {}: {}", shown, zip_error_strerror(zip_get_error(archive.get()))));
    }
    // The size the archive declares may be false, so the bound is kept on what actually inflates.
    std::string xml;
    char buffer[65536];
    for (;;) {
        const zip_int64_t got = zip_fread(entry.get(), buffer, sizeof buffer);
        if (got < 0) return std::unexpected(fmt::format("Couldn't read {}: {}", shown, zip_error_strerror(zip_file_get_error(entry.get()))));
        if (got == 0) break;
        // Checked before appending, so xml never grows past the limit: with 1048576, sixteen full
        // buffers still fit and one more byte fails.
        if (xml.size() + static_cast<std::uint64_t>(got) > limit) {
            return std::unexpected(fmt::format("{} isn't a valid Word file: its document text is larger than {} MiB",
                                               shown, limit >> 20));
        }
        xml.append(buffer, static_cast<std::size_t>(got));
    }
    return xml;
}

}  // namespace ai::knowledge

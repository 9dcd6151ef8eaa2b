// The library's table: the one symbol it exports (everything else is hidden, so nothing of it can
// stand in for a function of the program's or of a test that links it).
#include "ai_io.h"

namespace {

const ai::io::Table table{
    .version = ai::io::table_version,
    .http_client = &ai::http::curl_client,
    .is_web_address = &ai::http::curl_is_web_address,
    .has_login = &ai::http::curl_has_login,
    .pdf_text = &ai::knowledge::pdf_text,
    .word_document_xml = &ai::knowledge::word_document_xml,
    .jpeg = &ai::snapshot::encode_jpeg,
};

}  // namespace

extern "C" [[gnu::visibility("default")]] const ai::io::Table* varnholt_ai_io_table() { return &table; }

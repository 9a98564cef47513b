// Response bodies decoded to text: the character set named by the
// Content-Type header, resolved through the WHATWG label table (an unknown
// or missing label means UTF-8), a leading byte-order mark (UTF-8, UTF-16LE,
// UTF-16BE) taking precedence and being removed, malformed input becoming
// U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace va::net::http {

// The canonical WHATWG encoding name for a label ("latin1" ->
// "windows-1252"), or nullopt for a label the table does not know. Labels
// are matched after trimming ASCII white space, ignoring ASCII case.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value, when the value is printable
// ASCII (or tab) and parses as a media type carrying one.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

// The body as UTF-8 text: the BOM decides first, then the header's label.
std::string decode_body(std::string_view body, std::optional<std::string_view> content_type);

// Decodes `bytes` from the WHATWG encoding `encoding` (a canonical name).
std::string decode_with(std::string_view encoding, std::string_view bytes);

}  // namespace va::net::http

// The pieces the e-mail services write their messages with: a small MIME tree and its writer,
// quoted-printable and base64 bodies, the attachment part, RFC 2047 encoded words, header
// folding, the mailbox form "Name <address>", boundaries and the civil time of a mail Date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/env.hpp"
#include "core/time.hpp"

namespace tidewing::services {

using MimeHeaders = std::vector<std::pair<std::string, std::string>>;

// One node of a MIME entity: a text part (headers, body, optionally quoted-printable), bytes
// that already are a complete entity, or a multipart of further nodes.
struct MimePart {
  struct Text {
    MimeHeaders headers;
    std::string body;
    bool quoted_printable = false;
  };
  struct Raw {
    std::string bytes;
  };
  struct Multi {
    std::string subtype;
    std::string parameter;  // written right after the subtype, e.g. "; protocol=..."
    std::vector<MimePart> parts;
  };
  std::variant<Text, Raw, Multi> kind;
};

// "text/{subtype}; charset=\"utf-8\"", quoted-printable.
MimePart make_text_part(std::string_view subtype, std::string text);

// A base64 part: Content-Type (the type when it is ASCII and holds "/", else
// application/octet-stream), Content-Disposition "{disposition}; filename..." and, with a
// content id, Content-ID "<{id}>".
MimePart write_mime_attachment(std::string_view bytes, std::string_view mime_type,
                               std::string_view disposition, std::string_view name,
                               std::optional<std::string_view> content_id = std::nullopt);

// Appends the entity to `out`; every multipart gets a new boundary from `env`.
void write_multipart(const MimePart& part, std::string& out, const Env& env);
// The same, moving the bodies out of `part`.
void write_mime_part(MimePart&& part, std::string& out, const Env& env);
std::string render_mime(const MimePart& part, const Env& env);

// Body bytes the entity will take, roughly (headers and boundaries not counted).
std::size_t mime_size_estimate(const MimePart& part);

// "=============tidewing{24 hex digits}==".
std::string make_mime_boundary(const Env& env);

// Appends `body` to `out`: unchanged without `quoted_printable`, else quoted-printable with
// CR LF line ends and soft breaks keeping every line within 76 columns.
void encode_quoted_printable(std::string_view body, bool quoted_printable, std::string& out);

// Standard base64 in lines of 76 characters joined by CR LF, no line end after the last.
void append_base64_lines(std::string_view bytes, std::string& out);

// The text as "=?utf-8?b?...?=" words of at most 45 bytes each (no character split), joined
// by `separator`.
std::string encode_header_word(std::string_view text, std::string_view separator);

// A header value ready to follow "Name: ": CR and LF blanked; non-ASCII as encoded words on
// folded lines; long ASCII values folded at blanks to 76 columns.
std::string fold_header(std::string_view value);

// Mailbox texts joined by "," as one header value; a line that would pass 76 bytes is
// folded after the comma, so long lists keep within the line limit of mail.
std::string fold_address_list(std::span<const std::string> mailboxes);

// "address", or "Name <address>" with the name quoted or encoded as it needs.
std::string quote_display_name(std::string_view name, std::string_view address);

// A Unix time in a zone, as the calendar and the clock there show it.
struct ZonedCivilTime {
  std::int64_t timestamp = 0;
  std::uint32_t nanoseconds = 0;
  Zone zone = Zone::utc();
  unsigned hour = 0, minute = 0, second = 0;
  std::uint32_t subsec_nanos = 0;
  std::int16_t year = 1970;
  unsigned month = 1, day = 1;
  std::int32_t utc_offset = 0;
};

// `seconds` plus the zone's offset must lie in [-378683424000, 253402300800).
ZonedCivilTime timestamp_to_civil(std::int64_t seconds, const Zone& zone);

// "Tue, 02 Jan 2024 04:04:05 +0100".
std::string format_mail_date(const ZonedCivilTime& time);

}  // namespace tidewing::services

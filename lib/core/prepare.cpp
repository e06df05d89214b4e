/*
 * Turns one notification into the title and body pieces that a single service will be sent.
 * prepare_pieces settles the input and output formats, rejects a notification with nothing to
 * send, and then runs the text through a fixed series of steps. The order matters: lengths are
 * measured after emoji expansion, conversion and title folding, since each of these can change
 * them, and the dialect step measures once more because its markup can grow the text.
 * prepared_message_view then builds the message for one piece by index.
 */
#include "core/prepare.hpp"

#include <algorithm>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "convert/chars.hpp"
#include "convert/sections.hpp"
#include "convert/split.hpp"
#include "core/asset.hpp"
#include "core/notifier_types.hpp"
#include "core/registry.hpp"

namespace tidewing {

namespace {

// When the URL option is set it decides, except that an asset value of false still turns expansion
// off. Without the option, expansion happens only if the asset says true.
bool emoji_expansion_on(const PrepareOptions& options, const Asset& asset) {
  if (options.emojis) return *options.emojis && asset.interpret_emojis != false;
  return asset.interpret_emojis == true;
}

// With no listed formats or just one, the requested format wins even if it is not listed. With
// several, a request counts only if listed, then the input format is tried, then the first listed
// one. For example, with html and text listed, a request for markdown and text input gives text.
BodyFormat output_format(const ServiceDetails& details, const PrepareOptions& options,
                         BodyFormat input) {
  const auto& formats = details.formats;
  if (formats.empty()) return options.format.value_or(BodyFormat::Text);
  if (formats.size() == 1) return options.format.value_or(formats.front());
  auto listed = [&](BodyFormat f) {
    return std::find(formats.begin(), formats.end(), f) != formats.end();
  };
  if (options.format && listed(*options.format)) return *options.format;
  if (input != BodyFormat::Unset && listed(input)) return input;
  return formats.front();
}

std::string fold_title(BodyFormat format, BodyFormat input, std::string_view title,
                       std::string_view body) {
  if (format == BodyFormat::Html) return fmt::format("<b>{}</b><br />\r\n{}", title, body);
  if (format == BodyFormat::Markdown && input != BodyFormat::Unset) {
    // Leading heading and list marks are removed so that the title does not get two sets: "##
    // News" becomes "# News". A title made only of such marks leaves an empty heading.
    const auto start = title.find_first_not_of("#- ");
    const auto stripped =
        start == std::string_view::npos ? std::string_view() : title.substr(start);
    return fmt::format("# {}\n{}", stripped, body);
  }
  return fmt::format("{}\r\n{}", title, body);
}

// Keeps the first line_limit lines and joins them with CR LF, whatever breaks they had before.
// With a limit of 2, "a\nb\nc" becomes "a\r\nb". Line endings are rewritten even when no line is
// dropped.
std::string limit_lines(std::string_view body, unsigned line_limit) {
  static const Regex breaks = Regex::fixed("\r*\n");
  const auto lines = breaks.split(body);
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < line_limit; ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

// A chunk loses leading CR, LF, VT and FF and its trailing whitespace.
std::string trim_chunk(std::string_view chunk) {
  const auto start = chunk.find_first_not_of("\r\n\v\f");
  if (start == std::string_view::npos) return {};
  return std::string(trim_end_white_space(chunk.substr(start)));
}

// The ranges count characters, not bytes, so the body is cut as UTF-32 and each part turned back
// into UTF-8. Trimming can leave a chunk empty, which the caller has to handle.
std::vector<std::string> chunk_body(std::string_view body, unsigned limit, BodyFormat format) {
  const std::u32string chars = to_chars(body);
  std::vector<std::string> out;
  for (const auto& range : chunk_source_text(chars, limit, format))
    out.push_back(trim_chunk(
        from_chars(std::u32string_view(chars).substr(range.start, range.end - range.start))));
  return out;
}

// Whether `text` holds at most `limit` characters. A character takes at least one byte, so
// the characters are counted only when the bytes exceed the limit.
bool chars_within(std::string_view text, std::size_t limit) {
  return text.size() <= limit || utf8::count(text) <= limit;
}

// Zero means no limit for the body and the lines. For the title it means the service has no
// separate title, so prepare_pieces folds the title into the body.
struct Limits {
  unsigned title = 0, body = 0, lines = 0;
};

// Step 12: the pieces rendered into the service's own markup and fitted again.
std::vector<PreparedPiece> dialect_pieces(const NotifyService& service, BodyFormat output,
                                          OverflowMode mode, unsigned limit,
                                          std::vector<PreparedPiece> pieces) {
  const PieceConverter converter = [&](std::string_view text) {
    return service.dialect_convert(text, output);
  };
  const bool splits_markup = service.splits_converted_markup();
  std::vector<PreparedPiece> out;
  for (auto& piece : pieces) {
    std::vector<std::string> bodies;
    // If the service returns no conversion, the piece keeps its text as it was.
    std::string converted = service.dialect_convert(piece.body, output).value_or(piece.body);
    const bool fits = limit == 0 || chars_within(converted, limit);
    if (mode == OverflowMode::Upstream || fits) {
      bodies.push_back(std::move(converted));
    } else if (splits_markup) {
      // Here the converted markup itself is split. The last argument caps the number of parts: one
      // when truncating, and the largest size_t, in effect no cap, when splitting.
      bodies = split_markup_html(converted, limit,
                                 mode == OverflowMode::Truncate ? 1 : static_cast<std::size_t>(-1));
    } else {
      // Otherwise the source text is cut and each part converted separately, so that a cut never
      // lands inside converted markup. The break positions are worked out once for the whole
      // piece.
      const IndexedText source(piece.body);
      const auto breaks = split_break_positions(to_chars(piece.body), output);
      std::size_t position = 0;
      do {
        auto fitted = fit_converted_piece(source, position, limit, converter, breaks);
        // Empty results are dropped, except that the first is kept so the piece yields at least
        // one body.
        if (!fitted.text.empty() || bodies.empty()) bodies.push_back(std::move(fitted.text));
        // Moving on by at least one guarantees that the loop ends even when nothing could be
        // fitted. Truncate mode runs the body of the loop once.
        position += std::max<std::size_t>(fitted.advance, 1);
      } while (mode == OverflowMode::Split && position < source.size());
    }
    // Only the first part keeps the title. The attachment flag stays false here because
    // prepare_pieces sets it after this step.
    for (std::size_t i = 0; i < bodies.size(); ++i)
      out.push_back(
          PreparedPiece{i == 0 ? piece.title : std::string(), std::move(bodies[i]), false});
  }
  return out;
}

}  // namespace

Result<PreparedPieces> prepare_pieces(const ServiceDetails& details, const NotifyService& service,
                                      const PrepareOptions& options,
                                      const Notification& notification,
                                      const SendContext& context) {
  const Asset& asset = context.asset;
  const bool emojis = emoji_expansion_on(options, asset);
  // If the asset has no default either, the input stays Unset, which turns off both format
  // conversion and the dialect step.
  BodyFormat input = notification.input_format;
  if (input == BodyFormat::Unset) input = asset.default_body_format.value_or(BodyFormat::Unset);
  const BodyFormat output = output_format(details, options, input);

  // An empty body is accepted only when there are attachments and the service supports them.
  if (notification.body.empty()) {
    if (notification.attachments.empty())
      return std::unexpected(
          NotifyError::invalid_message("no message body or attachment was specified"));
    if (!details.attachments)
      return std::unexpected(NotifyError::invalid_message(
          fmt::format("{} does not support attachments", details.name)));
  }

  std::string title = notification.title;
  std::string body = notification.body;
  if (emojis) {
    title = expand_emoji_shortcodes(title);
    body = expand_emoji_shortcodes(body);
  }
  if (input != BodyFormat::Unset && input != output) {
    body = convert_body(input, output, body);
    // The title is converted only when the service has no title field, because it will then be
    // folded into the converted body.
    if (!title.empty() && details.title_maxlen == 0) title = convert_body(input, output, title);
  }

  Limits limits{details.title_maxlen, details.body_maxlen, details.body_max_line_count};
  // An override replaces all three limits together. It is asked after conversion because it is
  // given the converted title and body.
  if (auto override = service.limits_override(title, body, output, context))
    limits = Limits{override->title_maxlen, override->body_maxlen, override->body_max_line_count};

  // The title is trimmed at both ends but the body only at its end, so leading indentation in the
  // body survives.
  title = std::string(trim_white_space(title));
  body = std::string(trim_end_white_space(body));

  // Folding comes before the line and length limits, so the title counts towards both.
  if (limits.title == 0 && !title.empty()) {
    body = fold_title(output, input, title, body);
    title.clear();
  }
  if (limits.lines != 0 && body.find('\n') != std::string::npos)
    body = limit_lines(body, limits.lines);

  std::vector<PreparedPiece> pieces;
  const OverflowMode mode = options.overflow;
  // Upstream mode applies no length limit to the title or body, though the line limit above has
  // already been applied.
  if (mode == OverflowMode::Upstream) {
    pieces.push_back(PreparedPiece{std::move(title), std::move(body), false});
  } else {
    if (limits.title != 0 && !chars_within(title, limits.title))
      title = std::string(trim_end_white_space(utf8::prefix(title, limits.title)));
    if (limits.body == 0 || chars_within(body, limits.body)) {
      pieces.push_back(PreparedPiece{std::move(title), std::move(body), false});
    } else {
      auto chunks = chunk_body(body, limits.body, output);
      if (mode == OverflowMode::Truncate) {
        std::string kept = chunks.empty() ? std::string() : std::move(chunks.front());
        if (output == BodyFormat::Markdown) {
          // An odd number of trailing backslashes means the last one began an escape whose
          // character was cut off, so it is dropped. Three become two, a complete escaped
          // backslash, while two are left alone.
          std::size_t backslashes = 0;
          while (backslashes < kept.size() && kept[kept.size() - 1 - backslashes] == '\\')
            ++backslashes;
          if (backslashes % 2 == 1) step_back_one_char(kept);
        }
        pieces.push_back(PreparedPiece{std::move(title), std::move(kept), false});
      } else {
        for (auto& chunk : chunks) {
          // Skipping empty chunks before testing pieces.empty() gives the title to the first chunk
          // that has text.
          if (chunk.empty()) continue;
          pieces.push_back(
              PreparedPiece{pieces.empty() ? title : std::string(), std::move(chunk), false});
        }
        // If every chunk was empty, one piece is still made so that the title is not lost.
        if (pieces.empty()) pieces.push_back(PreparedPiece{std::move(title), std::string(), false});
      }
    }
  }

  // Converting an empty string serves as a probe: a returned value shows that the service has a
  // dialect for this output format.
  if (input != BodyFormat::Unset && service.dialect_convert("", output).has_value())
    pieces = dialect_pieces(service, output, mode, limits.body, std::move(pieces));

  PreparedPieces out;
  out.pieces = std::move(pieces);
  // Callers rely on at least one piece, and the front() call below needs it too.
  if (out.pieces.empty()) out.pieces.push_back(PreparedPiece{});
  if (!notification.attachments.empty()) out.pieces.front().with_attachments = true;
  // Truncate mode also cuts the attachments: of three, only the first is sent.
  out.first_attachment_only = mode == OverflowMode::Truncate && notification.attachments.size() > 1;
  out.body_format = output;
  out.input_format = input;
  return out;
}

// The title and body are copied, but the attachment span and the notification pointer refer to the
// caller's notification, which must outlive the message. An index out of range makes at() throw.
// The delivery_id is left at its default of 0.
PreparedMessage prepared_message_view(const PreparedPieces& pieces, std::size_t index,
                                      const Notification& notification) {
  const auto& piece = pieces.pieces.at(index);
  PreparedMessage message;
  message.title = piece.title;
  message.body = piece.body;
  if (piece.with_attachments) {
    std::span<const Attachment> all(notification.attachments);
    message.attachments = pieces.first_attachment_only ? all.first(1) : all;
  }
  message.piece_index = index;
  message.piece_count = pieces.pieces.size();
  message.notification = &notification;
  message.notify_type = notification.notify_type;
  message.input_format = pieces.input_format;
  message.body_format = pieces.body_format;
  message.input_format_unset = pieces.input_format == BodyFormat::Unset;
  return message;
}

}  // namespace tidewing

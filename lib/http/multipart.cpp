/*
 * Builds multipart/form-data bodies from two kinds of form and splits a received body back into
 * parts. The add functions take a form by value, append one part and return it, so calls chain
 * with std::move. Both writers put their parts through append_part and finish with append_close,
 * and the request functions send the bytes with a header naming the same boundary. The reader
 * undoes that layout: it takes the boundary from the content type, cuts the body at the delimiters
 * and reads the headers of each piece.
 */
#include "http/multipart.hpp"

#include "base/utf8.hpp"

namespace tidewing {

namespace {

// Quoted parameter values of the disposition line: CR and LF would end the header line and
// a quote the value, so all three are percent-encoded as browsers do.
void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

// The last CRLF written is not data but the line end before the next delimiter. parse_multipart
// removes just one, so data "hi\r\n" goes out as "hi\r\n\r\n" and comes back as "hi\r\n". Data is
// copied unescaped, so the boundary must not occur in it.
void append_part(std::string& out, std::string_view boundary, std::string_view name,
                 const std::optional<std::string>& filename,
                 const std::optional<std::string>& content_type, std::string_view data) {
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; name=";
  append_quoted(out, name);
  if (filename) {
    out += "; filename=";
    append_quoted(out, *filename);
  }
  out += "\r\n";
  // An empty content type counts as none, so no header line with a blank value goes out.
  if (content_type && !content_type->empty()) {
    out += "Content-Type: ";
    out += *content_type;
    out += "\r\n";
  }
  out += "\r\n";
  out += data;
  out += "\r\n";
}

// The two dashes after the boundary are what stops the loop in parse_multipart.
void append_close(std::string& out, std::string_view boundary) {
  out += "--";
  out += boundary;
  out += "--\r\n";
}

std::string content_type_for(std::string_view boundary) {
  return "multipart/form-data; boundary=" + std::string(boundary);
}

std::optional<std::string> opt(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// Drops all quotes at both ends, so quoted and bare values come out alike; quotes in the middle
// stay.
std::string strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

MultipartForm add_form_part(MultipartForm form, std::string_view name,
                            std::optional<std::string_view> filename,
                            std::optional<std::string_view> content_type, SharedBytes data) {
  // A null pointer becomes empty bytes, because write_multipart dereferences the data of every
  // part without a test.
  form.parts.push_back(FormPart{std::string(name), opt(filename), opt(content_type),
                                data ? std::move(data) : make_shared_bytes({})});
  return form;
}

MultipartForm add_form_part(MultipartForm form, std::string_view name,
                            std::optional<std::string_view> filename,
                            std::optional<std::string_view> content_type, std::string data) {
  // make_shared_bytes turns the string into the type of the overload above, which then does the
  // work.
  return add_form_part(std::move(form), name, filename, content_type,
                       make_shared_bytes(std::move(data)));
}

std::string write_multipart(const MultipartForm& form) {
  // An estimate that spares regrowth: a single part named "a" with 5 bytes of data reserves 64 +
  // 256 + 1 + 5 = 326. Longer headers just make the string grow.
  std::size_t room = 64;
  for (const auto& p : form.parts) room += 256 + p.name.size() + p.data->size();
  std::string out;
  out.reserve(room);
  for (const auto& p : form.parts)
    append_part(out, form.boundary, p.name, p.filename, p.content_type, *p.data);
  append_close(out, form.boundary);
  return out;
}

std::string write_multipart(const OwnedMultipartForm& form) {
  std::string out;
  for (const auto& p : form.parts)
    append_part(out, form.boundary, p.name, p.filename, p.content_type, p.data);
  append_close(out, form.boundary);
  return out;
}

OutgoingRequest multipart_body(OutgoingRequest request, MultipartForm form) {
  // The body must be stored before the request is moved into set_header.
  request.body = make_shared_bytes(write_multipart(form));
  return set_header(std::move(request), "Content-Type", content_type_for(form.boundary));
}

OwnedMultipartForm owned_form_add_text(OwnedMultipartForm form, std::string_view name,
                                       std::string_view value,
                                       std::optional<std::string_view> content_type) {
  // Without a filename append_part leaves out the filename parameter, which marks the part as a
  // plain field.
  form.parts.push_back(
      OwnedFormPart{std::string(name), std::string(value), std::nullopt, opt(content_type)});
  return form;
}

OwnedMultipartForm add_form_field(OwnedMultipartForm form, std::string_view name,
                                  std::string_view value) {
  return owned_form_add_text(std::move(form), name, value, std::nullopt);
}

OwnedMultipartForm owned_form_add_file(OwnedMultipartForm form, std::string_view name,
                                       std::string_view filename, std::string_view content_type,
                                       std::string_view data) {
  // The content type is always set here, but an empty one still yields no Content-Type line.
  form.parts.push_back(OwnedFormPart{std::string(name), std::string(data), std::string(filename),
                                     std::string(content_type)});
  return form;
}

OutgoingRequest multipart_write(OwnedMultipartForm form, OutgoingRequest request) {
  std::string body = write_multipart(form);
  return set_body(std::move(request), std::move(body), content_type_for(form.boundary));
}

// The data of each returned part points into `body`, so the caller must keep the body alive;
// names, filenames and content types are copies.
std::vector<ReceivedFormPart> parse_multipart(std::string_view content_type,
                                              std::string_view body) {
  std::optional<std::string> boundary;
  // Walks the parameters between semicolons and stops at the first boundary; with
  // "multipart/form-data; boundary=abc" the second item gives "abc".
  for (std::string_view rest = content_type;;) {
    const auto semi = rest.find(';');
    const std::string_view item = utf8::trim_ascii(rest.substr(0, semi));
    if (item.starts_with("boundary=")) {
      boundary = strip_quotes(item.substr(9));
      break;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  std::vector<ReceivedFormPart> parts;
  if (!boundary) return parts;
  const std::string delimiter = "--" + *boundary;
  std::size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return parts;
  for (;;) {
    const std::size_t start = at + delimiter.size();
    // Dashes straight after a delimiter make it the closing one; what follows is ignored.
    if (body.substr(start, 2) == "--") break;
    const std::size_t next = body.find(delimiter, start);
    // A last part with no delimiter after it is dropped.
    if (next == std::string_view::npos) break;
    std::string_view part = body.substr(start, next - start);
    if (part.starts_with("\r\n")) part.remove_prefix(2);
    if (part.ends_with("\r\n")) part.remove_suffix(2);
    // The first blank line ends the headers. A part without one is taken as headers alone, with
    // empty data.
    const auto split = part.find("\r\n\r\n");
    const std::string_view head = split == std::string_view::npos ? part : part.substr(0, split);
    ReceivedFormPart received;
    received.data = split == std::string_view::npos ? std::string_view() : part.substr(split + 4);
    // Only the headers are decoded; `lines` views this string, so it must outlive the loop below.
    const std::string headers = utf8::decode_lossy(head);
    std::string_view lines = headers;
    for (;;) {
      const auto eol = lines.find("\r\n");
      const std::string_view line = lines.substr(0, eol);
      // The lower-case copy serves to recognise the header name; values are read from `line` and
      // keep their case.
      const std::string lower = utf8::to_ascii_lower(line);
      if (lower.starts_with("content-disposition:")) {
        std::string_view params = line;
        for (;;) {
          const auto semi = params.find(';');
          const std::string_view param = utf8::trim_ascii(params.substr(0, semi));
          if (param.starts_with("name="))
            received.name = strip_quotes(param.substr(5));
          else if (param.starts_with("filename="))
            received.filename = strip_quotes(param.substr(9));
          if (semi == std::string_view::npos) break;
          params.remove_prefix(semi + 1);
        }
      } else if (lower.starts_with("content-type:")) {
        received.content_type = std::string(utf8::trim_ascii(line.substr(13)));
      }
      if (eol == std::string_view::npos) break;
      lines.remove_prefix(eol + 2);
    }
    parts.push_back(std::move(received));
    // The delimiter that ended this part also opens the next one.
    at = next;
  }
  return parts;
}

}  // namespace tidewing

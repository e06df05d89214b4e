// multipart/form-data bodies: the two form records services fill, the one wire layout both
// are written in, and the reader the API server uses for uploads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace tidewing {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  SharedBytes data;
};

struct MultipartForm {
  std::string boundary;  // 32 random lower-case hexadecimal characters
  std::vector<FormPart> parts;
};

struct OwnedFormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct OwnedMultipartForm {
  std::string boundary;
  std::vector<OwnedFormPart> parts;
};

struct ReceivedFormPart {
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string_view data;  // a view into the received body
};

MultipartForm add_form_part(MultipartForm form, std::string_view name,
                            std::optional<std::string_view> filename,
                            std::optional<std::string_view> content_type, SharedBytes data);
MultipartForm add_form_part(MultipartForm form, std::string_view name,
                            std::optional<std::string_view> filename,
                            std::optional<std::string_view> content_type, std::string data);
// Writes the form as the body and sets "Content-Type: multipart/form-data; boundary=...".
OutgoingRequest multipart_body(OutgoingRequest request, MultipartForm form);

OwnedMultipartForm owned_form_add_text(OwnedMultipartForm form, std::string_view name,
                                       std::string_view value,
                                       std::optional<std::string_view> content_type = {});
OwnedMultipartForm add_form_field(OwnedMultipartForm form, std::string_view name,
                                  std::string_view value);
OwnedMultipartForm owned_form_add_file(OwnedMultipartForm form, std::string_view name,
                                       std::string_view filename, std::string_view content_type,
                                       std::string_view data);
OutgoingRequest multipart_write(OwnedMultipartForm form, OutgoingRequest request);

// The written bytes of a form (what multipart_body sends).
std::string write_multipart(const MultipartForm& form);
std::string write_multipart(const OwnedMultipartForm& form);

// Never fails: a malformed body gives fewer parts or none.
std::vector<ReceivedFormPart> parse_multipart(std::string_view content_type, std::string_view body);

}  // namespace tidewing

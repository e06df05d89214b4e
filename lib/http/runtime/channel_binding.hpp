// Channel-binding data from a TLS session's certificate (tls-server-end-point) without a
// certificate parser: just enough DER walking to find the signature algorithm.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tidewing::runtime {

// One DER element, tag byte not looked at: (content, rest), or none when malformed.
std::optional<std::pair<std::string_view, std::string_view>> der_element(std::string_view bytes);

// The signature algorithm's object identifier (its DER content bytes) of a certificate.
std::optional<std::string_view> certificate_signature_oid(std::string_view cert_der);

// The tls-server-end-point value: the certificate's digest chosen by its signature algorithm
// (SHA-256 for MD5/SHA-1/SHA-256 signatures, SHA-384 or SHA-512 for those); none for other
// algorithms (RSASSA-PSS, Ed25519, Ed448, DSA ...) and for malformed certificates.
std::optional<std::string> server_end_point(std::string_view cert_der);

}  // namespace tidewing::runtime

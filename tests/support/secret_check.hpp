// The secret check: a service URL's secret values must never show in what a notification
// of it writes at trace level (log messages and fields), in its delivery errors, or in the
// program's --dry-run listing. One table row per kind lives in tests/secrets/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tidewing::test {

struct SecretCase {
  // A URL of the kind with every secret it takes filled in; nothing in it may be reached
  // over the network (the delivery runs on the recording platform, the program only lists).
  std::string url;
  // Secrets that cannot be found from the URL's parse (tokens in the host or path, secrets
  // inside other values). The password and the values of query parameters whose ArgSpec is
  // marked secret are added by secret_values().
  std::vector<std::string> secrets = {};
};

// The secret values of the row: its own list, the URL's password (as written and decoded)
// and the values of its secret query parameters (as written and decoded).
std::vector<std::string> secret_values(const SecretCase& row);

// The texts the check looked through, each prefixed by where it came from ("log: ...",
// "error: ...", "dry-run stdout: ..." ...).
std::vector<std::string> secret_check_texts(const SecretCase& row);

// The lines of secret_check_texts() that hold one of secret_values(), each followed by the
// secret it holds; empty when nothing leaked. Adds a test failure when the row names no
// secret, or one shorter than 6 characters (too short to search for), or the URL does not
// make a target.
std::vector<std::string> secret_leaks(const SecretCase& row);

}  // namespace tidewing::test

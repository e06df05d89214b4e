// Shared pieces of the end-to-end encryption tests: the Python peer (python3-olm,
// python3-canonicaljson, python3-cryptography) run over files in a directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peers.hpp"

namespace tidewing::test::matrix {

// True when /usr/bin/python3 imports olm, canonicaljson and cryptography (checked once).
bool e2ee_peer_available();

// Skips the test without the Python modules, except under CI, where it fails.
#define NEED_E2EE_PEER()                                                                        \
  do {                                                                                          \
    if (!::tidewing::test::matrix::e2ee_peer_available()) {                                     \
      if (::tidewing::test::under_ci())                                                         \
        FAIL() << "missing peer: python3-olm, python3-canonicaljson, python3-cryptography";     \
      GTEST_SKIP() << "missing peer: python3-olm, python3-canonicaljson, python3-cryptography"; \
    }                                                                                           \
  } while (0)

struct E2eePeerDir : TempDir {
  // Runs one command of tests/matrix/e2ee_peer.py; its stdout. A failing command fails the
  // test with the peer's traceback.
  std::string peer(const std::vector<std::string>& args);
};

}  // namespace tidewing::test::matrix

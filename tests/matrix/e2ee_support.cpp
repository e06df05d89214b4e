/*
 * Runs the Python peer as a child process that takes its input and output through files, and turns
 * the error file it leaves behind into a failure of the running test.
 */
#include "e2ee_support.hpp"

#include <filesystem>

namespace tidewing::test::matrix {

bool e2ee_peer_available() {
  static const bool available = [] {
    if (!have(kPython)) return false;
    const std::string command =
        std::string(kPython) + " -c 'import olm, canonicaljson, cryptography' 2>/dev/null";
    return std::system(command.c_str()) == 0;  // NOLINT: a fixed command line
  }();
  return available;
}

std::string E2eePeerDir::peer(const std::vector<std::string>& args) {
  const std::string error = file("peer-error");
  // A file left by an earlier failed call would make this one look failed too, since only the
  // file's existence is tested below.
  std::filesystem::remove(error);
  std::vector<std::string> argv = {kPython, source_dir() + "/tests/matrix/e2ee_peer.py", error};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = run(argv);
  if (std::filesystem::exists(error))
    ADD_FAILURE() << "peer " << args.at(0) << ":\n" << read_file(error);
  return out;
}

}  // namespace tidewing::test::matrix

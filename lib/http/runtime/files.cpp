/*
 * Carries out file operations with blocking system calls on the calling thread and turns failures
 * into errors that name the path. file_operation_blocking dispatches on the operation's type. A
 * write goes through a temporary file in a "tmp" directory beside the target, made by create_dirs
 * together with its missing parents. The icon directories get stricter treatment on that way: they
 * must be real directories of this user, closed to others.
 */
#include "http/runtime/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/cache_dir.hpp"
#include "base/durable_file.hpp"
#include "base/file_read.hpp"

namespace tidewing::runtime {

namespace fs = std::filesystem;

namespace {

std::string sys(int err) { return std::strerror(err); }

NotifyError path_error(std::string_view path, std::string_view text) {
  return NotifyError::transient(fmt::format("{}: {}", path, text));
}

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// A write may take only part of the bytes: if 4 of 10 go out, the loop goes on with the other 6.
// An interrupted call is repeated, and a result of 0 is an error, as it could otherwise loop
// forever.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

fs::path temp_dir() {
  // An empty TMPDIR counts as unset.
  const char* t = std::getenv("TMPDIR");
  return fs::path(t != nullptr && *t != '\0' ? t : "/tmp").lexically_normal();
}

fs::path normal_dir(const fs::path& dir) {
  auto out = fs::absolute(dir).lexically_normal();
  // "/var/tmp/" normalizes with its trailing slash and an empty filename. Dropping that makes it
  // equal to the parent_path it is compared with.
  if (!out.empty() && out.filename().empty()) out = out.parent_path();
  return out;
}

// The icon directories: "tidewing" in the temporary directory or in the user's cache
// directory of the desktop notifiers.
bool is_icon_dir(const fs::path& dir) {
  // The name is compared first, so other directories cost no look-up of the environment.
  if (dir.filename() != "tidewing") return false;
  auto parent = fs::absolute(dir).lexically_normal().parent_path();
  if (parent == normal_dir(temp_dir())) return true;
  const auto cache = user_cache_dir([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  return cache && parent == normal_dir(*cache);
}

// The icon directory: ours alone, a real directory, never a link someone planted.
std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  // An existing entry is no error yet; the checks below decide whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys(errno));
  struct stat st {};
  // lstat looks at the entry itself, so a link fails the directory test even when it points to a
  // directory.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sys(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("not a directory (or a link)"));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(std::string("directory belongs to another user"));
  }
  // An existing directory of mode 0755 has 0055 in common with the mask and is narrowed to 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(sys(errno));
  }
  return {};
}

}  // namespace

// For "a/b.json" the directory is "a/tmp", for a bare "b.json" it is "tmp". The process id and the
// random text keep writers from sharing a temporary file.
std::pair<std::string, std::string> temp_file_paths(std::string_view target, const Env& env) {
  const fs::path p(target);
  fs::path parent = p.parent_path();
  const fs::path dir = (parent.empty() ? fs::path(".") / "tmp" : parent / "tmp");
  std::string dir_text = parent.empty() ? std::string("tmp") : dir.string();
  const std::string name = fmt::format(".{}-{}.tmp", ::getpid(), env.random_text(6));
  return {dir_text, (fs::path(dir_text) / name).string()};
}

// Walks the path from the top and makes what is missing. For "/tmp/tidewing/tmp" with TMPDIR
// unset, "/tmp" is accepted as it exists, "/tmp/tidewing" goes through the icon directory's checks
// and the last "tmp" is made below it. owner_only affects new directories only, and existing ones
// keep their mode.
std::expected<void, std::string> create_dirs(const std::string& dir, bool owner_only) {
  if (dir.empty()) return {};
  fs::path built;
  for (const auto& part : fs::path(dir)) {
    built /= part;
    if (part == "/" || part.empty() || part == "." || part == "..") continue;
    if (is_icon_dir(built)) {
      if (auto ok = ensure_private_dir(built); !ok) return ok;
      continue;
    }
    const auto made = make_directory_durably(built, owner_only ? 0700 : 0777);
    if (made) continue;
    const int err = made.error();
    struct stat st {};
    // stat follows links, so outside the icon directories a link to a directory is accepted.
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST would mislead here: something has the name but is not a usable directory.
    return std::unexpected(sys(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

namespace {

Result<FileOutcome> probe(const fileop::Probe& op) {
  struct stat st {};
  if (::stat(op.path.c_str(), &st) != 0) {
    // A missing file is a normal answer, an empty probe; other failures are errors.
    if (errno == ENOENT) return fileoutcome::Probe{};
    return std::unexpected(path_error(op.path, sys(errno)));
  }
  const bool regular = S_ISREG(st.st_mode);
  return fileoutcome::Probe{FileInfo{static_cast<std::uint64_t>(st.st_size), regular,
                                     regular && (st.st_mode & 0111) != 0}};
}

// Bounded on the descriptor itself: a file swapped or grown after the caller's probe can
// neither turn into a FIFO or device read nor be read past the limit.
Result<FileOutcome> read_file(const fileop::Read& op) {
  // A limit of 0 means no limit.
  auto read = read_file_bounded(op.path, op.limit == 0 ? kNoFileLimit : op.limit,
                                op.follow_links ? FileLinks::Follow : FileLinks::Refuse);
  if (read) return fileoutcome::Bytes{std::move(read->bytes)};
  const FileReadFault fault = read.error().fault;
  // These two faults lie in the file that was named, so they make the message invalid; the rest
  // are reported as transient.
  if (fault == FileReadFault::NotRegular || fault == FileReadFault::TooLarge)
    return std::unexpected(NotifyError::invalid_message(
        fmt::format("{}: not a file of at most {} bytes", op.path, op.limit)));
  return std::unexpected(path_error(op.path, read.error().text()));
}

Result<FileOutcome> append(const fileop::Append& op) {
  Fd fd{::open(op.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)};
  if (fd.fd < 0) return std::unexpected(path_error(op.path, sys(errno)));
  if (auto ok = write_all(fd.fd, op.bytes); !ok)
    return std::unexpected(path_error(op.path, ok.error()));
  // Closed by hand because close can report a late write error. release() keeps the destructor
  // from closing the descriptor a second time.
  if (::close(fd.release()) != 0) return std::unexpected(path_error(op.path, sys(errno)));
  return fileoutcome::Done{};
}

Result<FileOutcome> write_file(const fileop::Write& op, const Env& env) {
  auto [dir, tmp] = temp_file_paths(op.path, env);
  // The temporary directory lies below the target's own, so making it also makes the target's
  // missing parents.
  if (auto ok = create_dirs(dir, op.owner_only); !ok) {
    return std::unexpected(path_error(op.path, ok.error()));
  }
  if (auto written = write_file_durably(op.path, tmp, op.bytes, op.owner_only ? 0600 : 0666);
      !written)
    return std::unexpected(path_error(op.path, sys(written.error().error)));
  return fileoutcome::Done{};
}

Result<FileOutcome> create_dir(const fileop::CreateDir& op) {
  if (auto ok = create_dirs(op.path, op.owner_only); !ok) {
    return std::unexpected(path_error(op.path, ok.error()));
  }
  return fileoutcome::Done{};
}

Result<FileOutcome> remove_file(const fileop::Remove& op) {
  // A file that is already gone counts as removed.
  if (auto removed = remove_file_durably(op.path); !removed && removed.error() != ENOENT) {
    return std::unexpected(path_error(op.path, sys(removed.error())));
  }
  return fileoutcome::Done{};
}

Result<FileOutcome> touch(const fileop::Touch& op) {
  // Without O_CREAT, a missing file is an error and is not created.
  Fd fd{::open(op.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY)};
  if (fd.fd < 0) return std::unexpected(path_error(op.path, sys(errno)));
  // The first entry leaves the access time alone, the second sets the modification time to now.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(fd.fd, times) != 0) return std::unexpected(path_error(op.path, sys(errno)));
  return fileoutcome::Done{};
}

}  // namespace

// The last branch takes whatever is not named above it, so a new operation type needs a branch of
// its own or it ends up in touch.
Result<FileOutcome> file_operation_blocking(const FileOp& op, const Env& env) {
  return std::visit(
      [&](const auto& o) -> Result<FileOutcome> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, fileop::Probe>)
          return probe(o);
        else if constexpr (std::is_same_v<T, fileop::Read>)
          return read_file(o);
        else if constexpr (std::is_same_v<T, fileop::Append>)
          return append(o);
        else if constexpr (std::is_same_v<T, fileop::Write>)
          return write_file(o, env);
        else if constexpr (std::is_same_v<T, fileop::CreateDir>)
          return create_dir(o);
        else if constexpr (std::is_same_v<T, fileop::Remove>)
          return remove_file(o);
        else
          return touch(o);
      },
      op);
}

}  // namespace tidewing::runtime

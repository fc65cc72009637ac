#include "standin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/decimal.h"
#include "common/fd_io.h"
#include "common/text.h"

namespace korvo::standin {
namespace {

// Keeps one journal line per run even for arguments with line breaks.
std::string escape_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The backslash is doubled as well, so a literal backslash-n argument ("\\n" in the journal)
    // stays distinct from a real line break ("\n").
    if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// Error text in the form "<what>: <os error text>", used by every failing path in this file.
std::string failure(const std::string& what, int err) { return what + ": " + os_error_text(err); }

}  // namespace

// An empty vector gives "". {"-s info"} and {"-s", "info"} join to the same text, so journals and
// patterns cannot tell them apart.
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end has no partner and is kept as is. For example, "out\\tput"
    // becomes "out<TAB>put" and "\\x" becomes "x".
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char n = text[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir,
                                                    unsigned mode) {
  // EEXIST is tolerated so that an existing folder is checked rather than refused. A newly created
  // folder's mode is still reduced by the umask.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(failure(dir, errno));
  struct stat st {};
  // lstat rather than stat, so a symlink standing in the folder's place fails the directory check.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(failure(dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + ": not a directory");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + ": not owned by this user");
  // Only group and other write bits are refused; read bits pass, which lets the shared root be
  // 0755.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return std::unexpected(dir.string() + ": writable by group or others");
  return {};
}

std::optional<ScriptedFailure> find_scripted_failure(const std::filesystem::path& fail_file,
                                                     const std::filesystem::path& journal,
                                                     const std::vector<std::string>& args) {
  std::ifstream in(fail_file);
  if (!in) return std::nullopt;
  // The command is escaped the same way as journal lines, so patterns match the current run and
  // past journal entries identically.
  const std::string command = escape_line(join_args(args));
  auto matches = [](const std::string& pattern, const std::string& line) {
    // A trailing '*' makes the pattern a prefix: "*" alone matches every command, and "-s *"
    // matches "-s info". An empty pattern can never be starred.
    return !pattern.empty() && pattern.back() == '*'
               ? line.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1))
               : line == pattern;
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
      const auto tab = line.find('\t', at);
      // At most four fields are split off. Once three are taken, the rest of the line, tabs
      // included, becomes the stdout field.
      if (tab == std::string::npos || fields.size() == 3) {
        fields.push_back(line.substr(at));
        break;
      }
      fields.push_back(line.substr(at, tab - at));
      at = tab + 1;
    }
    // A line without a tab has only one field and is ignored.
    if (fields.size() < 2) continue;
    std::string pattern = fields[0];
    std::optional<unsigned> nth;
    // An "@N " prefix sets the ordinal. "@2 -s info" gives nth 2 and pattern "-s info"; a missing
    // blank or an unparsable N skips the line.
    if (pattern.starts_with("@")) {
      const auto blank = pattern.find(' ');
      if (blank == std::string::npos) continue;
      auto n = parse_decimal<unsigned>(std::string_view(pattern).substr(1, blank - 1));
      if (!n) continue;
      nth = *n;
      pattern = pattern.substr(blank + 1);
    }
    if (!matches(pattern, command)) continue;
    auto code = parse_decimal<unsigned>(fields[1]);
    // An unparsable status, or one above 255, makes the whole line be skipped rather than
    // answered.
    if (!code || *code > 255) continue;
    if (nth) {
      std::ifstream j(journal);
      unsigned seen = 0;
      // The count includes this run's own journal entry. So the second "-s info" run sees 2 and
      // matches "@2", and the third sees 3 and falls through.
      for (std::string entry; std::getline(j, entry);) seen += matches(pattern, entry) ? 1 : 0;
      if (seen != *nth) continue;
    }
    // Field 2 is stderr and field 3 is stdout; a missing field gives empty text.
    return ScriptedFailure{static_cast<int>(*code), fields.size() > 2 ? unescape(fields[2]) : "",
                           fields.size() > 3 ? unescape(fields[3]) : ""};
  }
  return std::nullopt;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       const std::string& content) {
  // The temp file sits next to the target, so the rename stays on one filesystem. Readers see
  // either the old file or the new one whole.
  const std::filesystem::path tmp = path.string() + ".tmp";
  // O_TRUNC drops anything left by an earlier run, and O_NOFOLLOW refuses a symlink at the temp
  // name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failure(tmp, errno));
  if (auto written = write_all(fd, content); !written) {
    ::close(fd);
    return std::unexpected(failure(tmp, written.error()));
  }
  // fsync runs before the rename, so the name never points at a file whose contents have not yet
  // been written out.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected(failure(tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(failure(path, errno));
  return {};
}

// There are three outcomes: a missing file is an empty optional rather than an error, any other
// open or read failure is an error text, and otherwise the whole contents are returned. EINTR is
// retried.
std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(failure(path, errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(failure(path, err));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

int run(const char* tool, int argc, char** argv,
        const std::function<int(const std::vector<std::string>&, const std::filesystem::path&)>& body) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // For example, tool "pfctl" gives KORVO_PFCTL_STATE_DIR.
  std::string variable = "KORVO_";
  for (const char* c = tool; *c != '\0'; ++c) variable += static_cast<char>(std::toupper(*c));
  variable += "_STATE_DIR";
  const char* override_dir = std::getenv(variable.c_str());
  std::vector<std::pair<std::filesystem::path, unsigned>> folders;
  // Only an absolute override is honoured; an empty or relative value falls back to the default
  // pair. With the override, only that one folder is checked, at 0700.
  if (override_dir != nullptr && override_dir[0] == '/') {
    folders.emplace_back(override_dir, 0700u);
  } else {
    folders.emplace_back(kStateRoot, 0755u);
    folders.emplace_back(std::filesystem::path(kStateRoot) / tool, 0700u);
  }
  // The state folder is always the last entry: the override itself, or kStateRoot/<tool>.
  const std::filesystem::path dir = folders.back().first;
  for (const auto& [path, mode] : folders) {
    if (auto ok = ensure_private_dir(path, mode); !ok) {
      std::fprintf(stderr, "%s: state folder: %s\n", tool, ok.error().c_str());
      return 1;
    }
  }

  // One run at a time per tool: the state files are read, changed and written back whole.
  const std::filesystem::path lock_path = dir / "lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // flock blocks until a concurrent run of the same tool closes its lock descriptor.
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    std::fprintf(stderr, "%s: state folder: %s\n", tool, failure(lock_path, errno).c_str());
    return 1;
  }

  const std::filesystem::path journal = dir / "journal";
  const int jfd =
      ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Journaling is best effort: if the open or the write fails, the run still goes on.
  if (jfd >= 0) {
    const std::string line = escape_line(join_args(args)) + '\n';
    [[maybe_unused]] const ssize_t n = ::write(jfd, line.data(), line.size());
    ::close(jfd);
  }

  int status;
  // A scripted answer replaces the body entirely, so no state file is touched on that run.
  if (auto scripted = find_scripted_failure(dir / "fail", journal, args)) {
    std::fputs(scripted->stdout_text.c_str(), stdout);
    std::fputs(scripted->stderr_text.c_str(), stderr);
    status = scripted->exit_status;
  } else {
    status = body(args, dir);
  }
  // Output is flushed before the lock is released, so this run's output is complete before the
  // next run proceeds.
  std::fflush(stdout);
  std::fflush(stderr);
  ::close(lock);
  return status;
}

}  // namespace korvo::standin

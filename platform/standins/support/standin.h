#pragma once
// Common frame of a stand-in tool: every run gets its private state folder
// "/run/korvo-standins/<tool>" (created 0700; test infrastructure may name another one in
// KORVO_<TOOL>_STATE_DIR), holds an exclusive lock on it for the whole run, appends its
// arguments to the folder's "journal" and honours scripted answers listed in the folder's
// "fail" file before doing any work. See platform/standins/README.md.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::standin {

inline constexpr const char* kStateRoot = "/run/korvo-standins";

struct ScriptedFailure {
  int exit_status = 1;
  std::string stderr_text;
  std::string stdout_text;
};

// `args` joined with single blanks: the command line as journals and scripted answers see it.
std::string join_args(const std::vector<std::string>& args);

// Undoes the escapes of a scripted answer's text: "\n" and "\t" stand for a line break and a
// tab, any other backslash pair for the character after the backslash.
std::string unescape(std::string_view text);

// Creates (or checks) `dir` as a private folder of this user: a real directory, owned by the
// effective user, not writable by group or others.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir,
                                                    unsigned mode);

// The first line of `fail_file` that matches `args` joined with single blanks.
// Line format: "[@N ]ARGS<TAB>STATUS<TAB>STDERR[<TAB>STDOUT]"; ARGS ending in "*" matches every
// command line that starts with the text before it; with "@N" the line applies only to the N-th
// matching invocation recorded in `journal` (this one included). "#" lines are skipped.
std::optional<ScriptedFailure> find_scripted_failure(const std::filesystem::path& fail_file,
                                                     const std::filesystem::path& journal,
                                                     const std::vector<std::string>& args);

// Runs one invocation of `tool`: state folder, lock, journal, scripted failure, then `body`
// with the arguments (without argv[0]) and the state folder. Returns the exit status.
int run(const char* tool, int argc, char** argv,
        const std::function<int(const std::vector<std::string>& args,
                                const std::filesystem::path& state_dir)>& body);

// Writes `content` to `path` through a temp file and a rename (mode 0600).
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       const std::string& content);
// The file's content, or nothing when it does not exist.
std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path);

}  // namespace korvo::standin

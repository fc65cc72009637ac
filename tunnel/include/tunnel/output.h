#pragma once
// Where the tunnel library's progress and warning lines go: one sink with two streams, so the
// daemon prints to its standard streams and tests can compare the exact lines.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::tunnel {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // One line without its line feed: progress on standard output.
  virtual void out(std::string_view line) = 0;
  // One line without its line feed: warnings and failures on standard error.
  virtual void err(std::string_view line) = 0;
};

// The process's standard output and standard error, one whole line per write.
class StdOutputSink final : public OutputSink {
 public:
  void out(std::string_view line) override;
  void err(std::string_view line) override;
};

std::shared_ptr<OutputSink> std_output_sink();

// Keeps every line in order; for tests and for callers that want to inspect the output.
class CapturedOutput final : public OutputSink {
 public:
  enum class Stream { Out, Err };
  struct Line {
    Stream stream;
    std::string text;
    bool operator==(const Line&) const = default;
  };

  void out(std::string_view line) override;
  void err(std::string_view line) override;

  std::vector<Line> lines() const;
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace korvo::tunnel

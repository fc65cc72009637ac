#include "tunnel/output.h"

#include <cstdio>

namespace korvo::tunnel {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
  // One locked write per line so lines from the event loop and a caller never interleave.
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::fwrite(buf.data(), 1, buf.size(), stream);
  std::fflush(stream);
}

}  // namespace

void StdOutputSink::out(std::string_view line) { write_line(stdout, line); }
void StdOutputSink::err(std::string_view line) { write_line(stderr, line); }

std::shared_ptr<OutputSink> std_output_sink() {
  static const auto sink = std::make_shared<StdOutputSink>();
  return sink;
}

void CapturedOutput::out(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.push_back({Stream::Out, std::string(line)});
}

void CapturedOutput::err(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.push_back({Stream::Err, std::string(line)});
}

std::vector<CapturedOutput::Line> CapturedOutput::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> CapturedOutput::out_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  for (const auto& l : lines_)
    if (l.stream == Stream::Out) result.push_back(l.text);
  return result;
}

std::vector<std::string> CapturedOutput::err_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  for (const auto& l : lines_)
    if (l.stream == Stream::Err) result.push_back(l.text);
  return result;
}

void CapturedOutput::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace korvo::tunnel

#pragma once
// Whole-file reads and writes for tests that look at, or prepare, what a tool keeps on disk.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvo::test {

// The file's bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's content with `text`.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace korvo::test

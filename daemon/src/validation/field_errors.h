#pragma once
// Failures of the derived request checks and their one text form, the text that follows
// "Validation error: " in a reply.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvo::daemon::validation {

// A parameter value: a JSON number, a JSON string or a JSON array of strings.
struct ParamValue {
  enum class Kind : std::uint8_t { Number, String, Array };
  Kind kind = Kind::Number;
  std::int64_t number = 0;
  std::string text;
  std::vector<std::string> list;
};

struct FieldError {
  std::string code;
  std::optional<std::string> message;
  std::vector<std::pair<std::string, ParamValue>> params;

  FieldError& with(std::string name, std::int64_t value);
  FieldError& with(std::string name, std::string value);
  FieldError& with(std::string name, std::vector<std::string> value);
  std::string text() const;
};

// One entry per failed field, in field order. A sub-message (the key pair) nests its own.
class FieldErrors {
 public:
  struct Entry {
    std::string name;
    std::vector<FieldError> errors;
    std::vector<Entry> nested;  // set for a sub-message instead of `errors`
  };

  void add(const std::string& field, FieldError error);
  void add_nested(const std::string& field, FieldErrors inner);
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  // Entries on separate lines; "name: error, error"; nested entries as "outer.inner: ...".
  std::string text() const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace korvo::daemon::validation

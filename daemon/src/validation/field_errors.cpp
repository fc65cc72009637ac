#include "validation/field_errors.h"

#include "common/text.h"

namespace korvo::daemon::validation {
namespace {

std::string render(const ParamValue& value) {
  switch (value.kind) {
    case ParamValue::Kind::Number:
      return "Number(" + std::to_string(value.number) + ")";
    case ParamValue::Kind::String:
      return "String(" + quoted(value.text) + ")";
    case ParamValue::Kind::Array:
      break;
  }
  std::string out = "Array [";
  for (std::size_t i = 0; i < value.list.size(); ++i) {
    if (i) out += ", ";
    out += "String(" + quoted(value.list[i]) + ")";
  }
  return out + "]";
}

std::string field_line(const std::string& name, const std::vector<FieldError>& errors) {
  std::string out = name + ": ";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += errors[i].text();
  }
  return out;
}

}  // namespace

FieldError& FieldError::with(std::string name, std::int64_t value) {
  params.emplace_back(std::move(name), ParamValue{ParamValue::Kind::Number, value, {}, {}});
  return *this;
}

FieldError& FieldError::with(std::string name, std::string value) {
  params.emplace_back(std::move(name), ParamValue{ParamValue::Kind::String, 0, std::move(value), {}});
  return *this;
}

FieldError& FieldError::with(std::string name, std::vector<std::string> value) {
  params.emplace_back(std::move(name), ParamValue{ParamValue::Kind::Array, 0, {}, std::move(value)});
  return *this;
}

std::string FieldError::text() const {
  if (message) return *message;
  std::string out = "Validation error: " + code + " [{";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += ", ";
    out += quoted(params[i].first) + ": " + render(params[i].second);
  }
  return out + "}]";
}

void FieldErrors::add(const std::string& field, FieldError error) {
  for (auto& entry : entries_) {
    if (entry.name == field) {
      entry.errors.push_back(std::move(error));
      return;
    }
  }
  entries_.push_back(Entry{field, {std::move(error)}, {}});
}

void FieldErrors::add_nested(const std::string& field, FieldErrors inner) {
  if (inner.empty()) return;
  entries_.push_back(Entry{field, {}, std::move(inner.entries_)});
}

std::string FieldErrors::text() const {
  std::string out;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += "\n";
    const auto& entry = entries_[i];
    if (entry.nested.empty()) {
      out += field_line(entry.name, entry.errors);
    } else {
      // Inner entries of a sub-message follow each other without a separator.
      for (const auto& inner : entry.nested) out += field_line(entry.name + "." + inner.name, inner.errors);
    }
  }
  return out;
}

}  // namespace korvo::daemon::validation

#include "proto/wire_check.h"

#include <optional>
#include <utility>

#include "common/text.h"

namespace korvo::proto {

const FieldSchema* MessageSchema::find(std::uint32_t number) const {
  for (const auto& f : fields) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

namespace schema {
// clang-format off
const MessageSchema Empty{"Empty", {}};
const MessageSchema Toggle{"Toggle", {{1, "enabled", FieldType::Bool}}};
const MessageSchema KeyPair{"KeyPair", {{1, "public_key", FieldType::String},
                                        {2, "private_key", FieldType::String}}};
const MessageSchema LocationInfo{"LocationInfo", {{1, "name", FieldType::String},
                                                  {2, "location", FieldType::String}}};
const MessageSchema WireGuardConfiguration{"WireGuardConfiguration", {
    {1, "endpoint", FieldType::String},
    {2, "addresses", FieldType::String},
    {3, "keypair", FieldType::Message, &KeyPair},
    {4, "dns", FieldType::String},
    {5, "location", FieldType::Message, &LocationInfo}}};
const MessageSchema OptionalConfiguration{"OptionalConfiguration", {
    {1, "dns", FieldType::String},
    {2, "listen_port", FieldType::Int32},
    {3, "persistent_keepalive", FieldType::Int32},
    {4, "mtu", FieldType::Int32},
    {5, "endpoint_port", FieldType::Int32},
    {7, "allow_lan", FieldType::Bool}}};
const MessageSchema OptionalConfigurationRequest{"OptionalConfigurationRequest", {
    {1, "config", FieldType::Message, &OptionalConfiguration}}};
const MessageSchema UpdateConfigPrivateKeyRequest{"UpdateConfigPrivateKeyRequest", {
    {1, "private_key", FieldType::String},
    {2, "ipv4", FieldType::String},
    {3, "ipv6", FieldType::String}}};
const MessageSchema Response{"Response", {{1, "status", FieldType::Bool},
                                          {2, "message", FieldType::String}}};
const MessageSchema WireGuardInitialState{"WireGuardInitialState", {
    {1, "kill_switch", FieldType::Bool},
    {2, "auto_restart", FieldType::Bool}}};
const MessageSchema GetWireGuardConfigurationResponse{"GetWireGuardConfigurationResponse", {
    {1, "public_key", FieldType::String},
    {2, "dns", FieldType::String},
    {3, "listen_port", FieldType::Int32},
    {4, "persistent_keepalive", FieldType::Int32},
    {5, "mtu", FieldType::Int32},
    {6, "endpoint_port", FieldType::Int32},
    {7, "allow_lan", FieldType::Bool}}};
const MessageSchema WireGuardConfigurationResponse{"WireGuardConfigurationResponse", {
    {1, "config", FieldType::Message, &GetWireGuardConfigurationResponse}}};
// clang-format on
}  // namespace schema

namespace {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

const char* wire_type_name(WireType t) {
  switch (t) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "";
}

constexpr int kRecursionLimit = 100;

// A decode failure: its description and the path, innermost entry first.
struct DecodeError {
  std::string description;
  std::vector<std::pair<const char*, const char*>> path;
};

using Result = std::expected<void, DecodeError>;

Result fail(std::string description) { return std::unexpected(DecodeError{std::move(description), {}}); }

// The reader works on the whole buffer: like the reference decoder, a length inside a
// sub-message is checked against what is left of the whole input, and the sub-message's own
// bound is checked once it has been read.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : data_(bytes) {}

  std::size_t remaining() const { return data_.size() - pos_; }

  std::expected<std::uint64_t, DecodeError> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= data_.size()) return std::unexpected(DecodeError{"invalid varint", {}});
      const auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      if (i == 9 && byte > 1) return std::unexpected(DecodeError{"invalid varint", {}});
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return std::unexpected(DecodeError{"invalid varint", {}});
  }

  std::expected<std::pair<std::uint32_t, WireType>, DecodeError> key() {
    auto k = varint();
    if (!k) return std::unexpected(k.error());
    if (*k > 0xffffffffULL) {
      return std::unexpected(DecodeError{"invalid key value: " + std::to_string(*k), {}});
    }
    const auto wt = *k & 7;
    if (wt > 5) {
      return std::unexpected(DecodeError{"invalid wire type value: " + std::to_string(wt), {}});
    }
    const auto tag = static_cast<std::uint32_t>(*k >> 3);
    if (tag == 0) return std::unexpected(DecodeError{"invalid tag value: 0", {}});
    return std::pair{tag, static_cast<WireType>(wt)};
  }

  Result advance(std::uint64_t n) {
    if (n > remaining()) return fail("buffer underflow");
    pos_ += static_cast<std::size_t>(n);
    return {};
  }

  std::expected<std::string_view, DecodeError> bytes() {
    auto len = varint();
    if (!len) return std::unexpected(len.error());
    if (*len > remaining()) return std::unexpected(DecodeError{"buffer underflow", {}});
    auto out = data_.substr(pos_, static_cast<std::size_t>(*len));
    pos_ += static_cast<std::size_t>(*len);
    return out;
  }

  Result skip(WireType wt, std::uint32_t tag, int depth) {
    if (depth >= kRecursionLimit) return fail("recursion limit reached");
    switch (wt) {
      case WireType::Varint: {
        auto v = varint();
        if (!v) return std::unexpected(v.error());
        return {};
      }
      case WireType::ThirtyTwoBit: return advance(4);
      case WireType::SixtyFourBit: return advance(8);
      case WireType::LengthDelimited: {
        auto len = varint();
        if (!len) return std::unexpected(len.error());
        return advance(*len);
      }
      case WireType::StartGroup:
        for (;;) {
          auto k = key();
          if (!k) return std::unexpected(k.error());
          if (k->second == WireType::EndGroup) {
            if (k->first != tag) return fail("unexpected end group tag");
            return {};
          }
          if (auto r = skip(k->second, k->first, depth + 1); !r) return r;
        }
      case WireType::EndGroup: return fail("unexpected end group tag");
    }
    return {};
  }

  // Reads fields until `limit` bytes are left.
  Result fields(const MessageSchema& schema, std::size_t limit, int depth) {
    while (remaining() > limit) {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      const auto [tag, wt] = *k;
      const FieldSchema* field = schema.find(tag);
      if (field == nullptr) {
        if (auto r = skip(wt, tag, depth); !r) return r;
        continue;
      }
      if (auto r = known_field(*field, wt, depth); !r) {
        auto e = r.error();
        e.path.emplace_back(schema.name, field->name);
        return std::unexpected(std::move(e));
      }
    }
    return {};
  }

 private:
  Result expect(WireType found, WireType expected) {
    if (found == expected) return {};
    return fail(std::string("invalid wire type: ") + wire_type_name(found) + " (expected " +
                wire_type_name(expected) + ")");
  }

  Result known_field(const FieldSchema& field, WireType wt, int depth) {
    switch (field.type) {
      case FieldType::Bool:
      case FieldType::Int32: {
        if (auto r = expect(wt, WireType::Varint); !r) return r;
        auto v = varint();
        if (!v) return std::unexpected(v.error());
        return {};
      }
      case FieldType::String: {
        if (auto r = expect(wt, WireType::LengthDelimited); !r) return r;
        auto b = bytes();
        if (!b) return std::unexpected(b.error());
        if (!is_valid_utf8(*b)) return fail("invalid string value: data is not UTF-8 encoded");
        return {};
      }
      case FieldType::Message: {
        if (auto r = expect(wt, WireType::LengthDelimited); !r) return r;
        if (depth >= kRecursionLimit) return fail("recursion limit reached");
        auto len = varint();
        if (!len) return std::unexpected(len.error());
        if (*len > remaining()) return fail("buffer underflow");
        const std::size_t limit = remaining() - static_cast<std::size_t>(*len);
        if (auto r = fields(*field.message, limit, depth + 1); !r) return r;
        if (remaining() != limit) return fail("delimited length exceeded");
        return {};
      }
    }
    return {};
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<void, std::string> check_wire(std::string_view bytes, const MessageSchema& schema) {
  Reader reader(bytes);
  auto r = reader.fields(schema, 0, 0);
  if (r) return {};
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : r.error().path) {
    text += message;
    text += '.';
    text += field;
    text += ": ";
  }
  text += r.error().description;
  return std::unexpected(std::move(text));
}

}  // namespace korvo::proto

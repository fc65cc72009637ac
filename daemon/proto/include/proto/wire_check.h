#pragma once
// Checks one encoded control-protocol message against its schema before the generated parser
// sees it, so a malformed request fails with a precise description and the path of message and
// field names that leads to the fault ("failed to decode Protobuf message: KeyPair.private_key:
// WireGuardConfiguration.keypair: invalid string value: data is not UTF-8 encoded").

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::proto {

struct MessageSchema;

enum class FieldType : std::uint8_t { Bool, Int32, String, Message };

struct FieldSchema {
  std::uint32_t number;
  const char* name;
  FieldType type;
  const MessageSchema* message = nullptr;  // for FieldType::Message
};

struct MessageSchema {
  const char* name;
  std::vector<FieldSchema> fields;
  const FieldSchema* find(std::uint32_t number) const;
};

// Schemas of every message of the service.
namespace schema {
extern const MessageSchema Empty;
extern const MessageSchema Toggle;
extern const MessageSchema KeyPair;
extern const MessageSchema LocationInfo;
extern const MessageSchema WireGuardConfiguration;
extern const MessageSchema OptionalConfiguration;
extern const MessageSchema OptionalConfigurationRequest;
extern const MessageSchema UpdateConfigPrivateKeyRequest;
extern const MessageSchema Response;
extern const MessageSchema WireGuardInitialState;
extern const MessageSchema GetWireGuardConfigurationResponse;
extern const MessageSchema WireGuardConfigurationResponse;
}  // namespace schema

// Success, or the full error text beginning "failed to decode Protobuf message: ".
std::expected<void, std::string> check_wire(std::string_view bytes, const MessageSchema& schema);

}  // namespace korvo::proto

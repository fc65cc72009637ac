#include "validation/derived_checks.h"

#include "common/base64.h"
#include "common/ip.h"
#include "validation/rules.h"

namespace korvo::daemon::validation {
namespace {

using Strings = google::protobuf::RepeatedPtrField<std::string>;

std::vector<std::string> to_vector(const Strings& list) { return {list.begin(), list.end()}; }

// Counts characters, not bytes.
std::size_t char_count(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void check_min_length(FieldErrors& errors, const char* field, const std::string& text,
                      const std::string& shown) {
  if (char_count(text) >= 1) return;
  FieldError e{"length", std::nullopt, {}};
  errors.add(field, e.with("min", std::int64_t{1}).with("value", shown));
}

// A key is 44 base64 characters that decode to the 32 bytes of a Curve25519 key.
void check_key_form(FieldErrors& errors, const char* field, const std::string& key,
                    const std::string& shown) {
  const char* code = nullptr;
  if (key.empty()) {
    code = "wireguard_key_empty";
  } else if (key.size() != 44) {
    code = "invalid_wireguard_key_length";
  } else if (auto bytes = base64_decode(key); !bytes || bytes->size() != 32) {
    code = "invalid_wireguard_key";
  }
  if (!code) return;
  FieldError e{code, std::nullopt, {}};
  errors.add(field, e.with("value", shown));
}

void check_key(FieldErrors& errors, const char* field, const std::string& key, bool secret) {
  std::string shown = secret ? kRedacted : key;
  check_min_length(errors, field, key, shown);
  check_key_form(errors, field, key, shown);
}

void check_dns(FieldErrors& errors, const Strings& dns) {
  for (const auto& entry : dns) {
    if (!IpAddress::parse(entry)) {
      FieldError e{"invalid_dns_address", std::nullopt, {}};
      errors.add("dns", e.with("value", to_vector(dns)));
      return;
    }
  }
}

void check_range(FieldErrors& errors, const char* field, bool present, std::int64_t value,
                 std::int64_t min, std::int64_t max) {
  if (!present || (value >= min && value <= max)) return;
  FieldError e{"range", std::nullopt, {}};
  errors.add(field, e.with("min", min).with("max", max).with("value", value));
}

void add_rule(FieldErrors& errors, const char* field, std::expected<void, FieldError> result) {
  if (!result) errors.add(field, std::move(result.error()));
}

std::expected<void, FieldErrors> done(FieldErrors errors) {
  if (errors.empty()) return {};
  return std::unexpected(std::move(errors));
}

}  // namespace

std::expected<void, FieldErrors> validate(const wireguard::KeyPair& message) {
  FieldErrors errors;
  check_key(errors, "public_key", message.public_key(), false);
  check_key(errors, "private_key", message.private_key(), true);
  return done(std::move(errors));
}

std::expected<void, FieldErrors> validate(const wireguard::WireGuardConfiguration& message) {
  FieldErrors errors;
  check_min_length(errors, "endpoint", message.endpoint(), message.endpoint());
  add_rule(errors, "endpoint", validate_endpoint(message.endpoint()));
  add_rule(errors, "addresses", validate_ip_addresses(to_vector(message.addresses())));
  if (message.has_keypair()) {
    if (auto inner = validate(message.keypair()); !inner) errors.add_nested("keypair", std::move(inner.error()));
  }
  check_dns(errors, message.dns());
  return done(std::move(errors));
}

std::expected<void, FieldErrors> validate(const wireguard::OptionalConfiguration& message) {
  FieldErrors errors;
  check_dns(errors, message.dns());
  check_range(errors, "listen_port", message.has_listen_port(), message.listen_port(), 1, 65535);
  check_range(errors, "persistent_keepalive", message.has_persistent_keepalive(),
              message.persistent_keepalive(), 25, 90);
  check_range(errors, "mtu", message.has_mtu(), message.mtu(), 576, kMaxMtu);
  check_range(errors, "endpoint_port", message.has_endpoint_port(), message.endpoint_port(), 1, 65535);
  return done(std::move(errors));
}

std::expected<void, FieldErrors> validate(const wireguard::UpdateConfigPrivateKeyRequest& message) {
  FieldErrors errors;
  check_key(errors, "private_key", message.private_key(), true);
  add_rule(errors, "ipv4", validate_ipv4_with_cidr(message.ipv4()));
  add_rule(errors, "ipv6", validate_ipv6_with_cidr(message.ipv6()));
  return done(std::move(errors));
}

}  // namespace korvo::daemon::validation

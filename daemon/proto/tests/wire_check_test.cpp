#include "proto/wire_check.h"

#include <gtest/gtest.h>

#include <string>

#include "wireguard.pb.h"

namespace korvo::proto {
namespace {

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(WireEncoding, FixedExamples) {
  wireguard::Response ok;
  ok.set_status(true);
  ok.set_message("ok");
  EXPECT_EQ(hex(ok.SerializeAsString()), "08 01 12 02 6F 6B");

  wireguard::Response empty_message;
  empty_message.set_message("");
  EXPECT_EQ(hex(empty_message.SerializeAsString()), "12 00");
  EXPECT_EQ(wireguard::Response().SerializeAsString(), "");

  wireguard::WireGuardInitialState state;
  state.set_auto_restart(false);
  EXPECT_EQ(hex(state.SerializeAsString()), "10 00");

  wireguard::OptionalConfiguration mtu;
  mtu.set_mtu(-1);
  EXPECT_EQ(hex(mtu.SerializeAsString()), "20 FF FF FF FF FF FF FF FF FF 01");

  wireguard::OptionalConfiguration lan;
  lan.set_allow_lan(false);
  EXPECT_EQ(hex(lan.SerializeAsString()), "38 00");
  wireguard::GetWireGuardConfigurationResponse get;
  get.set_allow_lan(false);
  EXPECT_EQ(get.SerializeAsString(), "");

  wireguard::WireGuardConfigurationResponse none;
  EXPECT_EQ(none.SerializeAsString(), "");
  wireguard::WireGuardConfigurationResponse present;
  present.mutable_config();
  EXPECT_EQ(hex(present.SerializeAsString()), "0A 00");
}

TEST(WireDecoding, PresenceAndMerging) {
  wireguard::OptionalConfiguration zero;
  ASSERT_TRUE(zero.ParseFromString(bytes({0x20, 0x00})));
  EXPECT_TRUE(zero.has_mtu());
  EXPECT_EQ(zero.mtu(), 0);

  wireguard::OptionalConfiguration five_byte;
  ASSERT_TRUE(five_byte.ParseFromString(bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})));
  EXPECT_EQ(five_byte.mtu(), -1);

  wireguard::Toggle toggle;
  ASSERT_TRUE(toggle.ParseFromString(bytes({0x08, 0x01, 0x08, 0x00})));
  EXPECT_FALSE(toggle.enabled());
  ASSERT_TRUE(toggle.ParseFromString(bytes({0x08, 0x02})));
  EXPECT_TRUE(toggle.enabled());

  // Two key-pair occurrences merge into one.
  const std::string merged = bytes({0x1A, 0x03, 0x0A, 0x01, 'p', 0x1A, 0x03, 0x12, 0x01, 'k'});
  ASSERT_TRUE(check_wire(merged, schema::WireGuardConfiguration));
  wireguard::WireGuardConfiguration config;
  ASSERT_TRUE(config.ParseFromString(merged));
  EXPECT_EQ(config.keypair().public_key(), "p");
  EXPECT_EQ(config.keypair().private_key(), "k");

  wireguard::WireGuardConfiguration empty_pair;
  ASSERT_TRUE(empty_pair.ParseFromString(bytes({0x1A, 0x00})));
  EXPECT_TRUE(empty_pair.has_keypair());
  EXPECT_FALSE(wireguard::WireGuardConfiguration().has_keypair());
}

struct CheckCase {
  const char* name;
  const MessageSchema* schema;
  std::string input;
  const char* error;  // nullptr: accepted
};

class WireCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(WireCheck, Result) {
  const auto& c = GetParam();
  auto r = check_wire(c.input, *c.schema);
  if (c.error == nullptr) {
    EXPECT_TRUE(r.has_value()) << r.error();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

const std::string kPrefix = "failed to decode Protobuf message: ";

INSTANTIATE_TEST_SUITE_P(
    Table, WireCheck,
    ::testing::Values(
        CheckCase{"empty_toggle", &schema::Toggle, "", nullptr},
        CheckCase{"unknown_field6", &schema::OptionalConfiguration, bytes({0x30, 0x05}), nullptr},
        CheckCase{"unknown_field6_delimited", &schema::OptionalConfiguration,
                  bytes({0x32, 0x01, 0x00}), nullptr},
        CheckCase{"unknown_group", &schema::Empty, bytes({0x0B, 0x10, 0x01, 0x0C}), nullptr},
        CheckCase{"zero_tag", &schema::Toggle, bytes({0x00}),
                  "failed to decode Protobuf message: invalid tag value: 0"},
        CheckCase{"bool_as_string", &schema::Toggle, bytes({0x0A, 0x00}),
                  "failed to decode Protobuf message: Toggle.enabled: invalid wire type: "
                  "LengthDelimited (expected Varint)"},
        CheckCase{"string_as_varint", &schema::KeyPair, bytes({0x08, 0x00}),
                  "failed to decode Protobuf message: KeyPair.public_key: invalid wire type: "
                  "Varint (expected LengthDelimited)"},
        CheckCase{"bad_utf8_nested", &schema::WireGuardConfiguration,
                  bytes({0x1A, 0x04, 0x12, 0x02, 0xC3, 0x28}),
                  "failed to decode Protobuf message: KeyPair.private_key: "
                  "WireGuardConfiguration.keypair: invalid string value: data is not UTF-8 "
                  "encoded"},
        CheckCase{"wire_type_6", &schema::Toggle, bytes({0x0E}),
                  "failed to decode Protobuf message: invalid wire type value: 6"},
        CheckCase{"wire_type_7_nested", &schema::OptionalConfigurationRequest,
                  bytes({0x0A, 0x01, 0x0F}),
                  "failed to decode Protobuf message: OptionalConfigurationRequest.config: "
                  "invalid wire type value: 7"},
        CheckCase{"key_too_large", &schema::Toggle,
                  bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
                  "failed to decode Protobuf message: invalid key value: 34359738368"},
        CheckCase{"varint_too_long", &schema::Toggle,
                  bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
                  "failed to decode Protobuf message: Toggle.enabled: invalid varint"},
        CheckCase{"truncated_varint", &schema::Toggle, bytes({0x08, 0x80}),
                  "failed to decode Protobuf message: Toggle.enabled: invalid varint"},
        CheckCase{"string_underflow", &schema::KeyPair, bytes({0x0A, 0x05, 'a'}),
                  "failed to decode Protobuf message: KeyPair.public_key: buffer underflow"},
        CheckCase{"submessage_underflow", &schema::WireGuardConfiguration, bytes({0x1A, 0x05}),
                  "failed to decode Protobuf message: WireGuardConfiguration.keypair: buffer "
                  "underflow"},
        CheckCase{"past_submessage_end", &schema::WireGuardConfiguration,
                  bytes({0x1A, 0x02, 0x0A, 0x02, 'a', 'b'}),
                  "failed to decode Protobuf message: WireGuardConfiguration.keypair: delimited "
                  "length exceeded"},
        CheckCase{"stray_end_group", &schema::Empty, bytes({0x0C}),
                  "failed to decode Protobuf message: unexpected end group tag"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvo::proto

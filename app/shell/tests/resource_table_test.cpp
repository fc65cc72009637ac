#include "shell/resource_table.h"

#include <gtest/gtest.h>

namespace korvo::shell {
namespace {

struct Apple final : Resource {
  std::string_view resource_name() const override { return "test::Apple"; }
};
struct Pear final : Resource {
  std::string_view resource_name() const override { return "test::Pear"; }
};

TEST(ResourceTable, IdsAreNeverReused) {
  ResourceTable table;
  auto a = table.add(std::make_shared<Apple>());
  ASSERT_TRUE(table.close(a).has_value());
  auto b = table.add(std::make_shared<Apple>());
  auto c = table.add(std::make_shared<Pear>());
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_FALSE(table.contains(a));
}

TEST(ResourceTable, WrongTypeOrUnknownIdFailsAndLeavesEntry) {
  ResourceTable table;
  auto apple = table.add(std::make_shared<Apple>());
  auto wrong = table.get<Pear>(apple);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text, "The resource id " + std::to_string(apple) + " is invalid.");
  EXPECT_FALSE(table.take<Pear>(apple).has_value());
  EXPECT_TRUE(table.contains(apple));
  EXPECT_EQ(table.get<Apple>(999).error().text, "The resource id 999 is invalid.");
  EXPECT_EQ(table.close(999).error().text, "The resource id 999 is invalid.");
}

TEST(ResourceTable, TakeHandsOverAndSecondTakeFails) {
  ResourceTable table;
  auto made = std::make_shared<Apple>();
  auto rid = table.add(made);
  auto got = table.get<Apple>(rid);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), made.get());
  EXPECT_TRUE(table.contains(rid));
  auto taken = table.take<Apple>(rid);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->get(), made.get());
  EXPECT_FALSE(table.contains(rid));
  EXPECT_FALSE(table.take<Apple>(rid).has_value());
}

TEST(ResourceTable, CloseIgnoresTypeAndReturnsTheHandle) {
  ResourceTable table;
  auto made = std::make_shared<Pear>();
  auto rid = table.add(made);
  auto closed = table.close(rid);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->get(), made.get());
  EXPECT_EQ(table.size(), 0u);
}

TEST(ResourceTable, ClearDropsEverythingButKeepsIdsUsed) {
  ResourceTable table;
  auto held = std::make_shared<Apple>();
  auto a = table.add(held);
  table.add(std::make_shared<Pear>());
  auto released = table.clear();
  EXPECT_EQ(released.size(), 2u);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.get<Apple>(a).has_value());
  EXPECT_GT(table.add(std::make_shared<Apple>()), a + 1);
}

}  // namespace
}  // namespace korvo::shell

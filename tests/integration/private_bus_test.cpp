// SPDX-License-Identifier: GPL-3.0-or-later
// The private-bus harness leaves the environment of the test process as it found it.
#include "private_bus.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace vocette::test {
namespace {

TEST(PrivateBusTest, SetsBusAddressOnlyWhileUpAndKeepsOtherVariables) {
  g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", TRUE);
  g_setenv("XDG_RUNTIME_DIR", "/tmp/vocette-runtime-before", TRUE);
  g_unsetenv("DISPLAY");
  {
    PrivateBus bus;
    ASSERT_TRUE(bus.up()) << bus.error();
    EXPECT_EQ(std::string(g_getenv("DBUS_SESSION_BUS_ADDRESS")), bus.address());
    EXPECT_STREQ(g_getenv("XDG_RUNTIME_DIR"), "/tmp/vocette-runtime-before");
    // A harness set up while the bus runs keeps its own value at teardown.
    g_setenv("XDG_RUNTIME_DIR", "/tmp/vocette-runtime-during", TRUE);
    EXPECT_TRUE(bus.has_owner("org.freedesktop.DBus"));
    EXPECT_FALSE(bus.has_owner("com.example.Nobody"));
  }
  EXPECT_STREQ(g_getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/nonexistent");
  EXPECT_STREQ(g_getenv("XDG_RUNTIME_DIR"), "/tmp/vocette-runtime-during");
  EXPECT_EQ(g_getenv("DISPLAY"), nullptr);
}

TEST(PrivateBusTest, ChildEnvironmentOverridesAndUnsets) {
  const auto env = with_environment({"A=1", "B=2", "AB=3"}, {"A=4", "B", "C=5"});
  EXPECT_EQ(env, (std::vector<std::string>{"AB=3", "A=4", "C=5"}));
}

}  // namespace
}  // namespace vocette::test

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "tests/support/daemon_fixture.hpp"

using namespace quarn::test;

// Start-up reaches "quarnd fully started"; SIGTERM and SIGINT both end the
// daemon in order with status 0, and a second signal during shutdown is harmless.
TEST(DaemonLifecycle, SignalsEndTheDaemonWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempHome home;
    home.write_config();
    Process p({QUARND_BINARY, "ignored-argument"}, home.env());
    ASSERT_TRUE(p.wait_for_output("quarnd fully started")) << p.out() << p.err();
    EXPECT_LT(p.out().find("starting quarnd"), p.out().find("quarnd fully started"));
    p.signal(sig);
    p.signal(sig);
    auto st = p.wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 0) << p.err();
    EXPECT_NE(p.out().find("shutdown signal received"), std::string::npos) << p.out();
  }
}

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Without room for its threads the runtime cannot be built: status 101 and
// the message on standard error, before anything else happens.
TEST(DaemonLifecycle, RuntimeThatCannotBeBuiltEndsWithStatus101) {
  // A limit of one process for an otherwise unused uid leaves no thread to
  // start; root ignores that limit, so the daemon runs as that uid.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and prlimit";
  TempHome home;
  home.write_config();
  // That uid runs a copy it can reach: the build may lie where it cannot.
  ::chmod(home.root().c_str(), 0711);
  const std::string daemon = ProgramCopies({QUARND_BINARY}).install(home.root() + "/bin") + "/quarnd";
  auto r = run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit",
                        "--nproc=1", daemon},
                       home.env());
  if (r.status != 101 && r.err.find("setpriv") != std::string::npos) GTEST_SKIP() << "setpriv failed: " << r.err;
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_EQ(r.err.rfind("Failed building the Runtime", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

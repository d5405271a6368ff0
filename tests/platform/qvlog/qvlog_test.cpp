// Forwarding warnings to the system log must not take them away from where GLib sent them.
#include "qvlog.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

namespace
{

void print_chained(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    fprintf(stderr, "chained: %s\n", message);
}

void warn_twice_through_syslog()
{
    g_log_set_default_handler(print_chained, nullptr);
    qv_log_syslog();
    qv_log_syslog(); // a second call must not chain to itself
    g_warning("first %d", 1);
    g_warning("second");
    fflush(stderr);
    _exit(0);
}

TEST(QvlogDeathTest, WarningsStillReachThePreviousHandler)
{
    // A fresh process: earlier requests of this test program installed the forwarding already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(warn_twice_through_syslog(), testing::ExitedWithCode(0),
                "^chained: first 1\nchained: second\n$");
}

} // namespace

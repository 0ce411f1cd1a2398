// stamp=FORM on the screen: each received line begins with its first
// byte's arrival in the form asked for, in brackets, never in the capture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "fake/fake_platform.h"
#include "pc/serial_service.h"
#include "unit/loop_fixture.h"

namespace {

// 2026-12-28 06:51:02.137 UTC
constexpr long long at = 1798440662137LL;

struct screen_case {
    const char* name;
    stamp_form form;
    uint16_t terminal;  // beside term_stamp
    std::string shown;
};

void PrintTo(const screen_case& c, std::ostream* os)
{
    *os << c.name;
}

// Fixes the time zone to UTC around each case, so the time and iso forms do not depend on the
// machine's zone.
class screen_stamps : public loop_test, public ::testing::WithParamInterface<screen_case> {
  protected:
    void SetUp() override
    {
        loop_test::SetUp();
        setenv("TZ", "UTC0", 1);
        // setenv alone may not be enough: localtime_r need not reread TZ, tzset does.
        tzset();
    }
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
        loop_test::TearDown();
    }
};

TEST_P(screen_stamps, begin_each_received_line)
{
    const screen_case& c = GetParam();
    fake.terminal = term_stamp | c.terminal;
    fake.stamp = c.form;
    // Lines one and two get these arrivals, the third line arrival_ms: at, 250 ms later, and 1000
    // ms after that.
    fake.arrivals = {at, at + 250};
    fake.arrival_ms = at + 1250;
    fake.arrive("one\r\ntwo\r\n\x1b[0mthree");
    EXPECT_EQ(loop_screen(), c.shown);
}

// delta counts from the line before, so the third shows 1250 - 250 = 1000 ms as +1.000. A received
// CR LF shows as CR LF LF, since the CR already brings an LF; term_cr_only leaves it CR LF. The
// escape sequence opens the third line, so the stamp stands before it.
INSTANTIATE_TEST_SUITE_P(
    forms, screen_stamps,
    ::testing::Values(
        screen_case{"time", stamp_form::time, 0,
                    "[06:51:02.137] one\r\n\n[06:51:02.387] two\r\n\n[06:51:03.387] \x1b[0mthree"},
        screen_case{"delta", stamp_form::delta, 0,
                    "[+0.000] one\r\n\n[+0.250] two\r\n\n[+1.000] \x1b[0mthree"},
        screen_case{
            "epoch", stamp_form::epoch, term_cr_only,
            "[1798440662.137] one\r\n[1798440662.387] two\r\n[1798440663.387] \x1b[0mthree"},
        screen_case{"iso_through_charset", stamp_form::iso, term_charset,
                    "[2026-12-28T06:51:02.137+00:00] one\r\n\n[2026-12-28T06:51:02.387+00:00] "
                    "two\r\n\n[2026-12-28T06:51:03.387+00:00] \x1b[0mthree"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

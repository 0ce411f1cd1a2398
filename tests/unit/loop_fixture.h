// The fixture of the unit tests that run the terminal loop over the fake
// platform: the fake reset around each test, and the loop run to its end
// with what it showed after its start.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/screen_texts.h"
#include "fake/fake_platform.h"
#include "session/session.h"

// What the loop shows first: its start line and the guidance box.
inline const std::string loop_start = texts::mode_start + texts::guidance;

class loop_test : public ::testing::Test {
  protected:
    void SetUp() override { fake_reset(); }
    void TearDown() override { fake_reset(); }

    // Runs the loop until it is idle (F10 then: fake.end_when_idle) and
    // returns what it showed after its start, which it checks.
    std::string loop_screen()
    {
        terminal_loop();
        EXPECT_EQ(fake.screen.substr(0, loop_start.size()), loop_start);
        return fake.screen.substr(std::min(fake.screen.size(), loop_start.size()));
    }
};

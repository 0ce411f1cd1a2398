// Bytes put back in front of the receive buffer (what a command on the
// line did not read) come out first and in order, followed by everything
// that waited, whatever state the buffer is in: empty, with room before
// its run, run at its front, wrapped round with or without a gap, nearly
// full; and what does not fit is counted, the newest waiting bytes given
// up first.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "comdrv/receive_buffer.h"

namespace {

struct buffer_and_model {
    receive_buffer b;
    std::deque<uint8_t> model;  // what must come out, in order
    unsigned next_value = 0;

    buffer_and_model() { EXPECT_TRUE(rx_allocate(b)); }

    std::vector<uint8_t> fresh(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (uint8_t& x : v)
            x = static_cast<uint8_t>(next_value++ % 251);
        return v;
    }

    // Received bytes, as the driver reads them in.
    void arrive(size_t n)
    {
        while (n > 0) {
            size_t room = 0;
            uint8_t* at = rx_space(b, n, room);
            ASSERT_GT(room, 0u) << "no room with " << rx_waiting(b) << " waiting";
            std::vector<uint8_t> v = fresh(room);
            std::copy(v.begin(), v.end(), at);
            rx_commit(b, room);
            model.insert(model.end(), v.begin(), v.end());
            n -= room;
        }
    }

    void take(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            rx_unwrap(b);
            int ch = rx_take(b);
            ASSERT_EQ(ch, model.front());
            model.pop_front();
        }
    }

    void put_back(size_t n, size_t given_up)
    {
        std::vector<uint8_t> v = fresh(n);
        EXPECT_EQ(rx_put_back(b, v.data(), v.size()), given_up);
        model.resize(model.size() - given_up);
        model.insert(model.begin(), v.begin(), v.end());
    }

    void all_out_in_order()
    {
        ASSERT_EQ(rx_waiting(b), model.size());
        take(model.size());
        rx_unwrap(b);
        EXPECT_EQ(rx_take(b), -1);
    }
};

struct scenario {
    const char* name;
    size_t arrived, taken, arrived_later;  // the state before the put-back
    size_t put_back, given_up;
};

void PrintTo(const scenario& c, std::ostream* os)
{
    *os << c.name;
}

class receive_put_back : public ::testing::TestWithParam<scenario> {};

TEST_P(receive_put_back, comes_out_first_and_in_order)
{
    const scenario& s = GetParam();
    buffer_and_model m;
    m.arrive(s.arrived);
    m.take(s.taken);
    m.arrive(s.arrived_later);
    m.put_back(s.put_back, s.given_up);
    // More arriving after the put-back goes after everything.
    if (rx_waiting(m.b) < rx_capacity)
        m.arrive(std::min<size_t>(1000, rx_capacity - rx_waiting(m.b)));
    m.all_out_in_order();
}

constexpr size_t cap = rx_capacity;

INSTANTIATE_TEST_SUITE_P(
    states, receive_put_back,
    ::testing::Values(scenario{"empty", 0, 0, 0, 20000, 0},
                      scenario{"room_before_the_run", 100000, 60000, 0, 50000, 0},
                      scenario{"run_at_the_front", 100000, 0, 0, 3000, 0},
                      // the run reaches the end, 1000 wrapped to the front
                      scenario{"wrapped_with_a_gap", cap - 100, 50000, 1100, 30000, 0},
                      scenario{"wrapped_without_a_gap", cap - 100, 50000, 1100, 60000, 11000},
                      scenario{"nearly_full", cap - 10, 0, 0, 4000, 3990},
                      scenario{"all_taken_then_put_back", 5000, 5000, 0, 7000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Room kept for what may come back: the buffer counts as full that much
// sooner, and gives no room beyond it.
TEST(receive_reserved, counts_as_full_sooner)
{
    buffer_and_model m;
    m.b.reserved = 64 * 1024;
    m.arrive(rx_capacity - m.b.reserved);
    EXPECT_TRUE(rx_full(m.b));
    size_t room = 1;
    rx_space(m.b, 4096, room);
    EXPECT_EQ(room, 0u);
    m.b.reserved = 0;
    EXPECT_FALSE(rx_full(m.b));
    m.all_out_in_order();
}

}  // namespace

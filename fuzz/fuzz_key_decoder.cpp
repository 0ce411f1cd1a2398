// Feeds terminal input to the key decoder in pieces and at moments chosen
// by the first bytes, and checks what comes out.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "console/key_decoder.h"

namespace {

constexpr size_t queue_capacity = 8192;

void check(bool ok)
{
    if (!ok)
        abort();
}

// Every zero byte is followed by its scan code: no half keys, ever.
void pop_checked(std::vector<uint8_t>& out, bool& expect_scan)
{
    for (int k = key_decoder_pop(); k >= 0; k = key_decoder_pop()) {
        check(k <= 0xFF);
        if (expect_scan)
            expect_scan = false;
        else if (k == 0)
            expect_scan = true;
        out.push_back(static_cast<uint8_t>(k));
    }
    check(key_decoder_has_key() == 0);
}

// Decoded with the queue drained after every byte, at one moment.
std::vector<uint8_t> decode_simply(const uint8_t* data, size_t size)
{
    key_decoder_reset(0x7F);
    std::vector<uint8_t> out;
    bool expect_scan = false;
    for (size_t i = 0; i < size; i++) {
        key_decoder_feed(data + i, 1, 0);
        pop_checked(out, expect_scan);
    }
    key_decoder_settle(key_escape_wait_ms);
    pop_checked(out, expect_scan);
    check(!expect_scan);
    check(key_decoder_settle(1000000) == -1);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    uint8_t piece_seed = data[0];
    uint8_t time_seed = data[1];
    data += 2;
    size -= 2;

    // Repeated until it can fill the queue more than once.
    std::vector<uint8_t> in;
    while (size > 0 && in.size() < queue_capacity)
        in.insert(in.end(), data, data + size);
    std::vector<uint8_t> simple = decode_simply(in.data(), in.size());
    check(simple.size() <= 2 * in.size());

    // The same moment, pieces of varying size, the queue emptied only when
    // room() runs out: the keys must be exactly those decoded simply.
    key_decoder_reset(0x7F);
    std::vector<uint8_t> filled;
    bool expect_scan = false;
    size_t fed = 0;
    unsigned k = 0;
    while (fed < in.size()) {
        size_t room = key_decoder_room();
        check(room <= queue_capacity / 2);
        if (room == 0) {
            pop_checked(filled, expect_scan);
            continue;
        }
        size_t piece = 1 + (piece_seed * 7u + k++ * 13u) % 64;
        if (piece_seed & 0x80)
            piece = room;
        if (piece > room)
            piece = room;
        if (piece > in.size() - fed)
            piece = in.size() - fed;
        key_decoder_feed(in.data() + fed, piece, 0);
        fed += piece;
        if ((piece_seed >> k % 8) & 1)
            pop_checked(filled, expect_scan);
    }
    key_decoder_settle(key_escape_wait_ms);
    pop_checked(filled, expect_scan);
    check(!expect_scan);
    check(filled == simple);

    // Time passing between pieces and settles at odd moments: the keys may
    // differ, but stay whole and bounded.
    key_decoder_reset(0x7F);
    std::vector<uint8_t> timed;
    expect_scan = false;
    long long now = 0;
    fed = 0;
    k = 0;
    while (fed < size) {
        size_t piece = 1 + (time_seed + k * 5u) % 9;
        if (piece > size - fed)
            piece = size - fed;
        if (piece > key_decoder_room())
            pop_checked(timed, expect_scan);
        key_decoder_feed(data + fed, piece, now);
        fed += piece;
        now += (time_seed >> (k % 4) * 2) & 3 ? (time_seed % 7) * 10 : 0;
        int wait = key_decoder_settle(now);
        check(wait >= -1 && wait <= key_escape_wait_ms);
        if (wait > 0 && (k & 1))
            check(key_decoder_settle(now + wait) == -1);
        k++;
        pop_checked(timed, expect_scan);
    }
    key_decoder_settle(now + key_escape_wait_ms);
    pop_checked(timed, expect_scan);
    check(!expect_scan);
    check(timed.size() <= 2 * size);
    return 0;
}

// The fuzzer's input read a byte at a time, zeros once it runs out: the
// choices a target makes from it.
#pragma once

#include <cstddef>
#include <cstdint>

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

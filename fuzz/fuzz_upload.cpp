// Uploads fuzzed file contents over the unit tests' fake platform and
// compares what went down the line with a model of the rule written
// apart from the code: the file is read in chunks up to and including an
// LF, at most 511 bytes; a zero byte ends what is sent of its chunk; CR is
// dropped, LF goes out as CR, Ctrl-Z is skipped, every other byte goes out
// unchanged. Keys typed ahead are looked at one per chunk, before it is
// sent; ESC stops the upload there. The echo shows what was sent, each CR
// as CR LF, and nothing is printed.
//
// The first input byte chooses the keys typed ahead: bits 0-2 how many,
// bit 3 whether the last of them is ESC. The rest is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/commands.h"
#include "fake/fake_platform.h"

namespace {

constexpr size_t chunk_max = 511;

void check(bool ok)
{
    if (!ok)
        abort();
}

std::string sent_by_rule(const std::string& file, const std::string& keys_ahead)
{
    std::string out;
    size_t at = 0;
    for (size_t chunk = 0; at < file.size(); chunk++) {
        size_t end = at;
        while (end < file.size() && end - at < chunk_max)
            if (file[end++] == '\n')
                break;
        if (chunk < keys_ahead.size() && keys_ahead[chunk] == ESC)
            break;
        for (size_t i = at; i < end && file[i] != 0; i++) {
            char c = file[i];
            if (c == SUB || c == '\r')
                continue;
            out += c == '\n' ? '\r' : c;
        }
        at = end;
    }
    return out;
}

std::string file_name;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (file_name.empty()) {
        char name[] = "/tmp/fuzz_upload_XXXXXX";
        int fd = mkstemp(name);
        check(fd >= 0);
        close(fd);
        file_name = name;
    }
    if (size == 0)
        return 0;
    std::string keys_ahead(data[0] & 7, 'k');
    if (!keys_ahead.empty() && (data[0] & 8))
        keys_ahead.back() = ESC;
    std::string file(reinterpret_cast<const char*>(data + 1), size - 1);

    FILE* f = std::fopen(file_name.c_str(), "wb");
    check(f != nullptr);
    check(std::fwrite(file.data(), 1, file.size(), f) == file.size());
    check(std::fclose(f) == 0);

    fake_reset();
    fake.type(file_name + "\r" + keys_ahead);
    upload_file();

    std::string want = sent_by_rule(file, keys_ahead);
    check(fake.sent == want);
    for (uint16_t dx : fake.sent_dx)
        check(dx == 0);

    const std::string prompt = "\r Up-load File : ";
    std::string echo;
    for (char c : want)
        echo += c == '\r' ? std::string("\r\n") : std::string(1, c);
    check(fake.out == prompt);
    check(fake.screen == prompt + file_name + "\n" + echo);
    check(fake.err.empty());
    return 0;
}

// Soak: a long stream of random bytes from the host with a capture open.
// The screen and the capture file must both hold exactly the stream with
// each CR followed by an LF and each DEL shown as BS; nothing lost, doubled
// or added. The host keeps at most a window of bytes in flight, well below
// the driver's receive buffer, as a paced sender would, so the line never
// overruns.
//
//   soak [MIB] [START]      default 256 MiB, start 1
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "fake/scratch_dir.h"

namespace {

constexpr size_t block_size = 32 * 1024;
constexpr size_t window = 256 * 1024;  // translated bytes not yet on the screen
constexpr int stall_limit_ms = 20000;  // no progress for this long fails the run
constexpr int total_limit_s = 3600;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The random stream, block by block, the same for every reader with the
// same starting value.
struct stream {
    explicit stream(uint64_t start) : rng(start) {}
    std::string next(size_t n)
    {
        std::string out(n, '\0');
        for (size_t i = 0; i < n; i += 8) {
            uint64_t v = rng();
            for (size_t k = 0; k < 8 && i + k < n; k++)
                out[i + k] = static_cast<char>(v >> (8 * k));
        }
        return out;
    }
    std::mt19937_64 rng;
};

// What the screen and the capture must show for received bytes.
std::string translated(const std::string& in)
{
    std::string out;
    out.reserve(in.size() + in.size() / 128);
    for (char c : in) {
        if (c == '\x7f') {
            out += '\b';
        } else {
            out += c;
            if (c == '\r')
                out += '\n';
        }
    }
    return out;
}

int fail(e2e::run& r, const std::string& why)
{
    std::fprintf(stderr, "soak: FAILED: %s\n", why.c_str());
    std::string tail = r.err.size() > 2000 ? r.err.substr(r.err.size() - 2000) : r.err;
    std::fprintf(stderr, "  stderr: %s\n", e2e::visible(tail).c_str());
    return 1;
}

// Compares the screen's new bytes with what is expected so far and drops
// both compared parts, so neither grows. False on a difference.
bool check_screen(e2e::run& r, std::string& expected, unsigned long long& checked, std::string& why)
{
    size_t n = std::min(r.screen.size(), expected.size());
    for (size_t i = 0; i < n; i++) {
        if (r.screen[i] != expected[i]) {
            size_t from = i > 16 ? i - 16 : 0;
            why = "screen differs at byte " + std::to_string(checked + i) + ": got \"" +
                  e2e::visible(r.screen.substr(from, 48)) + "\" expected \"" +
                  e2e::visible(expected.substr(from, 48)) + "\"";
            return false;
        }
    }
    r.screen.erase(0, n);
    expected.erase(0, n);
    checked += n;
    r.mark();
    if (!r.screen.empty()) {
        why = "screen has " + std::to_string(r.screen.size()) + " bytes more than sent: \"" +
              e2e::visible(r.screen.substr(0, 64)) + "\"";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long long mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    uint64_t start = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    unsigned long long total = mib << 20;

    std::optional<scratch_dir> scratch;
    try {
        scratch.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak: %s\n", e.what());
        return 1;
    }
    std::string capture = scratch->at("capture.log");

    e2e::run r;
    if (!r.start({}, {{"COMDRV", r.serial_path()}}))
        return fail(r, "could not start " SOLKAV_BIN);
    if (!r.wait_screen(tty_texts::guidance_end))
        return fail(r, "no guidance box" + r.dump());
    r.mark();
    if (!r.type(e2e::key_f2) || !r.wait_screen(tty_texts::capture_prompt))
        return fail(r, "no capture prompt" + r.dump());
    if (!r.type(capture + "\r") || !r.wait_screen(capture + "\n"))
        return fail(r, "capture name not taken" + r.dump());
    r.screen.clear();
    r.mark();

    std::printf("soak: %llu MiB of random bytes (start %llu) from the line into %s\n", mib,
                static_cast<unsigned long long>(start), capture.c_str());
    std::fflush(stdout);

    auto started = clock_type::now();
    stream host(start);
    std::string expected;  // translated, not yet seen on the screen
    unsigned long long sent = 0, checked = 0, expected_total = 0;
    unsigned long long last_checked = 0;
    auto last_progress = clock_type::now();
    double next_report = 10;
    std::string why;

    while (sent < total || !expected.empty()) {
        if (sent < total && expected.size() < window) {
            std::string block = host.next(std::min<unsigned long long>(block_size, total - sent));
            std::string shown = translated(block);
            expected += shown;
            expected_total += shown.size();
            if (!r.host_send(block))
                return fail(r, "the line took no more bytes after " + std::to_string(sent));
            sent += block.size();
        } else {
            r.read_some(2);
        }
        if (!check_screen(r, expected, checked, why))
            return fail(r, why);
        if (checked != last_checked) {
            last_checked = checked;
            last_progress = clock_type::now();
        } else if (seconds_since(last_progress) * 1000 > stall_limit_ms) {
            return fail(r, "nothing new on the screen for " +
                               std::to_string(stall_limit_ms / 1000) + " s after " +
                               std::to_string(checked) + " bytes");
        }
        if (!r.alive())
            return fail(r, "the program ended");
        double t = seconds_since(started);
        if (t > total_limit_s)
            return fail(r, "took longer than the limit");
        if (t >= next_report) {
            std::printf("soak: %6.1f s  %llu MiB sent, %llu MiB shown\n", t, sent >> 20,
                        checked >> 20);
            std::fflush(stdout);
            next_report += 10;
        }
    }
    double stream_s = seconds_since(started);

    if (!r.type(e2e::key_f2) || !r.wait_screen(tty_texts::closed(capture), 10000))
        return fail(r, "no Closed message" + r.dump());

    // The capture, compared block by block with the stream made again.
    std::ifstream f(capture, std::ios::binary);
    stream again(start);
    unsigned long long done = 0, at = 0;
    std::string want;
    while (done < total || !want.empty()) {
        if (want.size() < block_size && done < total) {
            std::string block = again.next(std::min<unsigned long long>(block_size, total - done));
            want += translated(block);
            done += block.size();
        }
        std::string got(want.size(), '\0');
        f.read(got.data(), static_cast<std::streamsize>(got.size()));
        got.resize(static_cast<size_t>(f.gcount()));
        if (got != want.substr(0, got.size()) || got.empty()) {
            size_t i = 0;
            while (i < got.size() && got[i] == want[i])
                i++;
            return fail(r, "capture differs at byte " + std::to_string(at + i) + " (" +
                               (i == got.size()
                                    ? "file ends there"
                                    : "\"" + e2e::visible(got.substr(i, 32)) + "\" for \"" +
                                          e2e::visible(want.substr(i, 32)) + "\"") +
                               ")");
        }
        at += got.size();
        want.erase(0, got.size());
    }
    char extra;
    if (f.read(&extra, 1), f.gcount() != 0)
        return fail(r, "capture longer than expected");

    if (!r.type(e2e::key_f10))
        return fail(r, "could not type F10");
    int status = r.wait_exit(5000);
    if (status != 0)
        return fail(r, "exit status " + std::to_string(status));

    double all_s = seconds_since(started);
    if (checked != expected_total || at != expected_total)
        return fail(r, "counts differ");
    std::printf("soak: passed: %llu bytes sent, %llu shown and %llu captured, all as expected\n",
                sent, checked, at);
    std::printf("soak: streaming took %.1f s (%.1f MiB/s), %.1f s with the capture check\n",
                stream_s, static_cast<double>(sent) / (1 << 20) / stream_s, all_s);
    return 0;
}

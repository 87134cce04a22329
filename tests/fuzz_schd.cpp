/*
 * fuzz_schd.cpp -- libFuzzer target for the schedule parser: the input is
 * read as a whole schedule file through a FILE*, and once more handed whole
 * (of any length) to the block and event line converters.  Every record must
 * come out NUL-terminated within its fields, every block kept must have a
 * window that ends after it starts, and everything must be released
 * (the leak checker runs with ASan).
 */
#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "schd.h"

static void check_blocks(const schd_block_item* blocks, int count)
{
    if (count < 0 || (count == 0) != (blocks == nullptr))
        abort();
    for (int i = 0; i < count; i++) {
        const schd_block_item& b = blocks[i];
        if (strnlen(b.title, sizeof b.title) == sizeof b.title || b.events_count < 0 ||
            (b.events_count == 0) != (b.events == nullptr))
            abort();
        /* A block is kept only with frames 0..24 and an end after its start. */
        if (b.start.tv_usec < 0 || b.start.tv_usec > 960000 || b.end.tv_usec < 0 || b.end.tv_usec > 960000 ||
            b.end.tv_sec < b.start.tv_sec || (b.end.tv_sec == b.start.tv_sec && b.end.tv_usec <= b.start.tv_usec))
            abort();
        for (int j = 0; j < b.events_count; j++)
            if (strnlen(b.events[j].title, sizeof b.events[j].title) == sizeof b.events[j].title ||
                strnlen(b.events[j].id, sizeof b.events[j].id) == sizeof b.events[j].id || b.events[j].id[0] == '\0')
                abort();
    }
}

/* The not-recognised messages are not what is being tested: keep syslog
 * from spending the run on them. */
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setlogmask(LOG_UPTO(LOG_EMERG));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    FILE* file = fmemopen(text.data(), size, "r");
    if (file) {
        schd_block_item* blocks = nullptr;
        int count = schd_build(blocks, file);
        fclose(file);
        check_blocks(blocks, count);
        schd_choose_current(blocks, count, 1132248600, nullptr);
        schd_free(blocks, count);
    }

    schd_block_item block;
    schd_event_item event;
    if (schd_block_load(text.data(), &block, 0))
        check_blocks(&block, 1);
    schd_event_load(text.data(), &event, 0);
    if (strnlen(event.id, sizeof event.id) == sizeof event.id ||
        strnlen(event.title, sizeof event.title) == sizeof event.title)
        abort();
    return 0;
}

/*
 * The switcher's answer to an output fault during a block, stepped with
 * given times: what each pass of the state controller is told to do.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "switchfault.h"

/* One pass: the time, whether the output runs, whether the picture is
 * asked for, and how many events have begun. */
struct pass {
    int64_t at_ms;
    int running;
    int asked;
    // Count of events begun so far, so a rise between two passes marks a new event; it keeps its
    // value while one event runs.
    int begun;
};

// Indexed by the value switchfault_step returns, so the order has to follow the action constants,
// and a new action needs an entry here or the lookup reads past the end.
static const char* const names[] = {"-", "begins", "recovered", "leave", "take back"};

// One switchfault is carried through the passes, so they must be listed in time order. A pass that
// is told nothing leaves no entry, which lets an expected list also prove the silence in between.
static std::vector<std::string> run(const std::vector<pass>& passes, int64_t grace_ms, int64_t in_delay_ms = 100)
{
    switchfault f;
    switchfault_reset(&f);
    std::vector<std::string> got;
    for (const pass& p : passes) {
        // Filled by position: the order must match the fields of switchfault_view. Grace and delay
        // are handed over anew with each pass and are not part of the reset.
        switchfault_view v = {p.running, p.asked, p.begun, grace_ms, in_delay_ms};
        int action = switchfault_step(&f, &v, p.at_ms);
        if (action != SWITCHFAULT_NONE)
            got.push_back(std::to_string(p.at_ms) + " " + names[action]);
    }
    return got;
}

// The grace is over once the time since the fault began reaches it: 2499 - 2000 = 499 still keeps
// the picture, 2500 - 2000 = 500 leaves it. Leaving is told once, so 2600 adds nothing, and with
// grace 0 "leave" replaces "begins" in the same pass.
TEST(Switchfault, AFaultShorterThanTheGraceKeepsThePicture)
{
    typedef std::vector<std::string> actions;
    const struct {
        const char* name;
        std::vector<pass> passes;
        int64_t grace_ms;
        actions expected;
    } cases[] = {
        {"a 100 ms stall with the default grace",
         {{1000, 1, 1, 1}, {2000, 0, 1, 1}, {2060, 0, 1, 1}, {2100, 1, 1, 1}, {3000, 1, 1, 1}},
         500,
         {"2000 begins", "2100 recovered"}},
        {"running again one millisecond before the grace ends",
         {{2000, 0, 1, 1}, {2499, 0, 1, 1}, {2499, 1, 1, 1}},
         500,
         {"2000 begins", "2499 recovered"}},
        {"the grace ends",
         {{2000, 0, 1, 1}, {2499, 0, 1, 1}, {2500, 0, 1, 1}, {2600, 0, 1, 1}},
         500,
         {"2000 begins", "2500 leave"}},
        {"grace 0 leaves at once", {{2000, 0, 1, 1}, {2040, 0, 1, 1}}, 0, {"2000 leave"}},
        {"a fault before the take was asked for is none of the switcher's business",
         {{2000, 0, 0, 0}, {4000, 0, 0, 0}, {4100, 1, 0, 1}},
         500,
         {}},
        {"two short faults are two faults",
         {{2000, 0, 1, 1}, {2100, 1, 1, 1}, {3000, 0, 1, 1}, {3300, 1, 1, 1}},
         500,
         {"2000 begins", "2100 recovered", "3000 begins", "3300 recovered"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.passes, c.grace_ms), c.expected);
    }
}

/* Past the grace the picture is left; it is taken back the switch-in delay
 * after the next event's first frame, never within the event that was cut. */
TEST(Switchfault, ThePictureIsTakenBackAtTheNextEvent)
{
    // With the default delay of 100, a count that rises at 5000 gives the take back at 5100, and
    // 5099 is still too early. The output must already be running when the count rises: if both
    // happen in the pass at 3000, that event counts as cut and 3100 brings nothing. A stall at
    // 3500 in event 2 likewise moves the take back to event 3, 4500 + 100.
    typedef std::vector<std::string> actions;
    const struct {
        const char* name;
        std::vector<pass> passes;
        actions expected;
    } cases[] = {
        {"a 2 s stall in event 1, event 2 begins at 5000",
         {{2000, 0, 1, 1}, {2500, 0, 1, 1}, {4000, 1, 0, 1}, {4900, 1, 0, 1}, {5000, 1, 0, 2}, {5099, 1, 0, 2},
          {5100, 1, 0, 2}, {6000, 1, 1, 2}},
         {"2000 begins", "2500 leave", "5100 take back"}},
        {"running again at the very start of the next event",
         {{2000, 0, 1, 1}, {2500, 0, 1, 1}, {3000, 1, 0, 2}, {3099, 1, 0, 2}, {3100, 1, 0, 2}},
         {"2000 begins", "2500 leave"}},
        {"a second stall cuts that event too",
         {{2000, 0, 1, 1}, {2500, 0, 1, 1}, {3000, 1, 0, 1}, {3500, 0, 0, 2}, {4000, 1, 0, 2}, {4500, 1, 0, 3},
          {4600, 1, 0, 3}},
         {"2000 begins", "2500 leave", "4600 take back"}},
        {"the output does not come back: no take",
         {{2000, 0, 1, 1}, {2500, 0, 1, 1}, {9000, 0, 0, 1}},
         {"2000 begins", "2500 leave"}},
        {"after a take back, a new fault has a grace again",
         {{2000, 0, 1, 1}, {2500, 0, 1, 1}, {3000, 1, 0, 1}, {4000, 1, 0, 2}, {4100, 1, 0, 2}, {5000, 0, 1, 2},
          {5200, 1, 1, 2}},
         {"2000 begins", "2500 leave", "4100 take back", "5000 begins", "5200 recovered"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.passes, 500), c.expected);
    }
}

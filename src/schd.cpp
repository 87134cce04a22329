/* placeholder: replaced by the module's implementation */
#include "schd.h"
#include "korvane.h"
#include "modthread.h"

// Runs a thread that only sleeps and rechecks its flags; the static record points into prg while
// the loop reads its argument, so both see the same schd_running only when the instance is prg.
static modthread thread_schd = {&prg.schd_thread, &prg.schd_attr, &prg.schd_running, false};
static const modthread_names names_schd = {"start_schd", "stop_schd", "playlist reloader", "playlist reloader", "playlist reloader", "start_schd: Unable to start 'playlist reloader' thread!"};

// Flags are checked between sleeps of 1,000,000 ns, so a cleared schd_running or a set f_exit is
// noticed after about a millisecond.
static void* loop_schd(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    while (instance->schd_running && !instance->f_exit)
        modthread_sleep_ns(1000000);
    return nullptr;
}
int start_schd(instance_item* instance) { return modthread_start(&thread_schd, &names_schd, loop_schd, instance); }
// The argument plays no part: the static record alone decides which thread is stopped.
int stop_schd(instance_item* instance) { (void)instance; return modthread_stop(&thread_schd, &names_schd); }
void blacklist_blocks_add(long) {}
// Answers 0 even for an id just passed to blacklist_blocks_add, which stores nothing.
int blacklist_blocks_present(long) { return 0; }

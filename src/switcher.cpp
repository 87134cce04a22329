/* placeholder: replaced by the module's implementation */
#include "switcher.h"
#include "korvane.h"
#include "modthread.h"

// Static, so the program has one switcher thread record, built on fields of prg, whichever
// instance is passed to start.
static modthread thread_switcher = {&prg.switcher_thread, &prg.switcher_attr, &prg.switcher_running, false};
static const modthread_names names_switcher = {"start_switcher", "stop_switcher", "switcher", "switcher", "switcher", "start_switcher: Unable to start thread!"};

static void* loop_switcher(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    // Both flags are polled between sleeps, so a stop takes effect at the next wake-up.
    while (instance->switcher_running && !instance->f_exit)
        modthread_sleep_ns(1000000);
    // Matters when f_exit ended the loop, as switcher_running is still set then.
    instance->switcher_running = 0;
    return nullptr;
}

int start_switcher(instance_item* instance)
{
    (void)instance;
    return modthread_start(&thread_switcher, &names_switcher, loop_switcher, instance);
}

int stop_switcher(instance_item* instance)
{
    (void)instance;
    return modthread_stop(&thread_switcher, &names_switcher);
}

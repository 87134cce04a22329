/* placeholder: replaced by the module's implementation */
#include "cacheman.h"
#include "korvane.h"
#include "modthread.h"

// Runs a thread that only sleeps until told to end; its handle points into prg, so start_cacheman
// must be given prg for the loop to watch that same running flag.
static modthread thread_cacheman = {&prg.cacheman_thread, &prg.cacheman_attr, &prg.cacheman_running, false};
static const modthread_names names_cacheman = {"start_cacheman", "stop_cacheman", "cacheman", "cacheman", "cacheman", "start_cacheman: Unable to start thread!"};

static void* loop_cacheman(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    // Both flags are looked at between sleeps of 1,000,000 ns, so an end is noticed after about 1
    // ms.
    while (instance->cacheman_running && !instance->f_exit)
        modthread_sleep_ns(1000000);
    // An exit through f_exit can leave the flag still set, so it is lowered here.
    instance->cacheman_running = 0;
    return nullptr;
}

int start_cacheman(instance_item* instance)
{
    (void)instance;
    return modthread_start(&thread_cacheman, &names_cacheman, loop_cacheman, instance);
}

int stop_cacheman(instance_item* instance)
{
    (void)instance;
    return modthread_stop(&thread_cacheman, &names_cacheman);
}

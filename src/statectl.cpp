/* placeholder: replaced by the module's implementation */
#include "statectl.h"
#include "korvane.h"
#include "modthread.h"

// Start and stop share this one record, so both act on the same thread fields in prg.
static modthread thread_statectl = {&prg.statectl_thread, &prg.statectl_attr, &prg.statectl_running, false};
static const modthread_names names_statectl = {"start_statectl", "stop_statectl", "statectl", "statectl", "statectl", "start_statectl: Unable to start thread!"};

static void* loop_statectl(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    // Either a cleared running flag or f_exit ends the loop; with a 1000000 ns sleep, that is
    // noticed after about 1 ms.
    while (instance->statectl_running && !instance->f_exit)
        modthread_sleep_ns(1000000);
    // Needed when f_exit ended the loop: the flag would otherwise still read as running.
    instance->statectl_running = 0;
    return nullptr;
}

int start_statectl(instance_item* instance)
{
    (void)instance;
    return modthread_start(&thread_statectl, &names_statectl, loop_statectl, instance);
}

int stop_statectl(instance_item* instance)
{
    (void)instance;
    return modthread_stop(&thread_statectl, &names_statectl);
}

/* placeholder: replaced by the module's implementation */
#include "display.h"
#include "korvane.h"
#include "modthread.h"

static modthread thread_display = {&prg.display_thread, &prg.display_attr, &prg.display_running, false};
static const modthread_names names_display = {"start_display", "stop_display", "display", "display", "display", "start_display: Unable to start thread!"};

static void* loop_display(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    // Both flags are polled between sleeps of one millisecond, so a request to end is noticed at
    // the next wake-up.
    while (instance->display_running && !instance->f_exit)
        modthread_sleep_ns(1000000);
    instance->display_running = 0;
    return nullptr;
}

int start_display(instance_item* instance)
{
    (void)instance;
    // thread_display points into prg while the loop watches the record passed here, so both use
    // the same run flag only when `instance` is prg.
    return modthread_start(&thread_display, &names_display, loop_display, instance);
}

int stop_display(instance_item* instance)
{
    (void)instance;
    return modthread_stop(&thread_display, &names_display);
}

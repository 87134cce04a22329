/* placeholder: replaced by the module's implementation */
#include "dvout.h"
#include "korvane.h"
#include "modthread.h"

static modthread thread_dvout = {&prg.dvout_thread, &prg.dvout_attr, &prg.dvout_running, false};
static const modthread_names names_dvout = {"start_dvout", "stop_dvout", "dvout", "dvout", "dvout", "start_dvout: Unable to start thread!"};

static void* loop_dvout(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    while (instance->dvout_running && !instance->f_exit)
        modthread_sleep_ns(1000000);
    instance->dvout_running = 0;
    return nullptr;
}

int start_dvout(instance_item* instance)
{
    (void)instance;
    return modthread_start(&thread_dvout, &names_dvout, loop_dvout, instance);
}

int stop_dvout(instance_item* instance)
{
    (void)instance;
    return modthread_stop(&thread_dvout, &names_dvout);
}

/* placeholder: replaced by the module's implementation */
#include "extcmd.h"
#include "korvane.h"
#include "modthread.h"

static modthread thread_extcmd = {&prg.extcmd_thread, &prg.extcmd_attr, &prg.extcmd_running, false};
static const modthread_names names_extcmd = {"start_extcmd", "stop_extcmd", "extcmd", "extcmd", "extcmd", "start_extcmd: Unable to start thread!"};

static void* loop_extcmd(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    while (instance->extcmd_running && !instance->f_exit)
        modthread_sleep_ns(1000000);
    instance->extcmd_running = 0;
    return nullptr;
}

int start_extcmd(instance_item* instance)
{
    (void)instance;
    return modthread_start(&thread_extcmd, &names_extcmd, loop_extcmd, instance);
}

int stop_extcmd(instance_item* instance)
{
    (void)instance;
    return modthread_stop(&thread_extcmd, &names_extcmd);
}

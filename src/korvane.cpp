/*
 * korvane.cpp -- the program: read the command line, open the log, start
 * the seven module threads in their fixed order, wait for SIGINT, stop them
 * in their fixed order and end.  Runs on the main thread; after start-up it
 * only sleeps and watches f_exit.
 */
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "cacheman.h"
#include "display.h"
#include "dvout.h"
#include "extcmd.h"
#include "korvane.h"
#include "log.h"
#include "schd.h"
#include "statectl.h"
#include "switcher.h"

typedef int (*module_fn)(instance_item*);

/* Start order: the frame ring exists before the output asks for a frame. */
static const module_fn start_order[] = {start_cacheman, start_dvout,    start_schd,  start_display,
                                        start_statectl, start_switcher, start_extcmd};

/* Stop order: the output stops before the cache manager frees the ring. */
static const module_fn stop_order[] = {stop_statectl, stop_schd,     stop_dvout,  stop_display,
                                       stop_cacheman, stop_switcher, stop_extcmd};

static int start_modules(instance_item* instance)
{
    for (module_fn start : start_order)
        if (!start(instance))
            return 0;
    return 1;
}

static void stop_modules(instance_item* instance)
{
    for (module_fn stop : stop_order)
        stop(instance);
}

/* Sleep in one-second steps until f_exit is raised.  SIGINT interrupts the
 * sleep, so the request is seen at once. */
static void wait_for_exit(instance_item* instance)
{
    while (!instance->f_exit) {
        timespec one_second = {1, 0};
        nanosleep(&one_second, nullptr);
    }
    log_msg(LOG_NOTICE, "Interrupt signal recieved!");
}

int main(int argc, char** argv)
{
    set_defaults(&prg);
    if (read_command_line(&prg, argc, argv) != CMDLINE_OK)
        exit(1);
    if (!check_settings(&prg))
        exit(1);

    log_open(prg.cfg_instance_no, log_facility_for(prg.cfg_log_no));
    log_msg(LOG_NOTICE, "korvane %s started", KORVANE_VERSION);
    signal(SIGINT, int_handler);
    /* The software DV device may write to a pipe whose reader has gone; that
     * must end in a failed write and a device restart, not in the death of
     * the whole program. */
    signal(SIGPIPE, SIG_IGN);
    /* A block opens one file per clip: the soft limit of open files is no
     * limit the station chose. */
    raise_open_files_limit();

    int started = start_modules(&prg);
    if (started)
        wait_for_exit(&prg);
    stop_modules(&prg);

    log_msg(LOG_NOTICE, "program finished");
    log_close();
    /* A start that failed ends with status 1, so the service manager does
     * not take it for an orderly stop. */
    exit(started ? 0 : 1);
}

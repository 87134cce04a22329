/*
 * korvane.cpp -- the program: read the command line, open the log, start
 * the module threads in their fixed order, tell the service manager it is
 * ready, wait for a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT), tell the
 * switcher to leave this program's picture while the output still runs,
 * stop the modules in their fixed order and end.  Runs on the main thread;
 * after start-up it only sleeps and watches for the stop signal.
 */
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include "asrun.h"
#include "cacheman.h"
#include "control.h"
#include "display.h"
#include "dvdev.h"
#include "dvout.h"
#include "extcmd.h"
#include "korvane.h"
#include "log.h"
#include "metrics.h"
#include "notify.h"
#include "schd.h"
#include "statectl.h"
#include "switcher.h"

typedef int (*module_fn)(instance_item*);

enum module_id { CACHEMAN, DVOUT, SCHD, DISPLAY, STATECTL, SWITCHER, EXTCMD, ASRUN, METRICS, CONTROL, NOTIFY, MODULES };

struct module_item {
    module_id id;     /* its row */
    const char* name; /* for the log */
    module_fn start;
    module_fn stop;
    modthread module_threads::*thread; /* its thread record in the instance */
};

/* The modules, in start order: the frame ring exists before the output asks
 * for a frame; the watchers come last.  A module may start no thread (no
 * console, no as-run log, no service manager); its record then stays
 * unjoinable. */
static constexpr module_item modules[MODULES] = {
    {CACHEMAN, "cacheman", start_cacheman, stop_cacheman, &module_threads::cacheman},
    {DVOUT, "dv_out", start_dvout, stop_dvout, &module_threads::dvout},
    {SCHD, "playlist reloader", start_schd, stop_schd, &module_threads::schd},
    {DISPLAY, "display", start_display, stop_display, &module_threads::display},
    {STATECTL, "state controller", start_statectl, stop_statectl, &module_threads::statectl},
    {SWITCHER, "switcher controller", start_switcher, stop_switcher, &module_threads::switcher},
    {EXTCMD, "external cmd detector", start_extcmd, stop_extcmd, &module_threads::extcmd},
    {ASRUN, "as-run", start_asrun, stop_asrun, &module_threads::asrun},
    {METRICS, "metrics", start_metrics, stop_metrics, &module_threads::metrics},
    {CONTROL, "control", start_control, stop_control, &module_threads::control},
    {NOTIFY, "notify", start_notify, stop_notify, &module_threads::notify},
};

/* After the state controller has stopped no switcher command can rise any
 * more: a block on air halts on its frame (so none of its frames goes out
 * unseen after the picture is left), the switcher leaves this program's
 * picture (when it holds it) while the output still sends, and only then
 * are all loops told to end.  A step of the stop order that is not a
 * module's stop. */
#define LEAVE_SWITCHER_THEN_EXIT MODULES

static void leave_switcher_then_exit(instance_item* instance)
{
    cacheman_halt_for_stop(instance);
    switcher_leave_at_stop(instance);
    instance->f_exit = 1;
}

/* Stop order: no watchdog pings once the stop begins; the output stops
 * before the cache manager frees the ring; the as-run log and the metrics go
 * last, so they hold everything the run did, and the control socket after
 * them, so its watchers hear it all. */
static constexpr int stop_order[] = {NOTIFY, STATECTL, LEAVE_SWITCHER_THEN_EXIT, SCHD,  DVOUT, DISPLAY,
                                     CACHEMAN, SWITCHER, EXTCMD, ASRUN, METRICS, CONTROL};

/* Each row stands at its own id, and each module has one place in the stop
 * order. */
static constexpr bool module_table_is_whole()
{
    for (int id = 0; id < MODULES; id++) {
        int places = 0;
        for (int step : stop_order)
            places += step == id;
        if (modules[id].id != id || places != 1)
            return false;
    }
    return true;
}
static_assert(module_table_is_whole(), "a module row out of place, or a module stopped other than once");

/* The signals that stop the program in order: the unit's stop signal and the
 * ones a terminal, a shell or an operator may send. */
static const struct {
    int sig;
    const char* message;
} stop_signals[] = {
    {SIGINT, "Interrupt signal recieved!"},
    {SIGTERM, "Terminate signal recieved!"},
    {SIGHUP, "Hangup signal recieved!"},
    {SIGQUIT, "Quit signal recieved!"},
};

/* Installed before the console starts, so curses keeps its hands off them. */
static void install_stop_signals()
{
    for (const auto& s : stop_signals)
        signal(s.sig, int_handler);
}

/* Module threads are created with the stop signals blocked, so only the main
 * thread takes them and its sleep ends at once. */
static void block_stop_signals(int how, sigset_t* before = nullptr)
{
    sigset_t set;
    sigemptyset(&set);
    for (const auto& s : stop_signals)
        sigaddset(&set, s.sig);
    pthread_sigmask(how, &set, before);
}

static int start_modules(instance_item* instance)
{
    for (const module_item& m : modules)
        if (!m.start(instance))
            return 0;
    return 1;
}

/* Every stop joins its module's thread; one left unjoined would still be
 * running, or would be a fault of its stop. */
static void stop_modules(instance_item* instance)
{
    for (int step : stop_order) {
        if (step == LEAVE_SWITCHER_THEN_EXIT)
            leave_switcher_then_exit(instance);
        else
            modules[step].stop(instance);
    }
    for (const module_item& m : modules)
        if ((instance->threads.*m.thread).joinable)
            log_msg(LOG_ERR, "stop: the '%s' thread was left unjoined", m.name);
}

static const char* stop_message(int sig)
{
    for (const auto& s : stop_signals)
        if (s.sig == sig)
            return s.message;
    return "Interrupt signal recieved!";
}

/* Sleep until a stop signal arrives.  The stop signals are blocked but
 * inside sigsuspend, so one that comes after the look at the flag ends the
 * very next sleep and none is missed.  A hang-up that comes from the
 * console's own terminal going away only closes the console; the playout
 * goes on. */
static void wait_for_stop(instance_item* instance)
{
    sigset_t open;
    block_stop_signals(SIG_BLOCK, &open);
    for (;;) {
        int sig = instance->stop_signal.exchange(0);
        if (sig == SIGHUP && display_terminal_hung_up(instance)) {
            log_msg(LOG_NOTICE, "Hangup signal recieved from the console's own terminal: the console closes, "
                                "the program runs on");
            continue;
        }
        if (sig != 0) {
            log_msg(LOG_NOTICE, "%s", stop_message(sig));
            break;
        }
        sigsuspend(&open);
    }
    pthread_sigmask(SIG_SETMASK, &open, nullptr);
}

int main(int argc, char** argv)
{
    set_defaults(&prg);
    if (read_command_line(&prg, argc, argv) != CMDLINE_OK)
        exit(1);
    prg.started_at = (int64_t)time(nullptr);
    /* The log is open before the checks, so a refused value reaches syslog
     * under this instance's name as well as standard error. */
    log_open(prg.cfg_instance_no, log_facility_for(prg.cfg_log_no));
    if (!check_settings(&prg) || !asrun_check(&prg) || !metrics_check(&prg) || !dvout_claim(&prg))
        exit(1);

    log_msg(LOG_NOTICE, "korvane %s started", KORVANE_VERSION);
    /* A second instance on the same socket is refused before it touches
     * any device of the first. */
    if (!control_open(&prg))
        exit(1);
    install_stop_signals();
    /* The software DV device may write to a pipe whose reader has gone; that
     * must end in a failed write and a device restart, not in the death of
     * the whole program. */
    signal(SIGPIPE, SIG_IGN);
    /* A block opens one file per clip: the soft limit of open files is no
     * limit the station chose. */
    raise_open_files_limit();

    block_stop_signals(SIG_BLOCK);
    int started = start_modules(&prg);
    block_stop_signals(SIG_UNBLOCK);
    if (started) {
        notify_ready(&prg);
        wait_for_stop(&prg);
    }
    notify_stopping(&prg);
    stop_modules(&prg);

    log_msg(LOG_NOTICE, "program finished");
    log_close();
    /* A module that could not start (no memory for the ring, no thread)
     * ends with status 2: not an orderly stop, and not the status 1 of a
     * refused command line, so the service manager restarts it. */
    exit(started ? 0 : 2);
}

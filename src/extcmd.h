/*
 * Declares a start and stop pair taking an instance_item, left incomplete here.
 */
#ifndef KORVANE_EXTCMD_H
#define KORVANE_EXTCMD_H

struct instance_item;

int start_extcmd(instance_item* instance);
int stop_extcmd(instance_item* instance);

#endif

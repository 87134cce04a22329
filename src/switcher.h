/*
 * Start and stop calls for the switcher thread of an instance.
 */
#ifndef KORVANE_SWITCHER_H
#define KORVANE_SWITCHER_H

struct instance_item;

int start_switcher(instance_item* instance);
int stop_switcher(instance_item* instance);

#endif

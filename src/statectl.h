/*
 * Declares the calls that start and stop the statectl thread.
 */
#ifndef KORVANE_STATECTL_H
#define KORVANE_STATECTL_H

struct instance_item;

int start_statectl(instance_item* instance);
int stop_statectl(instance_item* instance);

#endif

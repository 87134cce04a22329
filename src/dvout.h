#ifndef KORVANE_DVOUT_H
#define KORVANE_DVOUT_H

struct instance_item;

int start_dvout(instance_item* instance);
int stop_dvout(instance_item* instance);

#endif

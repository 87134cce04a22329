#ifndef KORVANE_CACHEMAN_H
#define KORVANE_CACHEMAN_H

struct instance_item;

int start_cacheman(instance_item* instance);
int stop_cacheman(instance_item* instance);

#endif

/*
 * Declares the calls that start and stop the display thread.
 */
#ifndef KORVANE_DISPLAY_H
#define KORVANE_DISPLAY_H

struct instance_item;

int start_display(instance_item* instance);
int stop_display(instance_item* instance);

#endif

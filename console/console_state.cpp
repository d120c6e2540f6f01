/*
 * Defines allow_print, starting true so notices print from start-up.
 */
#include "console/console_state.h"

bool allow_print = true;

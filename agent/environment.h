/*
 * environment.h - numbers the agent takes from its environment at start
 * (VELMORA_BIND_DELAY_MAX_MS, VELMORA_TLS_HANDSHAKE_MS, ...).
 *
 * Each setting has a range; a value outside it, or one that is not a whole
 * decimal number, leaves the setting's default, so that a typing error in
 * a unit file cannot turn a limit off.  Start-up thread.
 */
#ifndef PINDAR_ENVIRONMENT_H
#define PINDAR_ENVIRONMENT_H

/* 1 when the variable name is set to a decimal number (digits only, an
 * optional sign, nothing after) from min to max: *value then holds it.
 * 0 otherwise, *value untouched. */
int ReadEnvironmentNumber(const char *name, long min, long max, long *value);

/* The same into an int setting (min and max within the int range). */
static inline int ReadEnvironmentInt(const char *name, int min, int max, int *setting) {
    long value = 0;
    if (!ReadEnvironmentNumber(name, min, max, &value)) return 0;
    *setting = (int)value;
    return 1;
}

#endif

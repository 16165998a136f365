/*
 * settings.h - the CardDAV service's settings, read from the "Address Book
 * Agent" object with the agent's other settings.
 *
 *   "Velmora:CardDAV Port"           the port; absent or 0: no service
 *   "Velmora:CardDAV Listing Limit"  the most directory cards a client may
 *                                    copy whole (default 10,000); past it
 *                                    the directory book answers queries only
 *   "Velmora:Metrics Addresses"      IPv4 addresses (dotted quads, one a
 *                                    value) besides loopback that may read
 *                                    /metrics
 *
 * ReadCardDAVSettings runs on the main thread before the service starts;
 * afterwards the values are only read, without locks.
 */
#ifndef PINDAR_CARDDAV_SETTINGS_H
#define PINDAR_CARDDAV_SETTINGS_H

#include "directory.h"

#define DEFAULT_CARDDAV_LISTING_LIMIT 10000
/* A listing is built in memory whole: beyond this it would take too much
 * of it for one request. */
#define MAX_CARDDAV_LISTING_LIMIT 1000000
/* Addresses besides loopback that may read /metrics. */
#define MAX_METRICS_ADDRESSES 16

extern "C" {
/* Port of the CardDAV service; 0: off. */
extern int CARDDAV_LISTEN_PORT;
/* Cards of the directory book listed (and synchronised) at most. */
extern int CardDAVListingLimit;
/* Addresses (network byte order) allowed to read /metrics besides
 * 127.0.0.0/8. */
extern unsigned int MetricsAddresses[MAX_METRICS_ADDRESSES];
extern int MetricsAddressCount;
}

/* Reads the three settings of the agent's object below the messaging
 * server's; a value that cannot be used is logged at LOG_ERR and its
 * default applies. */
void ReadCardDAVSettings(void);

/* How the configuration check hears of a problem: the object, the
 * attribute and one line saying what is wrong. */
typedef void (*SettingProblem)(const char *object, const char *attribute, const char *text);
/* Reports every unusable value of the three settings of agent (a full
 * name) through report; returns the number reported. */
int CheckCardDAVSettings(const char *agent, DDBValueStruct *vs, SettingProblem report);

#endif

/*
 * carddav.h - the read-only CardDAV service (RFC 6352) and the metrics
 * page, on "Velmora:CardDAV Port".
 *
 * Started by main after the settings are read and the TLS files named,
 * stopped by the shutdown before it waits for the agent's threads.  The
 * service runs libmicrohttpd's own threads (a pool of event loops over
 * epoll); the requests they handle read the same index and directory as
 * the LDAP connections, under the same rules.
 */
#ifndef PINDAR_CARDDAV_H
#define PINDAR_CARDDAV_H

/* Starts the service on CARDDAV_LISTEN_PORT (nothing when it is 0): HTTPS
 * with the agent's certificate and key when both are set, plain HTTP
 * otherwise.  1 when it runs, 0 when it is off or could not start (logged
 * at LOG_ERR and on the console). */
int StartCardDAVService(void);
/* Stops it: no new connection is taken, the requests in progress end, the
 * threads are joined.  Harmless when it does not run.  The shutdown
 * thread. */
void StopCardDAVService(void);
/* 1 while the service runs. */
int CardDAVServiceRunning(void);

#endif

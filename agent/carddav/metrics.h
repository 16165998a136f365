/*
 * metrics.h - the agent's counters, and their page in Prometheus' text
 * format (GET /metrics on the CardDAV port).
 *
 * The LDAP engine and the CardDAV service count events here as they
 * happen; the page adds what other modules keep (the caches' counts, the
 * live connections, the index generation) when it is read.  Counters are
 * 64-bit, counted with relaxed atomics from any thread.
 */
#ifndef PINDAR_CARDDAV_METRICS_H
#define PINDAR_CARDDAV_METRICS_H

#include <stdint.h>

#include "carddav/text_buffer.h"

enum MetricEvent {
    METRIC_LDAP_SEARCHES,
    METRIC_CARDDAV_SEARCHES, /* addressbook-query reports */
    METRIC_LDAP_ENTRIES_SENT,
    METRIC_CARDS_SENT,
    METRIC_BINDS_SUCCESS, /* password checks that let a client in */
    METRIC_BINDS_FAILURE, /* refused: unknown name, wrong password, disabled */
    METRIC_BINDS_ANONYMOUS,
    METRIC_BINDS_THROTTLED, /* checks that waited for earlier failures */
    METRIC_CHANGES_APPLIED, /* directory changes the follower applied */
    METRIC_EVENT_COUNT
};

/* Counts one event (any thread). */
void CountMetric(MetricEvent event);
/* Counts count events at once (any thread). */
void CountMetrics(MetricEvent event, uint64_t count);
/* Counts one CardDAV answer by its HTTP status. */
void CountCardDAVStatus(unsigned int status);
/* Counts an HTTP connection opened (+1) or closed (-1). */
void CountCardDAVConnection(int change);
/* The count of an event so far (tests). */
uint64_t MetricValue(MetricEvent event);

/* Appends the whole page (text format 0.0.4) to out. */
void RenderMetrics(TextBuffer *out);

#endif

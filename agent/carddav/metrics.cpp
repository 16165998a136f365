// The counters and the /metrics page.
#include "carddav/metrics.h"

#include <stdio.h>

#include "directory_cache.h"
#include "globals.h"
#include "protocol/entry_cache.h"
#include "runtime/registry.h"
#include "store/address_book.h"

namespace {

uint64_t Counters[METRIC_EVENT_COUNT];
int OpenHTTPConnections = 0;

/* The HTTP statuses the service answers with, counted one by one; any
 * other falls into the last slot, shown as "other". */
const unsigned int CountedStatuses[] = {200, 204, 207, 301, 304, 400, 401, 403, 404,
                                        405, 408, 412, 413, 415, 500, 501, 503, 507};
const int STATUS_SLOTS = sizeof CountedStatuses / sizeof CountedStatuses[0];
uint64_t StatusCounts[STATUS_SLOTS + 1];

uint64_t Load(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

void Header(TextBuffer *out, const char *name, const char *type, const char *help) {
    TextPrintf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void Sample(TextBuffer *out, const char *name, const char *labels, uint64_t value) {
    TextPrintf(out, "%s%s %llu\n", name, labels, (unsigned long long)value);
}

}  // namespace

void CountMetric(MetricEvent event) { CountMetrics(event, 1); }

void CountMetrics(MetricEvent event, uint64_t count) {
    if (event < 0 || event >= METRIC_EVENT_COUNT) return;
    __atomic_add_fetch(&Counters[event], count, __ATOMIC_RELAXED);
}

void CountCardDAVStatus(unsigned int status) {
    int slot = 0;
    while (slot < STATUS_SLOTS && CountedStatuses[slot] != status) slot++;
    __atomic_add_fetch(&StatusCounts[slot], 1, __ATOMIC_RELAXED);
}

void CountCardDAVConnection(int change) {
    __atomic_add_fetch(&OpenHTTPConnections, change, __ATOMIC_RELAXED);
}

uint64_t MetricValue(MetricEvent event) {
    return event >= 0 && event < METRIC_EVENT_COUNT ? Load(&Counters[event]) : 0;
}

void RenderMetrics(TextBuffer *out) {
    Header(out, "pindar_searches_total", "counter", "Searches answered, by protocol.");
    Sample(out, "pindar_searches_total", "{protocol=\"ldap\"}",
           Load(&Counters[METRIC_LDAP_SEARCHES]));
    Sample(out, "pindar_searches_total", "{protocol=\"carddav\"}",
           Load(&Counters[METRIC_CARDDAV_SEARCHES]));

    Header(out, "pindar_entries_sent_total", "counter",
           "Entries sent: LDAP search result entries and vCards.");
    Sample(out, "pindar_entries_sent_total", "{protocol=\"ldap\"}",
           Load(&Counters[METRIC_LDAP_ENTRIES_SENT]));
    Sample(out, "pindar_entries_sent_total", "{protocol=\"carddav\"}",
           Load(&Counters[METRIC_CARDS_SENT]));

    Header(out, "pindar_binds_total", "counter",
           "Binds (LDAP binds and CardDAV logins) by result.");
    Sample(out, "pindar_binds_total", "{result=\"success\"}",
           Load(&Counters[METRIC_BINDS_SUCCESS]));
    Sample(out, "pindar_binds_total", "{result=\"failure\"}",
           Load(&Counters[METRIC_BINDS_FAILURE]));
    Sample(out, "pindar_binds_total", "{result=\"anonymous\"}",
           Load(&Counters[METRIC_BINDS_ANONYMOUS]));
    Header(out, "pindar_binds_throttled_total", "counter",
           "Password checks delayed for earlier failures of the address or name.");
    Sample(out, "pindar_binds_throttled_total", "", Load(&Counters[METRIC_BINDS_THROTTLED]));

    Header(out, "pindar_connections_open", "gauge", "Client connections open, by protocol.");
    Sample(out, "pindar_connections_open", "{protocol=\"ldap\"}", (uint64_t)LiveConnectionCount());
    int http = __atomic_load_n(&OpenHTTPConnections, __ATOMIC_RELAXED);
    Sample(out, "pindar_connections_open", "{protocol=\"http\"}", (uint64_t)(http > 0 ? http : 0));

    EntryCacheStats kept;
    GetEntryCacheStats(&kept);
    Header(out, "pindar_kept_entry_cache_total", "counter",
           "Fetches of the kept-entry cache, by outcome.");
    Sample(out, "pindar_kept_entry_cache_total", "{outcome=\"hit\"}", kept.hits);
    Sample(out, "pindar_kept_entry_cache_total", "{outcome=\"miss\"}", kept.misses);

    DDBObjectCacheStats objects;
    DDBGetObjectCacheStats(&objects);
    Header(out, "pindar_object_cache_total", "counter",
           "Fetches of the directory's object cache, by outcome.");
    Sample(out, "pindar_object_cache_total", "{outcome=\"hit\"}", objects.hits);
    Sample(out, "pindar_object_cache_total", "{outcome=\"miss\"}", objects.misses);

    Header(out, "pindar_index_generation", "gauge",
           "Generation of the index files in service (one more per rebuild that swapped).");
    Sample(out, "pindar_index_generation", "", IndexGenerationNumber(nullptr));
    Header(out, "pindar_rebuilds_total", "counter", "Rebuild cycles finished.");
    Sample(out, "pindar_rebuilds_total", "", (uint64_t)LoadShared(&RebuildCycles));

    Header(out, "pindar_carddav_requests_total", "counter", "CardDAV answers by HTTP status.");
    for (int i = 0; i <= STATUS_SLOTS; i++) {
        uint64_t n = Load(&StatusCounts[i]);
        char labels[32];
        if (i < STATUS_SLOTS)
            snprintf(labels, sizeof labels, "{status=\"%u\"}", CountedStatuses[i]);
        else
            snprintf(labels, sizeof labels, "{status=\"other\"}");
        Sample(out, "pindar_carddav_requests_total", labels, n);
    }
}

// The counters and the /metrics page.
#include "carddav/metrics.h"

#include <stdio.h>

#include "directory_cache.h"
#include "globals.h"
#include "runtime/registry.h"
#include "store/address_book.h"
#include "store/entry_cache.h"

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

/* One sample of a family: its labels ("" for none) and its value. */
struct Labelled {
    const char *labels;
    uint64_t value;
};

/* A family's header and its samples. */
void Family(TextBuffer *out, const char *name, const char *type, const char *help,
            const Labelled *samples, size_t count) {
    Header(out, name, type, help);
    for (size_t i = 0; i < count; i++) Sample(out, name, samples[i].labels, samples[i].value);
}

template <size_t N>
void Family(TextBuffer *out, const char *name, const char *type, const char *help,
            const Labelled (&samples)[N]) {
    Family(out, name, type, help, samples, N);
}

#define LDAP "{protocol=\"ldap\"}"
#define CARDDAV "{protocol=\"carddav\"}"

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
    const Labelled searches[] = {{LDAP, Load(&Counters[METRIC_LDAP_SEARCHES])},
                                 {CARDDAV, Load(&Counters[METRIC_CARDDAV_SEARCHES])}};
    Family(out, "pindar_searches_total", "counter", "Searches answered, by protocol.", searches);
    const Labelled sent[] = {{LDAP, Load(&Counters[METRIC_LDAP_ENTRIES_SENT])},
                             {CARDDAV, Load(&Counters[METRIC_CARDS_SENT])}};
    Family(out, "pindar_entries_sent_total", "counter",
           "Entries sent: LDAP search result entries and vCards.", sent);
    const Labelled binds[] = {{"{result=\"success\"}", Load(&Counters[METRIC_BINDS_SUCCESS])},
                              {"{result=\"failure\"}", Load(&Counters[METRIC_BINDS_FAILURE])},
                              {"{result=\"anonymous\"}", Load(&Counters[METRIC_BINDS_ANONYMOUS])}};
    Family(out, "pindar_binds_total", "counter", "Binds (LDAP binds and CardDAV logins) by result.",
           binds);
    const Labelled throttled[] = {{"", Load(&Counters[METRIC_BINDS_THROTTLED])}};
    Family(out, "pindar_binds_throttled_total", "counter",
           "Password checks delayed for earlier failures of the address or name.", throttled);

    int http = __atomic_load_n(&OpenHTTPConnections, __ATOMIC_RELAXED);
    const Labelled connections[] = {{LDAP, (uint64_t)LiveConnectionCount()},
                                    {"{protocol=\"http\"}", (uint64_t)(http > 0 ? http : 0)}};
    Family(out, "pindar_connections_open", "gauge", "Client connections open, by protocol.",
           connections);

    EntryCacheStats kept;
    GetEntryCacheStats(&kept);
    DDBObjectCacheStats objects;
    DDBGetObjectCacheStats(&objects);
    const Labelled keptFetches[] = {{"{outcome=\"hit\"}", kept.hits},
                                    {"{outcome=\"miss\"}", kept.misses}};
    Family(out, "pindar_kept_entry_cache_total", "counter",
           "Fetches of the kept-entry cache (LDAP entries and cards), by outcome.", keptFetches);
    const Labelled objectFetches[] = {{"{outcome=\"hit\"}", objects.hits},
                                      {"{outcome=\"miss\"}", objects.misses}};
    Family(out, "pindar_object_cache_total", "counter",
           "Fetches of the directory's object cache, by outcome.", objectFetches);

    const Labelled generation[] = {{"", IndexGenerationNumber(nullptr)}};
    Family(out, "pindar_index_generation", "gauge",
           "Generation of the index files in service (one more per rebuild that swapped).",
           generation);
    const Labelled changes[] = {{"", Load(&Counters[METRIC_CHANGES_APPLIED])}};
    Family(out, "pindar_changes_applied_total", "counter",
           "Objects changed in the directory that the answers follow without a rebuild.", changes);
    const Labelled rebuilds[] = {{"", (uint64_t)LoadShared(&RebuildCycles)}};
    Family(out, "pindar_rebuilds_total", "counter", "Rebuild cycles finished.", rebuilds);
    long ms = __atomic_load_n(&LastRebuildMilliseconds, __ATOMIC_RELAXED);
    Header(out, "pindar_rebuild_duration_seconds", "gauge",
           "How long the last rebuild cycle took (0 before the first).");
    TextPrintf(out, "pindar_rebuild_duration_seconds %ld.%03ld\n", ms / 1000, ms % 1000);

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

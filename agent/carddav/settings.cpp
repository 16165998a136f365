// The CardDAV service's settings: read once at start, checked by --check
// with the same rules.
#include "carddav/settings.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "messaging.h"

#define CARDDAV_PORT_ATTRIBUTE "Velmora:CardDAV Port"
#define LISTING_LIMIT_ATTRIBUTE "Velmora:CardDAV Listing Limit"
#define METRICS_ADDRESSES_ATTRIBUTE "Velmora:Metrics Addresses"
#define MAX_TCP_PORT 65535
#define PROBLEM_TEXT_SIZE 256

int CARDDAV_LISTEN_PORT = 0;
int CardDAVListingLimit = DEFAULT_CARDDAV_LISTING_LIMIT;
unsigned int MetricsAddresses[MAX_METRICS_ADDRESSES];
int MetricsAddressCount = 0;

namespace {

/* A whole decimal number (optional sign, digits, nothing else) into *n. */
int ParseWholeNumber(const char *text, long *n) {
    if (!text || !*text) return 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != 0) return 0;
    *n = v;
    return 1;
}

/* The port setting: 0 when absent or 0; -1 when unusable (text in why). */
int DecodeCardDAVPort(const char *text, char *why, size_t size) {
    if (!text) return 0;
    long n = 0;
    if (!ParseWholeNumber(text, &n) || n < 0 || n > MAX_TCP_PORT) {
        snprintf(why, size,
                 "\"%.64s\" is not a port (1 to %d, or 0 for no CardDAV service); "
                 "the service stays off",
                 text, MAX_TCP_PORT);
        return -1;
    }
    return (int)n;
}

/* The listing limit: the default when absent; -1 when unusable. */
int DecodeListingLimit(const char *text, char *why, size_t size) {
    if (!text) return DEFAULT_CARDDAV_LISTING_LIMIT;
    long n = 0;
    if (!ParseWholeNumber(text, &n) || n < 0 || n > MAX_CARDDAV_LISTING_LIMIT) {
        snprintf(why, size, "\"%.64s\" is not a number of cards (0 to %d); %d applies", text,
                 MAX_CARDDAV_LISTING_LIMIT, DEFAULT_CARDDAV_LISTING_LIMIT);
        return -1;
    }
    return (int)n;
}

}  // namespace

void ReadCardDAVSettings(void) {
    const char *agentObject = "Address Book Agent";
    DDBValueStruct values;
    DDBValueStruct *vs = DDBInitValueStruct(MSGGetServerDN(nullptr), &values);
    if (!vs) return;
    char why[PROBLEM_TEXT_SIZE];
    const char *text = DDBRead(agentObject, CARDDAV_PORT_ATTRIBUTE, vs) > 0 && vs->count > 0
                           ? vs->values[0]
                           : nullptr;
    int port = DecodeCardDAVPort(text, why, sizeof why);
    if (port < 0) syslog(LOG_ERR, "%s: %s", CARDDAV_PORT_ATTRIBUTE, why);
    CARDDAV_LISTEN_PORT = port > 0 ? port : 0;

    DDBFreeValues(vs);
    text = DDBRead(agentObject, LISTING_LIMIT_ATTRIBUTE, vs) > 0 && vs->count > 0 ? vs->values[0]
                                                                                  : nullptr;
    int limit = DecodeListingLimit(text, why, sizeof why);
    if (limit < 0) syslog(LOG_ERR, "%s: %s", LISTING_LIMIT_ATTRIBUTE, why);
    CardDAVListingLimit = limit >= 0 ? limit : DEFAULT_CARDDAV_LISTING_LIMIT;

    DDBFreeValues(vs);
    MetricsAddressCount = 0;
    if (DDBRead(agentObject, METRICS_ADDRESSES_ATTRIBUTE, vs) > 0) {
        for (unsigned int i = 0; i < vs->count; i++) {
            struct in_addr a;
            if (!vs->values[i] || inet_pton(AF_INET, vs->values[i], &a) != 1) {
                syslog(LOG_ERR, "%s: \"%.64s\" is not an IPv4 address; ignored",
                       METRICS_ADDRESSES_ATTRIBUTE, vs->values[i] ? vs->values[i] : "");
                continue;
            }
            if (MetricsAddressCount == MAX_METRICS_ADDRESSES) {
                syslog(LOG_ERR, "%s: more than %d addresses; the rest are ignored",
                       METRICS_ADDRESSES_ATTRIBUTE, MAX_METRICS_ADDRESSES);
                break;
            }
            MetricsAddresses[MetricsAddressCount++] = a.s_addr;
        }
    }
    DDBDestroyValueStruct(vs);
}

int CheckCardDAVSettings(const char *agent, DDBValueStruct *vs, SettingProblem report) {
    int problems = 0;
    char why[PROBLEM_TEXT_SIZE];
    DDBFreeValues(vs);
    if (DDBRead(agent, CARDDAV_PORT_ATTRIBUTE, vs) > 0 && vs->count > 0 &&
        DecodeCardDAVPort(vs->values[0], why, sizeof why) < 0) {
        report(agent, CARDDAV_PORT_ATTRIBUTE, why);
        problems++;
    }
    DDBFreeValues(vs);
    if (DDBRead(agent, LISTING_LIMIT_ATTRIBUTE, vs) > 0 && vs->count > 0 &&
        DecodeListingLimit(vs->values[0], why, sizeof why) < 0) {
        report(agent, LISTING_LIMIT_ATTRIBUTE, why);
        problems++;
    }
    DDBFreeValues(vs);
    if (DDBRead(agent, METRICS_ADDRESSES_ATTRIBUTE, vs) > 0) {
        for (unsigned int i = 0; i < vs->count; i++) {
            struct in_addr a;
            const char *value = vs->values[i] ? vs->values[i] : "";
            if (inet_pton(AF_INET, value, &a) == 1) continue;
            snprintf(why, sizeof why, "\"%.64s\" is not an IPv4 address; it is ignored", value);
            report(agent, METRICS_ADDRESSES_ATTRIBUTE, why);
            problems++;
        }
        if (vs->count > MAX_METRICS_ADDRESSES) {
            snprintf(why, sizeof why, "%u addresses; only the first %d are used", vs->count,
                     MAX_METRICS_ADDRESSES);
            report(agent, METRICS_ADDRESSES_ATTRIBUTE, why);
            problems++;
        }
    }
    DDBFreeValues(vs);
    return problems;
}

// Whether a search would send any of a few users (shown_users.h).
#include "search/shown_users.h"

#include "directory_cache.h"
#include "globals.h"
#include "search/user_entries.h"
#include "store/address_book.h"
#include "store/entry_cache.h"

namespace {

// 1 when the entry of uid would be sent to a search with base baseDN:
// the kept verdict, else the reads themselves (whose declines are kept
// for key, as an answer's are).
int UserShown(Connection *c, unsigned int uid, const char *baseDN, EntryCacheKey *key,
              DDBValueStruct *scratch) {
    key->uid = uid;
    int kept = key->generation ? EntryCacheShows(key, baseDN) : ENTRY_CACHE_MISS;
    if (kept != ENTRY_CACHE_MISS) return kept == ENTRY_CACHE_FOUND;
    DNRecord record;
    int next = 0;
    if (LookUpObjectNames(&c->indexGeneration, &uid, 1, &next, &record, 1) != 1) return 0;
    return UserEntryShown(record.DN, baseDN, scratch, key->generation ? key : nullptr);
}

int AnyUserShown(void *context, const unsigned int *uids, int count) {
    Connection *c = (Connection *)context;
    const char *baseDN = c->searchDomain;
    // Without a base, a server that asks for one sends nobody.
    if (!(baseDN && baseDN[0]) && LDAPRequireBaseDN) return 0;
    DDBValueStruct values;
    DDBValueStruct *scratch = DDBInitValueStruct(nullptr, &values);
    // Nothing can be told: the guesses are left out, as when anyone is.
    if (!scratch) return 1;
    // One snapshot for the few users judged, as an answer's entries share
    // one; it also names the kept verdicts that belong to it.
    int scoped = DDBBeginReadScope();
    EntryCacheKey key = {0, 0, 0, 0, nullptr};
    if (scoped && c->indexGeneration && EntryCacheEnabled()) {
        key.index = IndexGenerationNumber(c->indexGeneration);
        key.generation = DDBReadScopeGeneration();
        key.settings = EntrySettingsStamp();
    }
    int shown = 0;
    for (int i = 0; i < count && !shown; i++)
        if (uids[i] != 0) shown = UserShown(c, uids[i], baseDN, &key, scratch);
    if (scoped) DDBEndReadScope();
    DDBDestroyValueStruct(scratch);
    return shown;
}

}  // namespace

void SearchVisibility(Connection *c, NameVisibility *v) {
    v->anyShown = AnyUserShown;
    v->context = c;
}

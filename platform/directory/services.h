/*
 * services.h - lookups shared by the DDB and MSG calls (internal to
 * platform/directory).  Every function leases a pooled connection for its
 * own length (inside a read scope: the scope's connection, whose snapshot
 * it reads) and may be called from any thread.
 */
#ifndef VELMORA_DIRECTORY_SERVICES_H
#define VELMORA_DIRECTORY_SERVICES_H

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "directory.h"

namespace velmora_directory {

struct ObjectInfo {
    int64_t id = 0;
    std::string name; /* as stored */
    std::string objectClass;
    int64_t aliasId = 0;    /* 0: not an alias */
    std::string targetName; /* an alias's target */
    std::string targetClass;
    /* The object whose attributes this one shows: the target for an alias. */
    int64_t EffectiveId() const { return aliasId ? aliasId : id; }
    const std::string &EffectiveName() const { return aliasId ? targetName : name; }
    const std::string &EffectiveClass() const { return aliasId ? targetClass : objectClass; }
};

/* 1 and *info filled when fullName is an object, 0 when not, or
 * DDB_STORAGE_ERROR. */
int LookupObject(const char *fullName, ObjectInfo *info);

/* Appends the values of fullName's attribute to vs (an alias reads its
 * target's).  With dnContext, values that are relative names are turned
 * into full names against it.  Returns the count read, 0, or
 * DDB_STORAGE_ERROR (then vs is as it was).  Never reads the password. */
int ReadAttribute(const char *fullName, const char *attribute, DDBValueStruct *vs,
                  const char *dnContext);

/* Appends the values of the nearest object above fullName (its parent, then
 * that one's parent, ... by the name as given) that has the attribute, all
 * read in one transaction.  Count, 0 or DDB_STORAGE_ERROR. */
int ReadNearestContainerAttribute(const char *fullName, const char *attribute, DDBValueStruct *vs);

/* Users by short name (STMT_FIND_SHORT's rows) from what the last batch of
 * an enumeration inside a snapshot leaves behind: the lookup of the short
 * name of a user just handed out (the audit's, for each user's store) is
 * answered for the whole batch with one statement.  1 with the (id, name)
 * pairs added to *users, 0 when it cannot be answered so (the caller asks
 * the database itself). */
int FindShortNameInBatch(const std::string &shortName,
                         std::set<std::pair<int64_t, std::string>> *users);

}  // namespace velmora_directory

#endif

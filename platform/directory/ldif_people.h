/*
 * ldif_people.h - the people of a standard LDIF export (RFC 2849: folded
 * lines, base64 values, comments, a version line), read as the directory's
 * User attributes, for "dirtool import-ldap" (admin.cpp).  Pure text work:
 * no database, any thread.
 */
#ifndef VELMORA_DIRECTORY_LDIF_PEOPLE_H
#define VELMORA_DIRECTORY_LDIF_PEOPLE_H

#include <string>
#include <vector>

namespace velmora_directory {

/* One attribute value of a person, in the directory's names, with the line
 * of the LDIF where it began. */
struct PersonValue {
    std::string name;
    std::string value;
    int line = 0;
};

/* One person: the short name (uid, else cn), the directory attributes, and
 * the userPassword as given (empty when none). */
struct PersonRecord {
    int line = 0;  // of the dn line
    std::string dn;
    std::string shortName;
    int shortNameLine = 0;
    std::vector<PersonValue> values;
    std::string password;
    int passwordLine = 0;
};

/* Reads ldif into *people (the persons, in order) and counts the entries
 * that are no persons in *skipped.  false with *error = "SOURCE:LINE:
 * reason" on text that is no LDIF export (a change record, a value by URL,
 * bad base64, a person without uid and cn, a second userPassword). */
bool ReadLdifPeople(const std::string &ldif, const std::string &source,
                    std::vector<PersonRecord> *people, int *skipped, std::string *error);

}  // namespace velmora_directory

#endif

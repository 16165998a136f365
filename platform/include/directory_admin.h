/*
 * directory_admin.h - administration of the directory database: creating
 * it, importing and exporting its objects in the directory text format,
 * changing attributes and passwords, removing objects, checking it.
 *
 * Used by the dirtool program and by the tests' directory fixture.  Each
 * function opens its own connection to the file at path for its length
 * (independent of DDBInit) and may run while other processes or threads
 * read the same file; every change is one IMMEDIATE transaction, so a
 * failure changes nothing.  Results: 1 on success, 0 on failure with
 * *error (when given) set to one line naming the file and line or the
 * object, and the reason.
 *
 * The directory text format (UTF-8):
 *   # a comment line
 *   dn: \ACME\Staff\jsmith          starts an entry; entries end at a blank line
 *   objectClass: User               exactly one; "Alias" makes an alias
 *   Given Name: John                NAME: VALUE (the separator is the first ": ")
 *   Velmora:Addressbook:: QUJD...   NAME:: BASE64 for any bytes
 *   aliasedObjectName: \ACME\...    an alias's target (an alias has nothing else)
 *   userPassword: secret            hashed on import unless already {PBKDF2-SHA512}
 * A container must exist (earlier in the text or in the database) before
 * its children; an alias's target may come later in the same text.
 */
#ifndef VELMORA_DIRECTORY_ADMIN_H
#define VELMORA_DIRECTORY_ADMIN_H

#include <string>
#include <vector>

/* The database path the programs use: VELMORA_DIRECTORY, else
 * /var/lib/velmora/directory.db. */
std::string DirectoryDefaultPath();

/* path as messages and reports name it: a file's path as it is, a
 * PostgreSQL connection string (key=value or URI) as its host, port and
 * database, never its password. */
std::string DirectoryDisplayName(const std::string &path);

/* Creates an empty directory database at path.  Fails when the file exists
 * already. */
int DirectoryCreate(const std::string &path, std::string *error);

/* Adds the objects of text (the format above) to the database at path,
 * creating the file when it does not exist; sourceName names the text in
 * messages ("FILE:LINE: reason").  All or nothing: on any error no object
 * is added or changed.  *imported (when given) receives the number of
 * entries of the text.  An object that exists already is an error, unless
 * update is true: then its attributes (password included) are replaced by
 * those of the text, its class must stay the same, an alias's target is
 * set anew, and *updated (when given) counts such objects. */
int DirectoryImportText(const std::string &path, const std::string &text,
                        const std::string &sourceName, std::string *error, int *imported = nullptr,
                        bool update = false, int *updated = nullptr);

/* Adds the people of a standard LDIF export (RFC 2849, as slapcat or
 * ldapsearch -L write it) as User objects of the container context, which
 * must exist.  An entry is a person when one of its objectClass values is
 * inetOrgPerson, organizationalPerson or person; other entries (the
 * organisation, its units, groups) are left out and counted in *skipped.
 * Per person: the short name is the first uid, else the first cn;
 * givenName, sn, the first cn, mail, telephoneNumber, and ou (else o)
 * become "Given Name", "Surname", "Full Name", "Internet EMail Address",
 * "Telephone Number" and "OU"; a userPassword is kept when it is a hash
 * this directory verifies, hashed when it is in the clear, and refused
 * (FILE:LINE) in any other scheme.  All or nothing, with update as for
 * DirectoryImportText. */
int DirectoryImportPeople(const std::string &path, const std::string &ldif,
                          const std::string &sourceName, const std::string &context, bool update,
                          std::string *error, int *imported = nullptr, int *updated = nullptr,
                          int *skipped = nullptr);

/* The objects at and below name (all objects when name is empty) in the
 * format above, parents before children, in name order.  Passwords are
 * written as their hashes.  Importing the result into an empty database
 * and exporting again gives the same text. */
int DirectoryExportText(const std::string &path, const std::string &name, std::string *text,
                        std::string *error);

/* The one object name (an alias itself, not its target) in the format
 * above. */
int DirectoryShowObject(const std::string &path, const std::string &name, std::string *text,
                        std::string *error);

/* Replaces the values of attribute on object name (an alias: its target)
 * with values; no values removes the attribute.  The password attribute
 * is refused here (DirectorySetPassword). */
int DirectorySetAttribute(const std::string &path, const std::string &name,
                          const std::string &attribute, const std::vector<std::string> &values,
                          std::string *error);

/* Removes object name and its attributes.  Refused while it has children
 * or aliases pointing at it. */
int DirectoryDeleteObject(const std::string &path, const std::string &name, std::string *error);

/* Sets the password of object name (not an alias) to a fresh hash of
 * password (which must not be empty). */
int DirectorySetPassword(const std::string &path, const std::string &name,
                         const std::string &password, std::string *error);

/* Checks the database's consistency.  Appends one line per problem to
 * *problems and one per warning (not a fault, e.g. no messaging server) to
 * *warnings.  Returns 1 when the check ran and found no problem; 0 when it
 * found problems or could not run (*error). */
int DirectoryCheck(const std::string &path, std::vector<std::string> *problems,
                   std::vector<std::string> *warnings, std::string *error);

#endif

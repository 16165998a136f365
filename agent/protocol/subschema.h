/*
 * subschema.h - the subschema entry (RFC 4512 4.2), "cn=Subschema", which
 * the root DSE names in subschemaSubentry.  Clients that read the schema
 * before they search (Evolution: "could not determine location of schema
 * information" without it; directory browsers; ldap3's get_info) find
 * there the attribute types the agent's entries carry (cn, sn, givenName,
 * mail, telephoneNumber, o) and uid, which equality filters look short
 * names up by, and the inetOrgPerson class that holds them.
 *
 * Anyone may read it, bound or not, whatever the options; it touches
 * neither the directory nor the index files.  Every attribute of it is
 * sent whatever the request's attribute list, as for the root DSE.
 *
 * Called on the connection's own thread.
 */
#ifndef PINDAR_SUBSCHEMA_H
#define PINDAR_SUBSCHEMA_H

#include "connection.h"

/* The name of the subschema entry. */
#define SUBSCHEMA_DN "cn=Subschema"

/* The attribute type and object class descriptions it holds (null
 * terminated lists, RFC 4512 4.1 syntax), for the tests. */
extern const char *const SubschemaAttributeTypes[];
extern const char *const SubschemaObjectClasses[];

/* When the SearchRequest whose tag is at position has the base
 * cn=Subschema (any letter case, blanks around "=" allowed) and scope
 * base, answers it and returns 1: the entry when the filter is a presence
 * filter of one of its attributes, an equality filter naming one of its
 * objectClass or cn values, or another kind of filter (not evaluated);
 * nothing for any other presence or equality filter; then a successful
 * SearchResultDone.  Otherwise returns 0 and the search goes on as usual. */
int AnswerSubschema(Connection *c, int messageID, int position);

#endif

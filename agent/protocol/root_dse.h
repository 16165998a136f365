/*
 * root_dse.h - the root DSE (RFC 4512 5.1): the entry with the empty name
 * that tells a client what the agent offers, read with a search of base
 * "", scope base and a presence filter.  Clients read it when they connect
 * (ldap3's get_info, directory browsers, Evolution), and operators use it
 * as a cheap probe: it touches no index file, and the directory only for
 * its naming contexts, once per generation of index files.
 *
 * Its namingContexts are the mail domains the address book serves, as dc=
 * names ("dc=acme,dc=example" for acme.example): "Velmora:Official Name"
 * and the domain of each configured context, as BuildMailAddress derives
 * them for the contexts' users.  Those are the search bases that restrict
 * a search to a domain.  Its subschemaSubentry names the subschema entry
 * (subschema.h).
 *
 * Called on connection threads; the naming contexts are kept under a lock
 * of their own (root_dse.cpp), never held across a read or a write.
 */
#ifndef PINDAR_ROOT_DSE_H
#define PINDAR_ROOT_DSE_H

#include <stddef.h>

#include "connection.h"

/* Naming contexts listed at most, and the room for all their names. */
#define NAMING_CONTEXTS_MAX 16
#define NAMING_CONTEXTS_TEXT_SIZE 2048

/* When the SearchRequest whose tag is at position asks for the root DSE,
 * answers it (the entry and a successful SearchResultDone) and returns 1;
 * otherwise returns 0 and the search goes on as usual. */
int AnswerRootDSE(Connection *c, int messageID, int position);

/* Writes into out (size bytes, NUL-terminated) the dc= name of a mail
 * domain: one dc= part per label, each escaped as an RDN value, empty
 * labels left out.  Returns its length; 0 (out empty) when the domain has
 * no label or the name does not fit. */
size_t FormatDomainName(const char *domain, char *out, size_t size);

#endif

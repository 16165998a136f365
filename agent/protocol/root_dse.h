/*
 * root_dse.h - the root DSE (RFC 4512 5.1): the entry with the empty name
 * that tells a client what the agent offers, read with a search of base
 * "", scope base and a presence filter.  Clients read it when they connect
 * (ldap3's get_info, directory browsers), and operators use it as a cheap
 * probe: it touches neither the directory nor the index files.
 */
#ifndef PINDAR_ROOT_DSE_H
#define PINDAR_ROOT_DSE_H

#include "connection.h"

/* When the SearchRequest whose tag is at position asks for the root DSE,
 * answers it (the entry and a successful SearchResultDone) and returns 1;
 * otherwise returns 0 and the search goes on as usual. */
int AnswerRootDSE(Connection *c, int messageID, int position);

#endif

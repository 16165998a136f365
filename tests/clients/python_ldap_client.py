#!/usr/bin/env python3
# python-ldap (Debian's python3-ldap) against a running agent on the
# directory that tests/agent/client_libraries_test.cpp imports: the
# search base, the DNs it returns (read back with str2dn), names that the
# directory holds in Latin-1, and the standard search mode.
#
#   python_ldap_client.py PORT
#
# Prints one line per failed check and exits with 1 when any failed, 0 when
# all passed; 77 when python-ldap cannot be imported.
import sys

try:
    import ldap
    import ldap.dn
except ImportError:
    print("python-ldap is not installed")
    sys.exit(77)

port = int(sys.argv[1])
failures = []


def check(what, got, expected):
    if got != expected:
        failures.append("%s: got %r, expected %r" % (what, got, expected))


def connect():
    conn = ldap.initialize("ldap://127.0.0.1:%d" % port)
    conn.set_option(ldap.OPT_PROTOCOL_VERSION, 3)
    conn.set_option(ldap.OPT_NETWORK_TIMEOUT, 5)
    conn.set_option(ldap.OPT_TIMEOUT, 5)
    conn.set_option(ldap.OPT_REFERRALS, 0)
    return conn


def dns(results):
    return [dn for dn, _ in results]


# A base in DN form, and a read by DN in between, keep every colleague in
# view for the searches after them (each search has its own base).
conn = connect()
conn.simple_bind_s("", "")
everyone = ["cn=ksmit", "cn=jsmith", "cn=bsmith"]
# Names are under the base searched, and each reads back by itself.
under_domain = dns(conn.search_s("dc=acme,dc=example", ldap.SCOPE_SUBTREE, "(sn=smi*)"))
check("dc base", under_domain, ["cn=ksmit,dc=acme,dc=example", "cn=jsmith,dc=acme,dc=example"])
for dn in under_domain:
    check("read back " + dn, dns(conn.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)")), [dn])
other = connect()
check("o base", dns(other.search_s("o=ACME", ldap.SCOPE_SUBTREE, "(sn=smi*)")),
      [dn + ",o=ACME" for dn in everyone])
check("read by DN", dns(other.search_s("cn=ksmit", ldap.SCOPE_BASE, "(objectClass=*)")), ["cn=ksmit"])
check("after the read", dns(other.search_s("", ldap.SCOPE_SUBTREE, "(sn=smi*)")), everyone)

# Returned DNs are escaped: str2dn reads them back to the names.
results = other.search_s("", ldap.SCOPE_SUBTREE, "(|(cn=#ha*)(sn=doe*))")
names = []
for dn, _ in results:
    try:
        names.append(ldap.dn.str2dn(dn)[0][0][1])
    except ldap.DECODING_ERROR as e:
        failures.append("str2dn(%r): %s" % (dn, e))
check("names of the DNs", names, ["#hash", "doe, jr."])

# Latin-1 in the directory arrives as UTF-8: values decode, DNs too (the
# fault: python-ldap raised on the whole search).
results = other.search_s("", ldap.SCOPE_SUBTREE, "(uid=mueller)")
check("uid=mueller", dns(results), ["cn=mueller"])
if results:
    attrs = results[0][1]
    check("givenName", attrs.get("givenName", [b""])[0].decode("utf-8"), "J\u00fcrgen")
    check("sn", attrs.get("sn", [b""])[0].decode("utf-8"), "M\u00fcller")

bound = connect()
bound.simple_bind_s("jsmith", "secret")
try:
    results = bound.search_s("", ldap.SCOPE_SUBTREE, "(sn=fr*)")
    check("personal entry with a Latin-1 name", dns(results), ["cn=K\u00e4the Fr\u00f6hlich"])
    if results:
        check("personal givenName", results[0][1]["givenName"][0].decode("utf-8"), "K\u00e4the")
except Exception as e:  # a DN that is not UTF-8 fails the whole search here
    failures.append("personal search: %r" % e)

# The standard search mode.
try:
    bound.search_ext_s("", ldap.SCOPE_SUBTREE, "(sn=smi*)", sizelimit=1)
    failures.append("sizelimit 1: no SIZELIMIT_EXCEEDED")
except ldap.SIZELIMIT_EXCEEDED:
    pass
results = bound.search_s("", ldap.SCOPE_SUBTREE, "(mail=john.smith@acme.example)", ["mail", "cn"])
check("mail equality", dns(results), ["cn=jsmith"])
if results:
    check("selected attributes", sorted(results[0][1].keys()), ["cn", "mail"])
results = bound.search_s("", ldap.SCOPE_SUBTREE, "(cn=john*)", ["mail"], attrsonly=1)
check("typesOnly", [(dn, attrs) for dn, attrs in results], [("cn=jsmith", {"mail": []})])
check("base read", dns(bound.search_s("cn=jsmith", ldap.SCOPE_BASE, "(objectClass=*)")), ["cn=jsmith"])
try:
    bound.search_s("cn=nobody", ldap.SCOPE_BASE, "(objectClass=*)")
    failures.append("cn=nobody: no NO_SUCH_OBJECT")
except ldap.NO_SUCH_OBJECT:
    pass

for conn in (conn, other, bound):
    conn.unbind_s()
for f in failures:
    print(f)
sys.exit(1 if failures else 0)

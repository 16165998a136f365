// The npm client ldapts against a running agent on the directory that
// tests/agent/client_libraries_test.cpp imports: the search base, escaped
// DNs, Latin-1 names sent as UTF-8,
// and the standard search mode.
//
//   node ldapts_client.mjs MODULES PORT
//
// MODULES is the node_modules folder ldapts was installed into.  Prints
// one line per failed check; exit status 1 when any failed, else 0.
import { createRequire } from 'node:module';
import path from 'node:path';

const [modules, port] = process.argv.slice(2);
const require = createRequire(path.join(modules, 'x.js'));
const { Client, NoSuchObjectError } = require('ldapts');

const failures = [];
function check(what, got, expected) {
  const a = JSON.stringify(got), b = JSON.stringify(expected);
  if (a !== b) failures.push(`${what}: got ${a}, expected ${b}`);
}
function client() {
  return new Client({ url: `ldap://127.0.0.1:${port}`, timeout: 5000, connectTimeout: 5000 });
}
async function dns(c, base, filter, options = {}) {
  const { searchEntries } = await c.search(base, { scope: 'sub', filter, ...options });
  return searchEntries.map((e) => e.dn);
}

const everyone = ['cn=ksmit', 'cn=jsmith', 'cn=bsmith'];
const a = client();
try {
  // Names are under the base searched, and each reads back by itself.
  const underDomain = await dns(a, 'dc=acme,dc=example', '(sn=smi*)');
  check('dc base', underDomain, ['cn=ksmit,dc=acme,dc=example', 'cn=jsmith,dc=acme,dc=example']);
  for (const dn of underDomain) {
    check(`read back ${dn}`, await dns(a, dn, '(objectClass=*)', { scope: 'base' }), [dn]);
  }
  const b = client();
  check('o base', await dns(b, 'o=ACME', '(sn=smi*)'), everyone.map((dn) => `${dn},o=ACME`));
  check('read by DN', await dns(b, 'cn=ksmit', '(objectClass=*)', { scope: 'base' }), ['cn=ksmit']);
  check('after the read', await dns(b, '', '(sn=smi*)'), everyone);

  // Escaped DNs parse back to the names.
  const { searchEntries } = await b.search('', { filter: '(|(cn=#ha*)(sn=doe*))' });
  check('escaped DNs', searchEntries.map((e) => e.dn), ['cn=\\#hash', 'cn=doe\\, jr.']);

  // Latin-1 names arrive as UTF-8.
  const mueller = (await b.search('', { filter: '(uid=mueller)' })).searchEntries;
  check('uid=mueller', mueller.map((e) => [e.dn, e.givenName, e.sn]), [['cn=mueller', 'J\u00fcrgen', 'M\u00fcller']]);

  // The standard search mode.
  // ldapts takes sizeLimitExceeded after a search it limited as success.
  const limited = (await b.search('', { filter: '(sn=smi*)', sizeLimit: 1 })).searchEntries;
  check('sizeLimit 1', limited.map((e) => e.dn), ['cn=ksmit']);
  const mail = (await b.search('', { filter: '(mail=john.smith@acme.example)', attributes: ['mail', 'cn'] })).searchEntries;
  check('mail equality', mail.map((e) => Object.keys(e).sort()), [['cn', 'dn', 'mail']]);
  check('mail value', mail.map((e) => e.mail), ['john.smith@acme.example']);
  const types = (await b.search('', { filter: '(cn=john*)', attributes: ['mail'], returnAttributeValues: false })).searchEntries;
  check('typesOnly', types.map((e) => [e.dn, e.mail]), [['cn=jsmith', []]]);
  check('base read', await dns(b, 'cn=jsmith', '(objectClass=*)', { scope: 'base' }), ['cn=jsmith']);
  try {
    await b.search('cn=nobody', { scope: 'base', filter: '(objectClass=*)' });
    failures.push('cn=nobody: no NoSuchObjectError');
  } catch (e) {
    if (!(e instanceof NoSuchObjectError)) failures.push(`cn=nobody: ${e}`);
  }

  const bound = client();
  await bound.bind('jsmith', 'secret');
  const personal = (await bound.search('', { filter: '(sn=fr*)' })).searchEntries;
  check('personal entry', personal.map((e) => [e.dn, e.givenName]), [['cn=K\u00e4the Fr\u00f6hlich', 'K\u00e4the']]);
  await bound.unbind();
  await b.unbind();
} catch (e) {
  failures.push(`unexpected: ${e && e.stack ? e.stack : e}`);
} finally {
  await a.unbind().catch(() => {});
}
for (const f of failures) console.log(f);
process.exit(failures.length ? 1 : 0);

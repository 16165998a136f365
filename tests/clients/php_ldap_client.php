<?php
// PHP's ldap extension (Debian's php-ldap) against a running agent in the
// standard search mode, as PHP address books use it: ldap_read() of a DN
// the agent returned, with an attribute list; ldap_read() whose filter does
// not match; ldap_search() with a sizelimit below the matches; and the
// exact mail lookup that mail clients send to find a sender.
//
//   php php_ldap_client.php PORT
//
// Prints one line per failed check and exits with 1 when any failed, 0 when
// all passed; 77 when the ldap extension is not loaded.
if (!function_exists('ldap_connect')) {
    echo "the PHP ldap extension is not loaded\n";
    exit(77);
}
$base = 'dc=acme,dc=test';
$failures = [];

function check($what, $got, $expected) {
    global $failures;
    if ($got !== $expected)
        $failures[] = "$what: got " . var_export($got, true) . ", expected " . var_export($expected, true);
}

// The DNs of a result, and the attribute names of each entry (lower case,
// as the extension gives them).
function dns($ld, $result) {
    $out = [];
    if ($result === false) return $out;
    $entries = ldap_get_entries($ld, $result);
    for ($i = 0; $i < $entries['count']; $i++) $out[] = $entries[$i]['dn'];
    return $out;
}
function types($ld, $result) {
    $out = [];
    if ($result === false) return $out;
    $entries = ldap_get_entries($ld, $result);
    for ($i = 0; $i < $entries['count']; $i++) {
        $names = [];
        for ($j = 0; $j < $entries[$i]['count']; $j++) $names[] = $entries[$i][$j];
        sort($names);
        $out[] = implode(',', $names);
    }
    return $out;
}

$ld = ldap_connect('ldap://127.0.0.1:' . $argv[1]);
ldap_set_option($ld, LDAP_OPT_PROTOCOL_VERSION, 3);
ldap_set_option($ld, LDAP_OPT_REFERRALS, 0);
ldap_set_option($ld, LDAP_OPT_NETWORK_TIMEOUT, 5);
ldap_set_option($ld, LDAP_OPT_TIMELIMIT, 5);
check('anonymous bind', ldap_bind($ld), true);

// Each DN a search returns reads back with ldap_read, with only the
// attributes asked for.
$found = dns($ld, ldap_search($ld, $base, '(sn=smith)', ['cn']));
sort($found);
check('sn=smith', $found, ["cn=smithj,$base", "cn=smithk,$base"]);
foreach ($found as $dn) {
    $read = ldap_read($ld, $dn, '(objectClass=*)', ['mail', 'sn']);
    check("ldap_read $dn", dns($ld, $read), [$dn]);
    check("ldap_read $dn attributes", types($ld, $read), ['mail,sn']);
}

// A read whose filter the entry does not match finds nothing (the entry
// is there, so it is no error either).
$miss = ldap_read($ld, "cn=smithj,$base", '(mail=karen.smith@acme.test)', ['mail']);
check('ldap_read, filter not matching', $miss === false ? 'error ' . ldap_errno($ld) : dns($ld, $miss), []);
$hit = ldap_read($ld, "cn=smithj,$base", '(mail=john.smith@acme.test)', ['mail']);
check('ldap_read, filter matching', dns($ld, $hit), ["cn=smithj,$base"]);
// A DN that is not there.
$none = @ldap_read($ld, "cn=nobody,$base", '(objectClass=*)');
check('ldap_read cn=nobody', $none === false ? ldap_errno($ld) : 'a result', 0x20);

// A sizelimit below the matches: the entries up to it, a warning and
// sizeLimitExceeded (4).
$warning = '';
set_error_handler(function ($no, $text) use (&$warning) { $warning = $text; return true; });
$cut = ldap_search($ld, $base, '(cn=smi*)', ['mail'], 0, 2);
restore_error_handler();
check('sizelimit 2 entries', count(dns($ld, $cut)), 2);
check('sizelimit 2 errno', ldap_errno($ld), 4);
check('sizelimit 2 warning', strpos($warning, 'Partial search results returned') !== false, true);
if ($cut !== false) {
    ldap_parse_result($ld, $cut, $code);
    check('sizelimit 2 result code', $code, 4);
}

// The exact mail lookup finds the one user, whatever the letter case.
foreach (['john.smith@acme.test', 'John.Smith@ACME.test'] as $address) {
    $exact = ldap_search($ld, $base, "(mail=$address)", ['cn', 'mail']);
    check("mail=$address", dns($ld, $exact), ["cn=smithj,$base"]);
    $entries = $exact === false ? [] : ldap_get_entries($ld, $exact);
    check("mail=$address value", $entries[0]['mail'][0] ?? null, 'john.smith@acme.test');
}
check('mail=nobody@acme.test', dns($ld, ldap_search($ld, $base, '(mail=nobody@acme.test)')), []);

ldap_unbind($ld);
foreach ($failures as $f) echo "$f\n";
exit($failures ? 1 : 0);

// Java's JNDI LDAP provider against a running agent in the standard search
// mode, as an application rooted at a directory server uses it: a subtree
// search under dc=acme,dc=test whose results are relative names, each read
// back by its full name; a countLimit below the number of matches; a read
// by DN with an attribute list; a base-scope search whose filter does not
// match.  Run from its source (java JndiClient.java PORT), so that no build
// step is needed.
//
// Prints one line per failed check and exits with 1 when any failed, 0 when
// all passed.
import java.util.ArrayList;
import java.util.Hashtable;
import java.util.List;
import javax.naming.Context;
import javax.naming.NameNotFoundException;
import javax.naming.NamingEnumeration;
import javax.naming.NamingException;
import javax.naming.SizeLimitExceededException;
import javax.naming.directory.Attribute;
import javax.naming.directory.Attributes;
import javax.naming.directory.DirContext;
import javax.naming.directory.InitialDirContext;
import javax.naming.directory.SearchControls;
import javax.naming.directory.SearchResult;

public class JndiClient {
    static final String BASE = "dc=acme,dc=test";
    static final List<String> failures = new ArrayList<>();

    static void check(String what, Object got, Object expected) {
        if (!String.valueOf(got).equals(String.valueOf(expected)))
            failures.add(what + ": got " + got + ", expected " + expected);
    }

    static String ids(Attributes attrs) throws NamingException {
        List<String> out = new ArrayList<>();
        for (NamingEnumeration<String> e = attrs.getIDs(); e.hasMore();) out.add(e.next());
        out.sort(null);
        return String.join(",", out);
    }

    static String value(Attributes attrs, String id) throws NamingException {
        Attribute a = attrs.get(id);
        return a == null ? "<none>" : String.valueOf(a.get());
    }

    static SearchControls controls(long countLimit, String... attributes) {
        SearchControls sc = new SearchControls();
        sc.setSearchScope(SearchControls.SUBTREE_SCOPE);
        sc.setCountLimit(countLimit);
        sc.setReturningAttributes(attributes);
        sc.setTimeLimit(5000);
        return sc;
    }

    public static void main(String[] args) throws Exception {
        Hashtable<String, String> env = new Hashtable<>();
        env.put(Context.INITIAL_CONTEXT_FACTORY, "com.sun.jndi.ldap.LdapCtxFactory");
        env.put(Context.PROVIDER_URL, "ldap://127.0.0.1:" + args[0]);
        env.put(Context.REFERRAL, "ignore");
        env.put("java.naming.ldap.version", "3");
        env.put("com.sun.jndi.ldap.connect.timeout", "5000");
        env.put("com.sun.jndi.ldap.read.timeout", "5000");
        DirContext ctx = new InitialDirContext(env);

        // Every result is named relative to the base searched, and its name
        // in the namespace reads back to the same entry.
        List<String> names = new ArrayList<>();
        NamingEnumeration<SearchResult> all = ctx.search(BASE, "(cn=smi*)", controls(10, "mail", "cn"));
        while (all.hasMore()) {
            SearchResult r = all.next();
            names.add(r.getName());
            check(r.getName() + " isRelative", r.isRelative(), true);
            check(r.getName() + " attributes", ids(r.getAttributes()), "cn,mail");
            String full = r.getNameInNamespace();
            check(r.getName() + " in namespace", full, r.getName() + "," + BASE);
            try {
                Attributes back = ctx.getAttributes(full);
                check(full + " read back mail", value(back, "mail"), value(r.getAttributes(), "mail"));
            } catch (NamingException e) {
                failures.add("getAttributes(" + full + "): " + e);
            }
        }
        names.sort(null);
        check("names", names, "[cn=smitha, cn=smithj, cn=smithk]");

        // A countLimit below the matches: the entries up to it, then the
        // exception that says the answer was cut.
        int seen = 0;
        try {
            NamingEnumeration<SearchResult> cut = ctx.search(BASE, "(cn=smi*)", controls(2, "mail"));
            while (cut.hasMore()) {
                cut.next();
                seen++;
            }
            failures.add("countLimit 2: no SizeLimitExceededException after " + seen + " entries");
        } catch (SizeLimitExceededException e) {
            check("entries before SizeLimitExceededException", seen, 2);
        }

        // A read by DN with an attribute list returns that attribute alone.
        Attributes mailOnly = ctx.getAttributes("cn=smithj," + BASE, new String[] {"mail"});
        check("getAttributes mail only", ids(mailOnly), "mail");
        check("getAttributes mail", value(mailOnly, "mail"), "john.smith@acme.test");

        // A base-scope search honours its filter.
        SearchControls base = new SearchControls();
        base.setSearchScope(SearchControls.OBJECT_SCOPE);
        NamingEnumeration<SearchResult> hit = ctx.search("cn=smithj," + BASE, "(sn=smith)", base);
        check("base scope, matching filter", hit.hasMore(), true);
        NamingEnumeration<SearchResult> miss = ctx.search("cn=smithj," + BASE, "(sn=jones)", base);
        check("base scope, other filter", miss.hasMore(), false);

        // A name that is not there.
        try {
            ctx.getAttributes("cn=nobody," + BASE);
            failures.add("cn=nobody: no NameNotFoundException");
        } catch (NameNotFoundException e) {
            // as a directory answers
        }
        ctx.close();

        for (String f : failures) System.out.println(f);
        System.exit(failures.isEmpty() ? 0 : 1);
    }
}

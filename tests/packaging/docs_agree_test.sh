#!/usr/bin/env bash
# The README and pindar(8) name the same option bits of "Velmora:LDAP
# Options", the same settings and the same environment variables, and those
# are the ones the code has: the option bits it defines, the settings it
# reads, the VELMORA_ variables it looks up.
#
#   docs_agree_test.sh BUILD_DIR SOURCE_DIR
set -u
source=$2
readme=$source/README.md
man=$source/docs/man/pindar.8
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Lines from the one starting with $1 up to (not including) the next one
# matching $2.
section() { awk -v start="$1" -v stop="$2" 'index($0, start) == 1 {on = 1; print; next}
                                           on && $0 ~ stop {exit} on {print}' "$3"; }
# The powers of two in the text: the option bits it names.
bits() {
  grep -oE '\b[0-9]{1,4}\b' | while read -r n; do
    n=$((10#$n))
    [ "$n" -gt 0 ] && [ $((n & (n - 1))) = 0 ] && echo "$n"
  done | sort -nu | tr '\n' ' '
}

readme_bits=$(section '"Velmora:LDAP Options" bits:' '^$' "$readme" | bits)
man_bits=$(section '.It Velmora:LDAP Options' '^\.It ' "$man" | bits)
code_bits=$(sed -nE 's/^#define OPTION_[A-Z_]+ 0x([0-9a-fA-F]+).*/\1/p' "$source/agent/runtime/config.cpp" |
            while read -r hex; do echo $((16#$hex)); done | sort -nu | tr '\n' ' ')

readme_settings=$(section '## Configuring the agent' '^## ' "$readme" | awk -F'|' '/^\| .*"Velmora:/ {print $3}' |
                  grep -oE '"Velmora:[^"]+"' | tr -d '"' | sort -u)
man_settings=$(section '.Sh SETTINGS' '^\.Sh ' "$man" | sed -n 's/^\.It \(Velmora:.*\)/\1/p' |
               sed 's/ , /\n/g' | sort -u)

# VELMORA_VOLUME_<NAME> is one variable for every volume name.
volumes() { sed 's/^VELMORA_VOLUME_.*/VELMORA_VOLUME_/' | sort -u; }
readme_env=$(section 'Environment settings' '^## ' "$readme" | awk -F'|' '/^\| `VELMORA_/ {print $2}' |
             grep -oE 'VELMORA_[A-Z0-9_]+' | volumes)
man_env=$(section '.Sh ENVIRONMENT' '^\.Sh ' "$man" | sed -n 's/^\.It Ev \(VELMORA_[A-Z0-9_]*\).*/\1/p' | volumes)
code_env=$(grep -rhoE '"VELMORA_[A-Z0-9_]+"' "$source/agent" "$source/platform" --include='*.cpp' |
           tr -d '"' | volumes)

[ -n "$readme_bits" ] && [ -n "$readme_settings" ] && [ -n "$readme_env" ] ||
  fail "the README's lists were not found (bits: $readme_bits)"
[ -n "$man_bits" ] && [ -n "$man_settings" ] && [ -n "$man_env" ] ||
  fail "pindar(8)'s lists were not found (bits: $man_bits)"

[ "$readme_bits" = "$code_bits" ] || fail "option bits: README has $readme_bits, the code $code_bits"
[ "$man_bits" = "$code_bits" ] || fail "option bits: pindar(8) has $man_bits, the code $code_bits"
[ "$readme_settings" = "$man_settings" ] ||
  fail "settings differ (< README, > pindar(8)): $(diff <(echo "$readme_settings") <(echo "$man_settings") | grep '^[<>]' | tr '\n' ' ')"
while read -r setting; do
  [ -z "$setting" ] && continue
  grep -rqF "\"$setting\"" "$source/agent" "$source/platform" || fail "setting $setting: no code reads it"
done <<<"$readme_settings"
[ "$readme_env" = "$code_env" ] ||
  fail "environment (< README, > code): $(diff <(echo "$readme_env") <(echo "$code_env") | grep '^[<>]' | tr '\n' ' ')"
[ "$man_env" = "$code_env" ] ||
  fail "environment (< pindar(8), > code): $(diff <(echo "$man_env") <(echo "$code_env") | grep '^[<>]' | tr '\n' ' ')"

[ $failures = 0 ] && echo "README and pindar(8): the same bits ($code_bits), $(wc -l <<<"$readme_settings") settings and $(wc -l <<<"$code_env") variables"
[ $failures = 0 ]

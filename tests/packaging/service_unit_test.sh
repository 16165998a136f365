#!/usr/bin/env bash
# The installed systemd unit and system user, for each kind of prefix:
# where they land (systemd must read them there), ExecStart naming the
# installed agent, the service's user, capability and sandbox, and the
# exposure systemd-analyze gives it (when systemd-analyze is installed).
#
#   service_unit_test.sh BUILD_DIR
set -u
build=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/velmora-unit-XXXXXX")
trap 'rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# prefix, the unit's folder, the sysusers folder
cases=(
  "/usr /usr/lib/systemd/system /usr/lib/sysusers.d"
  "/usr/local /usr/local/lib/systemd/system /usr/local/lib/sysusers.d"
  "/opt/velmora /etc/systemd/system /etc/sysusers.d"
)
for c in "${cases[@]}"; do
  read -r prefix unitdir sysusersdir <<<"$c"
  dest="$root/$(echo "$prefix" | tr / _)"
  if ! DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >"$root/install.log" 2>&1; then
    cat "$root/install.log"; fail "install to $prefix"; continue
  fi
  unit="$dest$unitdir/pindar.service"
  [ -f "$unit" ] || { fail "$prefix: no unit at $unitdir"; continue; }
  [ -x "$dest$prefix/sbin/pindar" ] || fail "$prefix: no agent in sbin"
  grep -qx "ExecStart=$prefix/sbin/pindar" "$unit" || fail "$prefix: ExecStart is $(grep ^ExecStart= "$unit")"
  grep -qx "ExecStartPre=-$prefix/sbin/pindar --check" "$unit" || fail "$prefix: no check before the start"
  grep -qE '@[A-Z_]+@' "$unit" && fail "$prefix: unreplaced @ names in the unit"
  sysusers="$dest$sysusersdir/velmora.conf"
  [ -f "$sysusers" ] || fail "$prefix: no sysusers file at $sysusersdir"
done

unit="$root/_usr/usr/lib/systemd/system/pindar.service"
sysusers="$root/_usr/usr/lib/sysusers.d/velmora.conf"
# One line each, exactly: what the agent needs and no more.
for line in "User=velmora" "Group=velmora" "StateDirectory=velmora" \
            "Environment=VELMORA_DIRECTORY=/var/lib/velmora/directory.db" \
            "ExecReload=/bin/kill -HUP \$MAINPID" "KillSignal=SIGTERM" \
            "AmbientCapabilities=CAP_NET_BIND_SERVICE" "CapabilityBoundingSet=CAP_NET_BIND_SERVICE" \
            "ProtectSystem=strict" "ReadWritePaths=/var/lib/velmora" "ProtectHome=yes" \
            "PrivateTmp=yes" "PrivateDevices=yes" "NoNewPrivileges=yes" \
            "SystemCallFilter=@system-service" "MemoryDenyWriteExecute=yes" "LockPersonality=yes"; do
  [ "$(grep -cxF "$line" "$unit")" = 1 ] || fail "unit: not exactly one line $line"
done
grep -q '^RestrictAddressFamilies=AF_INET ' "$unit" || fail "unit: no RestrictAddressFamilies"
[ "$(grep -c '^AmbientCapabilities=' "$unit")" = 1 ] || fail "unit: more than one AmbientCapabilities"
grep -qE '^u velmora - "[^"]+" /var/lib/velmora$' "$sysusers" || fail "sysusers: $(grep -v '^#' "$sysusers")"

if command -v systemd-analyze >/dev/null 2>&1; then
  out=$(systemd-analyze security --offline=true "$unit" 2>&1)
  score=$(echo "$out" | sed -n 's/.*Overall exposure level for pindar.service: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security: exposure $score"
  if [ -z "$score" ]; then
    echo "$out" | tail -5; fail "no exposure level"
  elif ! awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
    echo "$out" | grep '✗'; fail "exposure $score is above 2.0"
  fi
  # The unit's own syntax (the programs need not exist for this).
  if systemd-analyze verify "$unit" 2>&1 | grep -v -e 'is not executable' -e "man pindar" \
       -e 'No such file' | grep -q .; then
    systemd-analyze verify "$unit"; fail "systemd-analyze verify"
  fi
else
  echo "systemd-analyze not installed: exposure not measured"
fi

[ $failures = 0 ] && echo "service unit: all checks passed"
[ $failures = 0 ]

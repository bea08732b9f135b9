# zorvel's firewall helper. zorvel hands it to /bin/sh on standard input and reads back one
# line of JSON. Its inputs are the ZORVEL_FW_* variables that zorvel sets; they are only ever
# expanded in quotes and never run as code. It reads the packet filter's state and changes
# nothing: Linux filters do not admit traffic per program, so there is no rule it could repair.
set -u
set -f

fail() {
  printf '{"schema":2,"error":"%s"}\n' "$1"
  exit 1
}

cancelled() {
  printf '{"schema":2,"requesterCancelled":true}\n'
  exit 0
}

is_blank() {
  case "$1" in
    *[![:space:]]*) return 1 ;;
  esac
  return 0
}

action=${ZORVEL_FW_ACTION-}
exe=${ZORVEL_FW_EXE-}
folders=${ZORVEL_FW_SYSTEM32-}
if is_blank "$action" || is_blank "$exe"; then fail missing-arguments; fi
if is_blank "$folders"; then fail exception; fi

# Prints the path of a tool from the trusted folders, the only place tools come from.
find_tool() {
  saved_ifs=$IFS
  IFS=:
  for dir in $folders; do
    if [ -n "$dir" ] && [ -f "$dir/$1" ] && [ -x "$dir/$1" ]; then
      IFS=$saved_ifs
      printf '%s\n' "$dir/$1"
      return 0
    fi
  done
  IFS=$saved_ifs
  return 1
}

# Reads a rule set (nft or iptables-save text) on standard input and prints three words:
# whether an input filter drops anything, whether everything inbound is dropped (a drop policy
# with no accept of established traffic), and whether outbound traffic is dropped by default.
read_rule_set() {
  awk '
    /^[[:space:]]*chain / { hook = ""; next }
    /type filter hook input/ {
      hook = "input"
      if ($0 ~ /policy drop/) input_drop = 1
      next
    }
    /type filter hook output/ {
      hook = "output"
      if ($0 ~ /policy drop/) output_drop = 1
      next
    }
    /^[[:space:]]*}/ { hook = ""; next }
    hook == "input" && /(^|[[:space:]])(drop|reject)([[:space:]]|$)/ { input_filter = 1 }
    /^:INPUT DROP/ { input_drop = 1 }
    /^:OUTPUT DROP/ { output_drop = 1 }
    /^-A INPUT / && /-j (DROP|REJECT)/ { input_filter = 1 }
    /ct state/ && /established/ && /accept/ { established = 1 }
    /--(ct)?state / && /ESTABLISHED/ && /-j ACCEPT/ { established = 1 }
    END {
      enabled = (input_drop || input_filter) ? "true" : "false"
      all = (input_drop && !established) ? "true" : "false"
      out = output_drop ? "true" : "false"
      print enabled, all, out
    }
  '
}

# Reads the rule set that a tool prints (its name, then its arguments) into the facts; a tool
# that is not there holds no rules.
read_rules() {
  tool=$(find_tool "$1") || return 0
  shift
  rules=$("$tool" "$@" 2>/dev/null) || fail exception
  words=$(printf '%s\n' "$rules" | read_rule_set) || fail exception
  set -- $words
  [ "$#" -eq 3 ] || fail exception
  readable=true
  if [ "$1" = true ]; then enabled=true; fi
  if [ "$2" = true ]; then block_all=true; fi
  if [ "$3" = true ]; then outbound=true; fi
}

inspect() {
  readable=false
  enabled=false
  block_all=false
  outbound=false
  managed=false

  if tool=$(find_tool firewall-cmd); then
    if [ "$("$tool" --state 2>/dev/null)" = running ]; then
      readable=true
      enabled=true
      if "$tool" --query-panic >/dev/null 2>&1; then block_all=true; fi
      if "$tool" --query-lockdown >/dev/null 2>&1; then managed=true; fi
    fi
  fi

  # Rules may live in nftables and in either back end of iptables at once (nft does not show
  # legacy tables), for IPv4 and IPv6: every source that is there is read. One that is there
  # but cannot be read may hold the rule that blocks, so nothing may be concluded then.
  read_rules nft list ruleset
  read_rules iptables-save
  read_rules ip6tables-save
  read_rules iptables-legacy-save
  read_rules ip6tables-legacy-save

  if tool=$(find_tool ufw); then
    if status=$("$tool" status verbose 2>/dev/null); then
      readable=true
      case "$status" in
        *"Status: active"*) enabled=true ;;
      esac
      case "$status" in
        *"deny (outgoing)"* | *"reject (outgoing)"*) outbound=true ;;
      esac
    fi
  fi

  # Without a readable rule set (usual without privileges) nothing may be concluded.
  if [ "$readable" = false ]; then fail exception; fi

  printf '{"schema":2,"activeProfiles":["Public"],"profiles":['
  sep=""
  for name in Domain Private Public; do
    printf '%s{"name":"%s","enabled":%s,"blockAllInbound":%s,"outboundBlock":%s}' \
      "$sep" "$name" "$enabled" "$block_all" "$outbound"
    sep=","
  done
  printf '],"appRules":[],"managedOrigin":%s}\n' "$managed"
}

requester_alive() {
  pid=${ZORVEL_FW_REQUESTER_PID-}
  case "$pid" in
    '' | *[!0-9]* | 0*) return 1 ;;
  esac
  [ "${#pid}" -le 10 ] || return 1
  [ -d "/proc/$pid" ]
}

case "$action" in
  [Ii][Nn][Ss][Pp][Ee][Cc][Tt])
    inspect
    ;;
  [Rr][Ee][Pp][Aa][Ii][Rr])
    requester_alive || cancelled
    fail exception
    ;;
  *)
    fail unknown-action
    ;;
esac

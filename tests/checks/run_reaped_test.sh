#!/bin/bash
# The test run's reaper: a run that leaves a process behind fails and the process is ended;
# a clean run keeps its own exit status.
set -u
reaper=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# case NAME EXPECTED-STATUS EXPECTED-STDERR-PART COMMAND... ("" when stderr must be empty)
case_() {
    local name=$1 want=$2 text=$3
    shift 3
    "$reaper" "$@" >"$tmp/out" 2>"$tmp/err"; rc=$?
    [[ $rc == "$want" ]] || fail "$name: status $rc, expected $want: $(cat "$tmp/err")"
    if [[ -z $text ]]; then
        [[ ! -s $tmp/err ]] || fail "$name: unexpected report: $(cat "$tmp/err")"
    else
        grep -qF -- "$text" "$tmp/err" || fail "$name: no \"$text\" in: $(cat "$tmp/err")"
    fi
}

case_ clean 0 '' true
case_ status_kept 3 '' sh -c 'exit 3'
case_ ends_in_time 0 '' sh -c 'sleep 0.5 & exit 0'
case_ survivor 1 'outlived the run, killed: pid' sh -c "echo \$\$ > /dev/null; sleep 301 & echo \$! > $tmp/pid; exit 0"
pid=$(cat "$tmp/pid")
[[ ! -e /proc/$pid ]] || fail "survivor: pid $pid still runs"
# A survivor's own children come to the reaper when it is killed and are ended in turn.
case_ chain 1 'sleep 302' sh -c "sh -c 'sleep 302 & wait' & exit 0"
pgrep -f 'sleep 302' >/dev/null && fail "chain: a grandchild still runs"
case_ failed_and_left 4 'process(es) started by the run outlived it' sh -c 'sleep 303 & exit 4'
case_ usage 2 'usage' 

((failures == 0)) && echo "run_reaped: all cases pass"
exit $((failures > 0))

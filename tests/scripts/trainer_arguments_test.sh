#!/usr/bin/env bash
# The trainers ($1 orvane-train, $2 orvane-train-router) refuse a malformed command line with
# exit code 2, the reason and their usage, before they read any file.
source "$(dirname "$0")/harness.sh"
train=$1 router=$2

# program | arguments | what stderr must say
while IFS='|' read -r program args reason; do
    [ -n "$program" ] || continue
    status=0
    # shellcheck disable=SC2086  # the arguments are split on purpose
    "${!program}" $args > /dev/null 2> "$work/err" || status=$?
    [ "$status" = 2 ] && grep -q -- "$reason" "$work/err" && grep -q "^usage:" "$work/err" \
        || fail "$program $args: exit $status, $(head -c 300 "$work/err")"
done <<'CASES'
train|--epochs|--epochs needs a value
train|--epochs 2x games.bin|bad value '2x' for --epochs
train|--lr nan games.bin|bad value 'nan' for --lr
train|--lambda 1.5 games.bin|bad value '1.5' for --lambda
train|--king-buckets 4 games.bin|bad value '4' for --king-buckets
train|--scale 5 games.bin|bad value '5' for --scale
train|--speed 3 games.bin|unknown option --speed
train|--threads 2|no game files given
train|--score-net a.nnue games.bin|--score-net needs a --yardstick
train|--help|
router|--arch rrt9 games.bin|bad value 'rrt9' for --arch
router|--h1 0 games.bin|bad value '0' for --h1
router|--eval-only r.bin|--eval-only needs --eval FILE
router|--lr 1e400 games.bin|bad value '1e400' for --lr
router|-h|
CASES
exit $((failures > 0))

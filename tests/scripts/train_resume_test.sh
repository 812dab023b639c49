#!/usr/bin/env bash
# orvane-train ($1) in sittings: a run stopped after each epoch and resumed from its checkpoint
# writes the same network as the run that never stopped, and a checkpoint is refused by a run
# with other settings.
source "$(dirname "$0")/harness.sh"
train=$1
games="$root/tests/train/games-120.bin.zst"  # 120 self-play games
common=(--hidden 16 --epochs 3 --batch 512 --threads 2 --rng 5 --lambda 0.4 --valid-last 0
        --check 0 --wdl-epochs 1 "$games")

"$train" --out "$work/whole.nnue" "${common[@]}" > "$work/whole.log" || fail "whole run"
"$train" --out "$work/parts.nnue" --stop-after 1 "${common[@]}" > "$work/1.log" || fail "sitting 1"
grep -q "stopped after epoch 1" "$work/1.log" || fail "sitting 1 says where it stopped"
[ ! -e "$work/parts.nnue" ] || fail "a stopped run writes no network"
"$train" --out "$work/parts.nnue" --resume "$work/parts.nnue.ckpt" --stop-after 2 "${common[@]}" \
    > "$work/2.log" || fail "sitting 2"
grep -q "resumed from .* after epoch 1" "$work/2.log" || fail "sitting 2 resumes after epoch 1"
"$train" --out "$work/parts.nnue" --resume "$work/parts.nnue.ckpt" "${common[@]}" \
    > "$work/3.log" || fail "sitting 3"
cmp -s "$work/whole.nnue" "$work/parts.nnue" || fail "three sittings differ from one run"
[ "$(grep '^epoch   3' "$work/whole.log" | cut -c1-40)" = "$(grep '^epoch   3' "$work/3.log" | cut -c1-40)" ] \
    || fail "epoch 3 losses differ"

status=0
"$train" --out "$work/other.nnue" --resume "$work/parts.nnue.ckpt" "${common[@]}" --lr 0.002 \
    > /dev/null 2> "$work/other.err" || status=$?
[ "$status" = 1 ] && grep -q "other settings or data" "$work/other.err" \
    || fail "a checkpoint of other settings is refused (exit $status: $(cat "$work/other.err"))"
head -c 100 "$work/parts.nnue.ckpt" > "$work/cut.ckpt"
status=0
"$train" --out "$work/cut.nnue" --resume "$work/cut.ckpt" "${common[@]}" > /dev/null \
    2> "$work/cut.err" || status=$?
[ "$status" = 1 ] && grep -q "cut short or damaged" "$work/cut.err" \
    || fail "a cut checkpoint is refused (exit $status: $(cat "$work/cut.err"))"
exit $((failures > 0))

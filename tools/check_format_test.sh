#!/usr/bin/env bash
# Runs tools/check_format.sh in scratch checkouts: an unformatted file, new
# or committed long ago, is refused with the command that fixes it, a
# formatted tree passes, and a folder that is not a git checkout is skipped.
set -euo pipefail
unset TAVO_FORMAT_BASE
src="$(cd "$(dirname "$0")/.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

make_tree() {
  mkdir -p "$1/tools"
  cp "$src/tools/check_format.sh" "$1/tools/"
  cp "$src/.clang-format" "$1/"
}

repo="$scratch/repo"
make_tree "$repo"
cd "$repo"
git init -q -b main
git -c user.name=t -c user.email=t@t add -A
printf 'int   old_unformatted( ) {return 0;}\n' >old.cc
git add old.cc
git -c user.name=t -c user.email=t@t commit -q -m base
git checkout -q -b work

printf 'int  f( int a ){return a;}\n' >new.cc
if out="$(bash tools/check_format.sh 2>&1)"; then
  fail "an unformatted new file passed: $out"
fi
grep -q "clang-format -i new.cc old.cc" <<<"$out" || fail "no fix command: $out"

clang-format -i new.cc
if out="$(bash tools/check_format.sh 2>&1)"; then
  fail "an unformatted committed file passed: $out"
fi
grep -q "new.cc" <<<"$out" && fail "a formatted file was named: $out"

clang-format -i old.cc
out="$(bash tools/check_format.sh 2>&1)" || fail "a formatted change failed: $out"

plain="$scratch/plain"
make_tree "$plain"
out="$(GIT_CEILING_DIRECTORIES="$scratch" bash "$plain/tools/check_format.sh" 2>&1)" ||
  fail "outside git it failed: $out"
grep -q "skipped" <<<"$out" || fail "outside git it did not say so: $out"
echo "check_format: all cases pass"

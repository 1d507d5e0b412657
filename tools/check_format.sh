#!/usr/bin/env bash
# Fails when a C or C++ file changed on this branch is not formatted with the
# root .clang-format, printing the files and the command that fixes them.
#
# "Changed" means changed since the merge base with the upstream history
# (the branch's upstream, else origin/main, else main; TAVO_FORMAT_BASE names
# another ref), committed or not, plus new untracked files. Only changed files
# are checked, so an old unformatted file never blocks unrelated work.
#
#   tools/check_format.sh            # from anywhere inside the checkout
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "format check: not a git checkout, skipped"
  exit 0
fi

upstream=""
for ref in "${TAVO_FORMAT_BASE:-}" "@{upstream}" origin/main main; do
  if [ -n "$ref" ] && git rev-parse --verify -q "$ref^{commit}" >/dev/null 2>&1
  then
    upstream="$ref"
    break
  fi
done
if [ -z "$upstream" ]; then
  echo "format check: no upstream (origin/main or main) to compare with, skipped"
  exit 0
fi
base="$(git merge-base HEAD "$upstream" 2>/dev/null || true)"
if [ -z "$base" ]; then
  echo "format check: HEAD shares no history with $upstream, skipped"
  exit 0
fi

formatter="${CLANG_FORMAT:-clang-format}"
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "format check: $formatter not found (scripts/deps.sh installs it)" >&2
  exit 1
fi

mapfile -t files < <(
  {
    git diff --name-only --diff-filter=ACMR "$base" --
    git ls-files --others --exclude-standard
  } | grep -E '\.(c|cc|cpp|cxx|h|hh|hpp|mm)$' | sort -u)

unformatted=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! "$formatter" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    unformatted+=("$f")
  fi
done

if [ ${#unformatted[@]} -eq 0 ]; then
  echo "format check: ${#files[@]} changed C/C++ files since $upstream, all formatted"
  exit 0
fi

echo "format check: these files changed since $upstream are not formatted:" >&2
printf '  %s\n' "${unformatted[@]}" >&2
echo "fix them with:" >&2
echo "  $formatter -i ${unformatted[*]}" >&2
exit 1

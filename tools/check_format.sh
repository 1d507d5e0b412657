#!/usr/bin/env bash
# Fails when a C or C++ file of the checkout (tracked, or new and not
# ignored) is not formatted with the root .clang-format, printing the files
# and the command that fixes them. The whole tree is checked, so an
# unformatted file cannot lie unnoticed until someone touches it; it takes
# a few seconds.
#
#   tools/check_format.sh            # from anywhere inside the checkout
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "format check: not a git checkout, skipped"
  exit 0
fi

formatter="${CLANG_FORMAT:-clang-format}"
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "format check: $formatter not found (scripts/deps.sh installs it)" >&2
  exit 1
fi

mapfile -t files < <(
  git ls-files --cached --others --exclude-standard |
    grep -E '\.(c|cc|cpp|cxx|h|hh|hpp|mm)$' | sort -u)

# Many files per formatter run (its start-up costs more than a file), runs
# side by side; a file that is not formatted is named in the warnings.
unformatted=()
if [ ${#files[@]} -gt 0 ]; then
  mapfile -t unformatted < <(
    printf '%s\0' "${files[@]}" |
      xargs -0 -r -P "$(nproc)" -n 64 "$formatter" --style=file --dry-run \
        2>&1 >/dev/null |
      sed -nE 's/^(.+):[0-9]+:[0-9]+: (warning|error): code should be clang-formatted.*/\1/p' |
      sort -u)
fi

if [ ${#unformatted[@]} -eq 0 ]; then
  echo "format check: ${#files[@]} C/C++ files, all formatted"
  exit 0
fi

echo "format check: these files are not formatted:" >&2
printf '  %s\n' "${unformatted[@]}" >&2
echo "fix them with:" >&2
echo "  $formatter -i ${unformatted[*]}" >&2
exit 1
